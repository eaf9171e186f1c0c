// The spooled store itself (its spool files, its ledger, its live path and
// its replay) under random schedules, with a database of the test's own:
// senders that send one chunk at a time, some of whose bytes hold frames;
// live inserts that end in any order, fail, are refused, or are stored
// without the store hearing it; replay batches stored in part; a database
// that comes and goes; and crashes at any step, after which the spool is
// opened again as the crash left it, with a tail torn off or a byte of a
// record flipped. After every step:
//   - every document stored was sent, and none twice;
//   - each sender's chunks are stored in the order sent;
//   - the spool counts at least every chunk read that is not stored yet;
// and once the database answers, every chunk read is stored (but those
// the database refused and those whose record was damaged), each damaged
// record is in the quarantine file, the spool empties and the live path
// takes chunks again.
//
// Only one thread runs at a time: the test starts a sender's store and
// waits until it has ended or waits on the database, so that a schedule
// follows from its seed (support/simulation.hpp). The spool lies on
// /dev/shm where there is one, where a flush costs nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/database/spooled.hpp"
#include "storage/database/spooled_store.hpp"
#include "storage/spool/frame.hpp"
#include "support/simulation.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = logcollector::storage::spool;
using logcollector::storage::database::BatchOutcome;
using logcollector::storage::database::Server;
using logcollector::storage::database::SpooledChunk;
using logcollector::storage::database::SpooledStore;

constexpr int kSenders = 4;
constexpr std::string_view kForgedAddress = "198.51.100.23:514";
constexpr std::string_view kTornAddress = "torn";

std::string Address(int sender) { return "127.0.0.1:" + std::to_string(40000 + sender); }

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteAll(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A directory of the schedule's own, removed with it.
class ScratchDir {
 public:
  ScratchDir() {
    const fs::path base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
    std::string name = (base / "logcollector-simulation-XXXXXX").string();
    path_ = ::mkdtemp(name.data()) ? fs::path(name) : fs::path();
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class Simulation;

// How a live insert ends, as the simulation decides it.
enum class Answer {
  Stored,
  StoredUnheard,  // in the database, but the answer never came back
  Failed,
  Refused,  // the server will never take the document
};

// The database, which outlives every opening of the spool, and the live
// inserts that wait on it.
struct World {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;  // sender threads neither waiting on the database nor ended
  struct Waiting {
    const SpooledChunk* chunk;
    std::optional<Answer> answer;
  };
  std::list<Waiting*> waiting;  // live inserts, oldest first
  bool up = true;
  std::vector<SpooledChunk> documents;  // in the order stored
  std::set<std::array<std::uint8_t, 12>> ids;
  bool wentAround = false;  // a chunk was stored without the spool

  // Under mutex; what is there already stays, as the server's duplicate
  // key refuses it.
  void Keep(const SpooledChunk& chunk) {
    if (ids.insert(chunk.id).second) documents.push_back(chunk);
  }
};

// The store's database: live inserts wait until the simulation answers
// them; the replay's batches are answered at once, by the simulation.
class FakeDatabase final : public Server {
 public:
  FakeDatabase(World& world, Simulation& simulation) : world_(world), simulation_(simulation) {}

  std::unique_ptr<Connection> Connect(std::string& why) override {
    std::lock_guard lock(world_.mutex);
    if (world_.up) return std::make_unique<Connection>();
    why = "the database is away";
    return nullptr;
  }

  BatchOutcome Insert(Connection&, std::span<const SpooledChunk> chunks, Budget budget) override;

  std::string_view InsertUnspooled(std::string_view, std::string_view) override {
    std::lock_guard lock(world_.mutex);
    world_.wentAround = true;
    return "went around the spool";
  }

  void SayConnectFailed() override {}

 private:
  World& world_;
  Simulation& simulation_;
};

class Simulation {
 public:
  explicit Simulation(std::uint64_t seed) : random_(seed) {}

  ~Simulation() { EndThreads(Answer::Failed); }

  std::optional<std::string> Run() {
    if (dir_.path().empty()) return "no scratch directory";
    settings_.directory = (dir_.path() / "spool").string();
    fs::create_directories(settings_.directory);
    settings_.segmentBytes = Pick(200, 2000);  // a few records a segment
    if (!Open()) return broken_;
    const int steps = static_cast<int>(Pick(20, 200));
    for (step_ = 0; step_ < steps; ++step_) {
      Act();
      if (auto broken = Check()) return broken;
    }
    // The database answers from now on, and every insert is stored.
    {
      std::lock_guard lock(world_.mutex);
      world_.up = true;
    }
    failures_ = false;
    AnswerAll(Answer::Stored);
    const auto pending = [&] {
      const auto status = store_->Status();
      return status.chunks > 0 || status.checking;
    };
    for (int round = 0; round < 1000 && pending(); ++round) {
      store_->ReplayOnce();
      if (auto broken = Check()) return broken;
    }
    if (pending()) return Say("stuck once the database answers");
    const std::string kept = ReadAll(fs::path(settings_.directory) / "quarantine");
    for (const std::string& record : flipped_) {
      if (kept.find(record) == std::string::npos) {
        return Say("a damaged record is not in the quarantine file");
      }
    }
    for (const auto& [text, sender] : sent_) {
      if (refused_.count(text) || damaged_.count(text)) continue;
      if (!StoredTexts().count(text)) return Say("a chunk read was never stored: " + text);
    }
    // The live path takes chunks again.
    Send(0);
    bool live = false;
    {
      std::lock_guard lock(world_.mutex);
      live = !world_.waiting.empty();
    }
    if (!live) return Say("the spool is empty, yet a new chunk is held back");
    AnswerAll(Answer::Stored);
    return Check();
  }

  // A replay batch: stored whole, in part, not at all (the database away),
  // or cut at a document refused for good; some stored without the
  // answer saying so.
  BatchOutcome AnswerBatch(std::span<const SpooledChunk> chunks) {
    std::lock_guard lock(world_.mutex);
    if (!world_.up) return {0, false, "the database is away"};
    BatchOutcome outcome;
    // A document refused once is refused every time.
    std::size_t refusedAt = 0;
    while (refusedAt < chunks.size() && !refused_.count(chunks[refusedAt].chunk)) ++refusedAt;
    outcome.stored = failures_ && Chance(30) ? Pick(0, refusedAt) : refusedAt;
    for (std::size_t i = 0; i < outcome.stored; ++i) world_.Keep(chunks[i]);
    if (outcome.stored < chunks.size()) {
      if (outcome.stored == refusedAt || Chance(20)) {
        outcome.refused = true;
        outcome.reason = "refused";
        refused_.insert(chunks[outcome.stored].chunk);
      } else {
        outcome.reason = "cut off";
        if (Chance(50)) world_.Keep(chunks[outcome.stored]);  // stored, unheard
      }
    }
    return outcome;
  }

 private:
  std::uint64_t Pick(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
  }
  bool Chance(int percent) { return Pick(1, 100) <= static_cast<std::uint64_t>(percent); }

  bool Open() {
    auto [opened, error] =
        SpooledStore::Open(settings_, std::make_unique<FakeDatabase>(world_, *this));
    if (error) {
      broken_ = Say("the spool does not open again: " + error.Text());
      return false;
    }
    store_ = std::move(opened);
    return true;
  }

  void Act() {
    switch (Pick(0, 9)) {
      case 0:
      case 1:
      case 2:
        Send(static_cast<int>(Pick(0, kSenders - 1)));
        break;
      case 3:
      case 4:
        AnswerOne();
        break;
      case 5:
      case 6:
        store_->ReplayOnce();
        break;
      case 7:
        if (Chance(40)) {
          std::lock_guard lock(world_.mutex);
          world_.up = !world_.up;
        }
        break;
      case 8:
        if (Chance(25)) Crash();
        break;
      case 9:
        break;
    }
  }

  // A sender with no chunk in flight sends its next one, and the store
  // runs until it has ended or waits on the database.
  void Send(int sender) {
    if (busy_[sender]) return;
    std::string text = "s" + std::to_string(sender) + "-n" + std::to_string(next_[sender]++) + "\n";
    if (Chance(15)) text += ForgedFrames();
    sent_[text] = sender;
    order_[sender].push_back(text);
    busy_[sender] = true;
    {
      std::lock_guard lock(world_.mutex);
      ++world_.running;
    }
    threads_.emplace_back([this, sender, text] {
      store_->Store(text, Address(sender));
      std::lock_guard lock(world_.mutex);
      busy_[sender] = false;
      --world_.running;
      world_.changed.notify_all();
    });
    WaitQuiet();
  }

  // Bytes that a sender could send to pass for records: a frame of the
  // earlier format and one with a marker of its own guessing, each holding
  // a chunk of another address.
  std::string ForgedFrames() {
    SpooledChunk forged;
    for (auto& byte : forged.id) byte = static_cast<std::uint8_t>(Pick(0, 255));
    forged.address = kForgedAddress;
    forged.chunk = "forged\n";
    const std::string payload = logcollector::storage::database::EncodeSpooledChunk(forged);
    std::string bytes;
    spool::AppendFrame(bytes, spool::QuarantineFraming(), payload);
    spool::Framing guessed;
    for (char& byte : guessed.marker) byte = static_cast<char>(Pick(0, 255));
    spool::AppendFrame(bytes, guessed, payload);
    return bytes;
  }

  void AnswerOne() {
    World::Waiting* oldest = nullptr;
    std::size_t count = 0;
    {
      std::lock_guard lock(world_.mutex);
      count = world_.waiting.size();
    }
    if (count == 0) return;
    std::size_t pick = Pick(0, count - 1);
    Answer answer = Answer::Stored;
    const std::uint64_t roll = Pick(1, 100);
    if (failures_ && roll <= 25)
      answer = Answer::Failed;
    else if (failures_ && roll <= 30)
      answer = Answer::StoredUnheard;
    else if (failures_ && roll <= 33)
      answer = Answer::Refused;
    {
      std::lock_guard lock(world_.mutex);
      auto it = world_.waiting.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(pick));
      oldest = *it;
      world_.waiting.erase(it);
      Give(*oldest, answer);
    }
    WaitQuiet();
  }

  // Under the world's mutex: the insert ends with the answer.
  void Give(World::Waiting& waiting, Answer answer) {
    if (answer == Answer::Stored || answer == Answer::StoredUnheard) world_.Keep(*waiting.chunk);
    if (answer == Answer::Refused) refused_.insert(waiting.chunk->chunk);
    waiting.answer = answer;
    ++world_.running;
    world_.changed.notify_all();
  }

  void AnswerAll(Answer answer) {
    {
      std::lock_guard lock(world_.mutex);
      for (World::Waiting* waiting : world_.waiting) Give(*waiting, answer);
      world_.waiting.clear();
    }
    WaitQuiet();
  }

  void WaitQuiet() {
    std::unique_lock lock(world_.mutex);
    world_.changed.wait(lock, [&] { return world_.running == 0; });
  }

  void EndThreads(Answer answer) {
    AnswerAll(answer);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  // The service is killed: its spool stays as it lies now. The inserts it
  // was waiting on end anyway (some stored), then the spool is opened
  // again, maybe damaged.
  void Crash() {
    const fs::path spool = settings_.directory;
    std::map<std::string, std::string> left;
    for (const auto& entry : fs::directory_iterator(spool)) {
      if (entry.is_regular_file()) left[entry.path().filename().string()] = ReadAll(entry.path());
    }
    EndThreads(Chance(50) ? Answer::StoredUnheard : Answer::Failed);
    store_.reset();
    fs::remove_all(spool);
    fs::create_directories(spool);
    for (const auto& [name, bytes] : left) WriteAll(spool / name, bytes);
    if (Chance(30)) TearTail(spool);
    if (Chance(30)) FlipARecord(spool);
    Open();
  }

  std::vector<fs::path> Segments(const fs::path& spool) const {
    std::vector<fs::path> segments;
    for (const auto& entry : fs::directory_iterator(spool)) {
      if (entry.path().extension() == ".spool") segments.push_back(entry.path());
    }
    std::sort(segments.begin(), segments.end());
    return segments;
  }

  // An append that the crash cut short: the start of a record at the end
  // of the last segment, never acknowledged.
  void TearTail(const fs::path& spool) {
    const std::vector<fs::path> segments = Segments(spool);
    if (segments.empty()) return;
    std::string bytes = ReadAll(segments.back());
    const spool::FileStart start = spool::ReadFileStart(bytes);
    if (start.state != spool::FileStart::State::Framed) return;
    SpooledChunk torn;
    torn.address = kTornAddress;
    torn.chunk = "torn\n";
    std::string frame;
    spool::AppendFrame(frame, start.framing,
                       logcollector::storage::database::EncodeSpooledChunk(torn));
    bytes += frame.substr(0, Pick(1, frame.size() - 1));
    WriteAll(segments.back(), bytes);
  }

  // A byte of a record's payload flipped on the disk: that chunk may be
  // lost to the quarantine file, none other.
  void FlipARecord(const fs::path& spool) {
    const std::vector<fs::path> segments = Segments(spool);
    if (segments.empty()) return;
    const fs::path segment = segments[Pick(0, segments.size() - 1)];
    std::string bytes = ReadAll(segment);
    const spool::FileStart start = spool::ReadFileStart(bytes);
    if (start.state != spool::FileStart::State::Framed) return;
    struct Place {
      std::size_t at;
      std::size_t bytes;
      std::string chunk;
    };
    std::vector<Place> records;
    for (std::size_t at = start.framing.FirstFrame(); at < bytes.size();) {
      const spool::Frame frame =
          spool::ReadFrame(std::string_view(bytes).substr(at), start.framing);
      if (frame.state != spool::Frame::State::Whole) break;
      SpooledChunk chunk;
      logcollector::storage::database::DecodeSpooledChunk(frame.payload, chunk);
      records.push_back({at, frame.bytes, chunk.chunk});
      at += frame.bytes;
    }
    if (records.empty()) return;
    const Place& record = records[Pick(0, records.size() - 1)];
    const std::size_t header = start.framing.FrameHeaderBytes();
    bytes[record.at + header + Pick(0, record.bytes - header - 1)] ^= 0x20;
    damaged_.insert(record.chunk);
    flipped_.push_back(bytes.substr(record.at, record.bytes));
    WriteAll(segment, bytes);
  }

  std::set<std::string> StoredTexts() {
    std::lock_guard lock(world_.mutex);
    std::set<std::string> texts;
    for (const SpooledChunk& document : world_.documents) texts.insert(document.chunk);
    return texts;
  }

  std::optional<std::string> Check() {
    if (broken_) return broken_;
    std::lock_guard lock(world_.mutex);
    if (world_.wentAround) return Say("a chunk was stored without the spool");
    std::set<std::string> stored;
    std::map<int, std::size_t> reached;  // each sender's next chunk to be stored, in order_
    for (const SpooledChunk& document : world_.documents) {
      const auto sent = sent_.find(document.chunk);
      if (sent == sent_.end() || document.address != Address(sent->second)) {
        return Say("a document that was never sent: " + document.address + " " + document.chunk);
      }
      if (!stored.insert(document.chunk).second) return Say("stored twice: " + document.chunk);
      // In the sender's order: nothing after it may be stored before it.
      const std::vector<std::string>& order = order_[sent->second];
      std::size_t& at = reached[sent->second];
      while (at < order.size() && order[at] != document.chunk) ++at;
      if (at == order.size()) return Say("stored out of its sender's order: " + document.chunk);
    }
    std::uint64_t unstored = 0;
    for (const auto& [text, sender] : sent_) {
      if (!stored.count(text) && !refused_.count(text) && !damaged_.count(text)) ++unstored;
    }
    // While the earlier segments are checked, their chunks are not counted
    // yet.
    const auto status = store_->Status();
    if (!status.checking && status.chunks < unstored) {
      return Say(std::to_string(unstored) + " chunks read and not stored, but the spool counts " +
                 std::to_string(status.chunks));
    }
    return std::nullopt;
  }

  std::string Say(const std::string& what) const {
    return what + " at step " + std::to_string(step_);
  }

  std::mt19937_64 random_;
  ScratchDir dir_;
  logcollector::storage::database::SpoolSettings settings_;
  World world_;
  std::unique_ptr<SpooledStore> store_;
  std::vector<std::thread> threads_;
  bool busy_[kSenders] = {};
  int next_[kSenders] = {};
  std::map<std::string, int> sent_;                // every chunk sent, and its sender
  std::map<int, std::vector<std::string>> order_;  // each sender's chunks, in order
  std::set<std::string> refused_;                  // refused for good by the database
  std::set<std::string> damaged_;                  // whose record a flip damaged
  std::vector<std::string> flipped_;               // the damaged records' bytes
  bool failures_ = true;
  int step_ = 0;
  std::optional<std::string> broken_;
};

BatchOutcome FakeDatabase::Insert(Connection&, std::span<const SpooledChunk> chunks,
                                  Budget budget) {
  if (budget == Budget::OwnBatch) return simulation_.AnswerBatch(chunks);
  std::unique_lock lock(world_.mutex);
  World::Waiting waiting{&chunks.front(), std::nullopt};
  world_.waiting.push_back(&waiting);
  --world_.running;
  world_.changed.notify_all();
  world_.changed.wait(lock, [&] { return waiting.answer.has_value(); });
  switch (*waiting.answer) {
    case Answer::Stored:
      return {1, false, {}};
    case Answer::StoredUnheard:
      return {0, false, "the answer was lost"};
    case Answer::Failed:
      return {0, false, "the insert failed"};
    case Answer::Refused:
      return {0, true, "refused for good"};
  }
  return {};
}

TEST(SpooledStoreSimulation, EveryScheduleStoresEachChunkReadOnceInOrderAndNothingSticks) {
  testsupport::RunSchedules(500, [](std::uint64_t seed) { return Simulation(seed).Run(); });
}

}  // namespace
