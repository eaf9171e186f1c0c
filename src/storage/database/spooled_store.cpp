#include "storage/database/spooled_store.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "base/code.hpp"
#include "logger/logger.hpp"
#include "storage/database/mongodb.hpp"
#include "storage/database/spooled.hpp"
#include "storage/spool/frame.hpp"

namespace logcollector::storage::database {
namespace {

using Clock = std::chrono::steady_clock;

// A batch of the replay: what one insert_many carries (its time budget is
// the server's).
constexpr std::size_t kBatchChunks = 1000;
constexpr std::size_t kBatchBytes = std::size_t{8} << 20;

// The replay's wait after the database did not answer: 1 s, doubling to
// 30 s.
constexpr std::chrono::seconds kFirstBackoff{1};
constexpr std::chrono::seconds kLastBackoff{30};
// A head held by a live insert that has not returned yet: look again soon.
constexpr std::chrono::milliseconds kHeadBusyPause{20};
// Stores waiting for room look again at least this often.
constexpr std::chrono::milliseconds kRoomCheck{100};
// A store that the disk could not take tries again this often.
constexpr std::chrono::seconds kDiskRetry{1};

}  // namespace

Outcome<std::unique_ptr<SpooledStore>> SpooledStore::Open(const SpoolSettings& settings) {
  return Open(settings, MakeConfiguredServer());
}

Outcome<std::unique_ptr<SpooledStore>> SpooledStore::Open(const SpoolSettings& settings,
                                                          std::unique_ptr<Server> database) {
  using Result = Outcome<std::unique_ptr<SpooledStore>>;
  spool::Recovery found;
  auto [log, error] = spool::SpoolLog::Open({settings.directory, settings.segmentBytes}, found);
  if (error) return Result::Failed(error);
  std::unique_ptr<SpooledStore> store(
      new SpooledStore(settings, std::move(database), std::move(log), found));
  store->quarantinedDamaged_ = found.damagedRegions;
  return {std::move(store), {}};
}

void SpooledStore::SayWhatOpeningFound() const {
  if (found_.tornTailBytes > 0) {
    logger::Warn("spool: cut off an unfinished record of ", found_.tornTailBytes,
                 " bytes at its end (an append that a crash interrupted, never acknowledged)");
  }
  if (!log_->EarlierChecked()) {
    logger::Info("spool: checking its earlier segments (", log_->DiskBytes(),
                 " bytes in the spool) while the service listens; chunks are held back "
                 "behind them meanwhile");
    return;
  }
  SayWhatChecksFound(found_);
}

void SpooledStore::SayWhatChecksFound(const spool::Recovery& found) const {
  if (found.damagedRegions > 0) {
    logger::Error("spool: ", found.damagedRegions, " damaged region(s) of ", found.damagedBytes,
                  " bytes failed their check; kept in \"", log_->QuarantinePath(),
                  "\", the records around them are replayed");
  }
  if (found.records > 0) {
    logger::Warn("spool holds chunks back: ", found.records, " chunks, ", log_->DiskBytes(),
                 " bytes from before the start; they are stored once the database answers");
  }
}

bool SpooledStore::CheckEarlier() {
  spool::Recovery& earlier = earlierFound_;
  const auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  if (Failure failed = log_->CheckEarlier(earlier, stopping)) {
    logger::Error("spool: cannot check its earlier segments (", failed,
                  "); the replay tries again in ", kLastBackoff.count(), " s");
    return false;
  }
  if (!log_->EarlierChecked()) return false;  // a stop came
  {
    std::lock_guard lock(mutex_);
    ledger_.CountEarlier(earlier.records);
  }
  quarantinedDamaged_ += earlier.damagedRegions;
  spool::Recovery all = found_;
  all += earlier;
  SayWhatChecksFound(all);
  return true;
}

SpooledStore::SpooledStore(SpoolSettings settings, std::unique_ptr<Server> database,
                           std::unique_ptr<spool::SpoolLog> log, const spool::Recovery& found)
    : settings_(std::move(settings)),
      database_(std::move(database)),
      log_(std::move(log)),
      found_(found),
      ledger_(found.records, !log_->EarlierChecked()) {}

SpooledStore::~SpooledStore() {
  Stopping();
  Stop();
}

void SpooledStore::Start() {
  if (!replayer_.joinable()) replayer_ = std::thread([this] { Replay(); });
}

void SpooledStore::Stopping() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  room_.notify_all();
}

void SpooledStore::Stop() {
  if (replayer_.joinable()) replayer_.join();
}

SpoolStatus SpooledStore::Status() const {
  SpoolStatus status;
  status.bytes = log_->DiskBytes();
  {
    std::lock_guard lock(mutex_);
    status.chunks = ledger_.Chunks();
    status.full = holding_ > 0;
    status.checking = ledger_.EarlierToCount();
  }
  status.replayed = replayed_.load();
  status.quarantinedDamaged = quarantinedDamaged_.load();
  status.quarantinedRefused = quarantinedRefused_.load();
  return status;
}

LoggedCode SpooledStore::Store(std::string_view chunk, std::string_view address) {
  // Nothing to keep: the insert says why, as without a spool.
  if (chunk.empty() || address.empty()) return database_->InsertUnspooled(chunk, address);
  const SpooledChunk spooled = NewSpooledChunk(chunk, address);
  const std::string payload = EncodeSpooledChunk(spooled);
  const std::size_t frameBytes = spool::kFrameHeaderBytes + payload.size();
  WaitForRoom(frameBytes);

  bool written = false;
  bool live = false;
  std::uint64_t seq = 0;
  const std::error_code failed = AppendWhileHeld(payload, [&](spool::Position next) {
    std::lock_guard lock(mutex_);
    written = true;
    // Behind chunks held back, never past them.
    const spool::Ledger::Admission admission = ledger_.Admit(next);
    seq = admission.seq;
    live = admission.live;
  });
  {
    std::lock_guard lock(mutex_);
    reserved_ -= frameBytes;
  }
  room_.notify_all();
  if (failed && !written) {
    logger::Error("spool: cannot keep the chunk (", failed.message(),
                  "); it is stored without the spool");
    return database_->InsertUnspooled(chunk, address);
  }
  if (failed) {
    // Written but maybe not on stable storage: it is in the spool all the
    // same, and taken from there as any other.
    logger::Error("spool: cannot flush the spool (", failed.message(), ")");
  }
  if (!live) {
    work_.notify_one();
    return ResultCodes.Success.Code;
  }
  return InsertNow(seq, spooled, payload);
}

LoggedCode SpooledStore::InsertNow(std::uint64_t seq, const SpooledChunk& spooled,
                                   const std::string& payload) {
  auto holdBack = [this, seq] {
    std::unique_lock lock(mutex_);
    const bool began = ledger_.LiveFailed(seq);
    if (began) episodeChunks_ = episodeBytes_ = 0;
    lock.unlock();
    work_.notify_one();
    if (began) {
      logger::Warn("spool holds chunks back: 1 chunks, ", log_->DiskBytes(),
                   " bytes in the spool; they are stored once the database answers");
    }
  };
  auto stored = [this, seq] {
    std::lock_guard lock(mutex_);
    if (ledger_.LiveStored(seq)) work_.notify_one();
  };

  const LiveInsert live = InsertLive(*database_, spooled);
  if (live.connected && live.outcome.refused) {
    Quarantine(payload, live.outcome.reason, true);
    stored();
  } else if (live.connected && live.outcome.stored == 1) {
    stored();
  } else {
    holdBack();
  }
  return live.code;
}

std::error_code SpooledStore::AppendWhileHeld(const std::string& payload,
                                              const spool::SpoolLog::Written& written) {
  bool appended = false;
  const auto noting = [&](spool::Position next) {
    appended = true;
    written(next);
  };
  bool held = false;
  std::error_code failed;
  for (;;) {
    failed = log_->Append(payload, noting);
    if (appended || !failed) break;
    // The disk cannot take it (full, or failing): reading is held as at
    // the bound until it can, never around the spool while the database
    // may be away. Only a stop lets it go without.
    std::unique_lock lock(mutex_);
    if (stopping_) break;
    if (!held) {
      held = true;
      const bool said = diskFailing_;
      diskFailing_ = true;
      if (!said) {
        lock.unlock();
        logger::Error("spool: cannot keep the chunk (", failed.message(),
                      "); reading is held until the spool can take it");
        lock.lock();
      }
      BeginHold(lock);
    }
    room_.wait_for(lock, kDiskRetry);
  }
  std::unique_lock lock(mutex_);
  if (appended) diskFailing_ = false;
  if (held) EndHold(lock);
  return failed;
}

void SpooledStore::WaitForRoom(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  // One record always fits in an empty spool, whatever the bound. What the
  // stores that passed this check will append counts as taken, so that
  // stores at once cannot pass the bound together.
  auto noRoom = [&] {
    return !stopping_ && (ledger_.Chunks() > 0 || ledger_.EarlierToCount() || reserved_ > 0) &&
           log_->DiskBytes() + reserved_ + bytes > settings_.maxBytes;
  };
  if (noRoom()) {
    BeginHold(lock);
    while (noRoom()) room_.wait_for(lock, kRoomCheck);
    EndHold(lock);
  }
  reserved_ += bytes;
}

void SpooledStore::BeginHold(std::unique_lock<std::mutex>& lock) {
  if (holding_++ > 0) return;
  lock.unlock();
  logger::Warn("spool is full (", log_->DiskBytes(), " of ", settings_.maxBytes,
               " bytes): reading is held until the database takes the backlog");
  lock.lock();
}

void SpooledStore::EndHold(std::unique_lock<std::mutex>& lock) {
  if (--holding_ > 0) return;
  lock.unlock();
  logger::Info("spool has room again: reading resumes");
  lock.lock();
}

void SpooledStore::Quarantine(std::string_view payload, std::string_view why, bool refused) {
  const std::string path = log_->QuarantinePath();
  if (std::error_code failed = log_->Quarantine(payload)) {
    logger::Error("spool: cannot write \"", path, "\" (", failed.message(),
                  "); a chunk the database refuses (", why, ") is dropped");
  } else {
    logger::Error("spool: the database refuses a chunk for good (", why, "); it is kept in \"",
                  path, "\"");
  }
  (refused ? quarantinedRefused_ : quarantinedDamaged_) += 1;
}

void SpooledStore::ReleaseStoredHead() {
  std::optional<spool::Ledger::Stretch> stored;
  {
    std::lock_guard lock(mutex_);
    stored = ledger_.StoredHead();
  }
  if (!stored) return;
  if (std::error_code failed = log_->Release(stored->next, stored->count)) {
    // The records are stored; what could not be given back is found again
    // after a restart, and the server's duplicate-key answer tells.
    logger::Error("spool: cannot remove a stored segment (", failed.message(), ")");
  }
  {
    std::lock_guard lock(mutex_);
    ledger_.Released(stored->count);
  }
  room_.notify_all();
}

bool SpooledStore::ReplayOnce() {
  if (!log_->EarlierChecked()) return !CheckEarlier();
  ReleaseStoredHead();
  {
    std::lock_guard lock(mutex_);
    if (ledger_.Held() == 0) return false;
  }
  return ReplayBatch() == Pause::Failed;
}

void SpooledStore::Replay() {
  // What the opening left to check comes first: the replay begins at its
  // head.
  while (!log_->EarlierChecked() && !CheckEarlier()) {
    std::unique_lock lock(mutex_);
    if (work_.wait_for(lock, kLastBackoff, [this] { return stopping_; })) return;
  }
  auto backoff = Clock::duration::zero();
  auto retryAt = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stopping_) return;
        if (ledger_.HeadStored()) break;
        if (ledger_.Held() > 0) {
          if (Clock::now() >= retryAt) break;
          work_.wait_until(lock, retryAt);
        } else {
          work_.wait(lock);
        }
      }
    }
    ReleaseStoredHead();
    bool held = false;
    {
      std::lock_guard lock(mutex_);
      held = ledger_.Held() > 0;
    }
    if (!held || Clock::now() < retryAt) continue;
    const Pause pause = ReplayBatch();
    if (pause == Pause::Failed) {
      backoff = backoff == Clock::duration::zero()
                    ? std::chrono::duration_cast<Clock::duration>(kFirstBackoff)
                    : std::min<Clock::duration>(backoff * 2, kLastBackoff);
      retryAt = Clock::now() + backoff;
    } else {
      backoff = Clock::duration::zero();
      retryAt = Clock::now() + (pause == Pause::HeadBusy ? kHeadBusyPause : Clock::duration{});
    }
  }
}

SpooledStore::Pause SpooledStore::ReplayBatch() {
  std::vector<spool::Record> records;
  if (std::error_code failed = log_->ReadHead(kBatchChunks, kBatchBytes, records)) {
    if (failed == std::errc::illegal_byte_sequence) return SetAsideDamage();
    logger::Error("spool: cannot read the spool (", failed.message(), ")");
    return Pause::Failed;
  }
  // The records held back in this window, as offsets into it; the others
  // are the live path's. Only this thread moves the head.
  std::uint64_t first = 0;
  std::vector<std::size_t> held;
  {
    std::lock_guard lock(mutex_);
    first = ledger_.head();
    for (std::uint64_t seq : ledger_.HeldIn(records.size())) {
      held.push_back(static_cast<std::size_t>(seq - first));
    }
  }
  // Records done with: noted as stored, for ReleaseStoredHead.
  auto markStored = [&](std::span<const std::size_t> done) {
    std::lock_guard lock(mutex_);
    for (std::size_t i : done) ledger_.ReplayStored(first + i, records[i].next);
  };
  std::vector<SpooledChunk> chunks;
  std::vector<std::size_t> sources;  // the record of each chunk
  for (std::size_t i : held) {
    SpooledChunk chunk;
    if (!DecodeSpooledChunk(records[i].payload, chunk)) {
      Quarantine(records[i].payload, "not a chunk of this spool's format", false);
      markStored(std::span<const std::size_t>(&i, 1));
      continue;
    }
    chunks.push_back(std::move(chunk));
    sources.push_back(i);
  }
  if (chunks.empty()) return held.empty() ? Pause::HeadBusy : Pause::None;

  if (!kept_) {
    std::string why;
    kept_ = database_->Connect(why);
    if (!kept_) {
      Failing(why);
      return Pause::Failed;
    }
  }
  // A stop that came while connecting ends the replay here, not after a
  // batch of its own bound: the stop's bound holds.
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Pause::None;
  }
  const BatchOutcome outcome = database_->Insert(*kept_, chunks, Server::Budget::OwnBatch);

  std::uint64_t bytes = 0;
  markStored(std::span<const std::size_t>(sources).first(outcome.stored));
  for (std::size_t n = 0; n < outcome.stored; ++n) bytes += chunks[n].chunk.size();
  replayed_ += outcome.stored;
  const bool refused = outcome.refused && outcome.stored < chunks.size();
  if (refused) {
    Quarantine(records[sources[outcome.stored]].payload, outcome.reason, true);
    markStored(std::span<const std::size_t>(sources).subspan(outcome.stored, 1));
  }
  std::uint64_t left = 0;
  std::uint64_t episodeChunks = 0;
  std::uint64_t episodeBytes = 0;
  {
    std::lock_guard lock(mutex_);
    episodeChunks = episodeChunks_ += outcome.stored;
    episodeBytes = episodeBytes_ += bytes;
    left = ledger_.Held();
    if (left == 0) episodeChunks_ = episodeBytes_ = 0;
  }
  if (outcome.stored > 0) {
    keptFailing_ = false;
    logger::Info("spool replayed ", outcome.stored, " chunks (", bytes, " bytes); ", left,
                 " held back");
    if (left == 0) {
      logger::Info("spool is empty again: ", episodeChunks, " chunks, ", episodeBytes,
                   " bytes replayed");
      // Until the next time something is held back, which may be hours
      // away: a connection kept that long would be found dead then.
      kept_.reset();
    }
  }
  if (!refused && outcome.stored < chunks.size()) {
    kept_.reset();
    Failing(outcome.reason);
    return Pause::Failed;
  }
  return Pause::None;
}

SpooledStore::Pause SpooledStore::SetAsideDamage() {
  auto [aside, error] = log_->SetAsideDamage();
  if (error || aside.records == 0) {
    logger::Error("spool: a record at the head fails its check and cannot be set aside (",
                  error ? error.Text() : std::string("it holds no record"),
                  "); the replay tries again");
    return Pause::Failed;
  }
  // Said and counted already: the head waits for a live insert among them.
  if (aside.again) return Pause::HeadBusy;
  {
    // The held records among them are done with; a live one is its
    // worker's, which has it in memory.
    std::lock_guard lock(mutex_);
    const std::uint64_t first = ledger_.head();
    for (std::uint64_t seq : ledger_.HeldIn(static_cast<std::size_t>(aside.records))) {
      if (seq < first + aside.records) ledger_.ReplayStored(seq, aside.to);
    }
  }
  quarantinedDamaged_ += 1;
  logger::Error("spool: 1 damaged region(s) of ", aside.bytes, " bytes (", aside.records,
                " record(s)) failed their check while the service ran; kept in \"",
                log_->QuarantinePath(), "\", the records around them are replayed");
  return Pause::None;
}

void SpooledStore::Failing(std::string_view why) {
  if (keptFailing_) return;  // said once for each time the database goes away
  keptFailing_ = true;
  logger::Warn("spool: the database does not take the held chunks (", why,
               "); trying again with a backoff of up to ", kLastBackoff.count(), " s");
}

}  // namespace logcollector::storage::database
