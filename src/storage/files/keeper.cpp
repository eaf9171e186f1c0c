/*
 * Keeps a directory of minute files in bounds by listing it and then working through the listing:
 * leftover temporary files go first, then deletions by age, deletions by size, and compression of
 * what remains. The per-minute records of the listing are the shared state. Deletions and
 * compressions update the sizes in them, and later steps and the final directory size read those
 * instead of listing again. A minute file is removed by a rename made while appends are held out,
 * followed by the removal itself. The background thread runs the same sweep that a caller can run
 * directly, and the stop flag is looked at between files and during a compression.
 */
#include "storage/files/keeper.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>
#include <vector>

#include "logger/logger.hpp"
#include "platform/platform.hpp"
#include "storage/files/compressed_file.hpp"
#include "storage/files/minute_file.hpp"

namespace logcollector::storage::files {
namespace {

namespace fs = std::filesystem;

// zstd's own default: about as fast as the disk for log text, at a fifth
// of its size or less.
constexpr int kCompressionLevel = 3;
constexpr auto kSweepPeriod = std::chrono::minutes(1);
// A minute is compressed once it ended this long ago: the appends of its
// last chunks are long done.
constexpr std::int64_t kSettleSeconds = 60;
// Bounds the memory for carrying over an existing ".log.zst": a file of 2,500,000 bytes is copied
// in three reads, two of 1,048,576 and a last one of 402,848.
constexpr std::size_t kCopyBlock = std::size_t{1} << 20;
constexpr char kSeparator = fs::path::preferred_separator;

// What the directory holds of one minute.
struct MinuteFiles {
  Minute minute;
  // Absent and zero differ: an empty ".log" has a size of 0 and can still be compressed, while an
  // absent one is passed over.
  std::optional<std::uint64_t> logBytes;
  std::optional<std::uint64_t> compressedBytes;
  std::optional<std::int64_t> end;  // none: no occurrence has begun
  bool current = false;

  std::uint64_t Bytes() const { return logBytes.value_or(0) + compressedBytes.value_or(0); }
  // The end alone does not protect the minute under way: at 09:42:30 the minute 09:42 already has
  // an end, 09:43:00, so the current flag is what keeps it out.
  bool Touchable() const { return !current && end.has_value(); }
};

// The size step keeps pointers to the map's values, which std::map allows because its nodes stay
// where they are.
struct Listing {
  std::map<Minute, MinuteFiles> minutes;
  std::vector<std::string> temporary;  // names
  std::error_code error;
};

// The file's name, as bytes: the names that matter here are ASCII.
std::string NameOf(const fs::directory_entry& entry) {
  const std::u8string name = entry.path().filename().u8string();
  return std::string(name.begin(), name.end());
}

Listing List(const std::string& directory) {
  Listing listing;
  // The error_code forms throw nothing for a file system error: a failure to open or to advance
  // ends the loop and stays in the listing for the caller to test.
  fs::directory_iterator entries(directory, listing.error);
  for (; !listing.error && entries != fs::directory_iterator(); entries.increment(listing.error)) {
    const fs::directory_entry& entry = *entries;
    std::error_code ec;
    // Links are left alone, whatever they point at.
    if (entry.symlink_status(ec).type() != fs::file_type::regular) continue;
    const std::string name = NameOf(entry);
    if (IsTemporaryName(name)) {
      listing.temporary.push_back(name);
      continue;
    }
    const auto parsed = ParseMinuteFileName(name);
    if (!parsed) continue;
    const std::uintmax_t bytes = entry.file_size(ec);
    if (ec) continue;  // gone since the listing
    // Makes the record at the first name of a minute and finds it again at the second, so a ".log"
    // and a ".log.zst" of the same minute share one record.
    MinuteFiles& files = listing.minutes[parsed->minute];
    files.minute = parsed->minute;
    (parsed->compressed ? files.compressedBytes : files.logBytes) = bytes;
  }
  // A directory that is not there counts as an empty one, not as a failed sweep.
  if (listing.error == std::errc::no_such_file_or_directory) listing.error.clear();
  return listing;
}

// Temporary files are not in the sum, since the listing keeps just their names.
std::uint64_t SizeOf(const Listing& listing) {
  std::uint64_t bytes = 0;
  for (const auto& [minute, files] : listing.minutes) bytes += files.Bytes();
  return bytes;
}

}  // namespace

Keeper::Keeper(std::string directory, KeepingSettings settings)
    : directory_(std::move(directory)), settings_(std::move(settings)) {}

// The thread uses the members, so it must have ended before they go; destroying a joinable
// std::thread would also end the process.
Keeper::~Keeper() { Stop(); }

void Keeper::Start() {
  // Assigning to a std::thread that is still joinable would end the process, so a repeated call
  // does nothing.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void Keeper::Stop() {
  {
    // The lock is needed although the flag is atomic. Without it the flag could change between the
    // waiting thread's test and its going to sleep; the notification would be lost and the join
    // would last up to a whole period. The flag is never cleared, so a keeper does not sweep on
    // its thread again after a stop.
    std::lock_guard lock(wake_);
    stopping_ = true;
  }
  woken_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Keeper::Run() {
  while (!stopping_) {
    try {
      Sweep(UnixSeconds(platform::Now()));
    } catch (const std::exception& escaped) {
      // Out of memory, most likely: the next sweep tries again.
      logger::Error("log directory: the sweep failed: ", escaped.what());
    }
    // By the monotonic clock: setting the wall clock back delays nothing.
    std::unique_lock lock(wake_);
    // The wait begins when a sweep has finished: a sweep of 20 seconds puts the starts 80 seconds
    // apart. The predicate ends the wait at once if the stop came before it.
    woken_.wait_for(lock, kSweepPeriod, [this] { return stopping_.load(); });
  }
}

namespace {

// The file work of one sweep. It holds references to the keeper's members and to the sweep's
// report, so it must not outlive that sweep.
class Sweeper {
 public:
  Sweeper(const std::string& directory, AppendGate& appends, const std::atomic<bool>& stopping,
          SweepReport& report)
      : directory_(directory), appends_(appends), stopping_(stopping), report_(report) {}

  std::string PathOf(std::string_view name) const {
    std::string path = directory_;
    path += kSeparator;
    path += name;
    return path;
  }

  void RemoveTemporary(const std::string& name) {
    std::error_code ec;
    fs::remove(PathOf(name), ec);
    if (ec) logger::Error("log directory: cannot remove ", PathOf(name), ": ", ec.message());
  }

  // Deletes what the minute has, counted in deleted.
  void Delete(MinuteFiles& files, std::uint64_t& deleted) {
    // Each form is handled by itself, so a failure with one does not keep the other. A minute that
    // has both adds two to the count of deleted files.
    for (bool compressed : {false, true}) {
      std::optional<std::uint64_t>& bytes = compressed ? files.compressedBytes : files.logBytes;
      if (!bytes) continue;
      const std::string name = MinuteFileNameText(files.minute, compressed);
      if (Failure failed = RenameAway(files.minute, compressed, nullptr)) {
        logger::Error("log directory: cannot delete ", PathOf(name), ": ", failed,
                      "; it is left as it is and tried again at the next sweep");
        continue;
      }
      ++deleted;
      report_.bytesDeleted += *bytes;
      // Lowers the minute's Bytes(), from which the size step learns how much was really freed.
      bytes.reset();
    }
  }

  void Compress(MinuteFiles& files) {
    const std::string logPath = PathOf(MinuteFileNameText(files.minute, false));
    if (Failure failed = CompressOne(files)) {
      logger::Error("log directory: cannot compress ", logPath, ": ", failed,
                    "; it is left as it is and tried again at the next sweep");
    }
  }

 private:
  // Renames the minute file to its removing name while no append is under
  // way (after the check, when one is given, still holds), then removes it.
  Failure RenameAway(const Minute& minute, bool compressed,
                     const std::function<bool()>& unchanged) {
    const std::string path = PathOf(MinuteFileNameText(minute, compressed));
    const std::string away = PathOf(RemovingName(minute, compressed));
    {
      // Waits for appends under way and holds new ones back. The check and the rename share this
      // hold, so no append can come between them; the slower removal and directory sync come after
      // it, when appends may go on.
      const AppendGate::Renaming alone(appends_);
      if (unchanged && !unchanged()) return Failure("it changed while it was compressed");
      if (auto ec = platform::RenameOver(path, away)) return Failure::FromCode("rename", ec);
    }
    std::error_code ec;
    fs::remove(away, ec);
    if (ec) return Failure::FromCode("remove " + away, ec);
    if (auto synced = platform::SyncDirectory(directory_)) {
      return Failure::FromCode("sync", synced);
    }
    return {};
  }

  // The frames and trailers of the ".log.zst", with the ".log"'s bytes
  // that it does not hold yet, into the compressing name; that name then
  // takes the ".log.zst" name, and the ".log" goes.
  Failure CompressOne(MinuteFiles& files) {
    const Minute& minute = files.minute;
    const std::string logPath = PathOf(MinuteFileNameText(minute, false));
    const std::string compressedPath = PathOf(MinuteFileNameText(minute, true));
    const std::string compressingPath = PathOf(CompressingName(minute));
    platform::DurableFile source;
    if (auto ec = platform::DurableFile::OpenForReading(logPath, source)) {
      return Failure::FromCode("open", ec);
    }
    // Identity and size are taken once, and the size bounds the compression: bytes appended later
    // are not read, and the check before the removal notices them.
    platform::FileIdentity identity;
    std::uint64_t sourceBytes = 0;
    if (auto ec = source.Identity(identity)) return Failure::FromCode("stat", ec);
    if (auto ec = source.Size(sourceBytes)) return Failure::FromCode("stat", ec);
    // The bytes that the ".log.zst" holds already: a crash came between its
    // rename and the ".log"'s removal, or the file gained bytes meanwhile.
    Trailer held;
    platform::DurableFile earlier;
    std::uint64_t earlierBytes = 0;
    if (files.compressedBytes) {
      if (auto ec = platform::DurableFile::OpenForReading(compressedPath, earlier)) {
        return Failure::FromCode("open " + compressedPath, ec);
      }
      if (auto ec = earlier.Size(earlierBytes)) return Failure::FromCode("stat", ec);
      std::string tail;
      // A file shorter than a trailer is read whole; otherwise the unsigned subtraction for the
      // offset would wrap around.
      const std::uint64_t tailBytes = std::min<std::uint64_t>(earlierBytes, kTrailerBytes);
      if (auto ec = earlier.ReadAt(earlierBytes - tailBytes, tailBytes, tail)) {
        return Failure::FromCode("read " + compressedPath, ec);
      }
      // The trailer counts only if it names this very file, claims no more bytes than the file
      // has, and its checksum matches that many bytes from the start. With a trailer for 600 bytes
      // of a 1000-byte ".log", just the last 400 are compressed; without a match, held keeps its
      // initial value.
      if (auto trailer = DecodeTrailer(tail);
          trailer && trailer->source == identity && trailer->sourceBytes <= sourceBytes) {
        auto [crc, error] = CrcOfStart(source, trailer->sourceBytes);
        if (error) return error;
        if (crc == trailer->sourceCrc) held = *trailer;
      }
    }
    // An empty minute file too becomes a ".log.zst", of one empty frame.
    if (held.sourceBytes < sourceBytes || !files.compressedBytes) {
      // A ".log.zst" that already holds every byte skips this block and goes on to the removal of
      // the ".log".
      std::error_code ignored;
      fs::remove(compressingPath, ignored);
      platform::DurableFile out;
      if (auto ec = platform::DurableFile::Open(compressingPath, out, 0644)) {
        return Failure::FromCode("open " + compressingPath, ec);
      }
      // Used by each failure from here up to the rename: the partial file is closed and removed,
      // and both minute files stay as they were. If that removal fails, the next sweep finds the
      // temporary name.
      auto abandon = [&](Failure why) {
        out.Close();
        std::error_code removeFailed;
        fs::remove(compressingPath, removeFailed);
        return why;
      };
      std::string block;
      // Existing frames are carried over byte for byte, ahead of the new one. Without a ".log.zst"
      // the size is 0 and nothing is copied.
      for (std::uint64_t at = 0; at < earlierBytes; at += block.size()) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBlock, earlierBytes - at));
        if (auto ec = earlier.ReadAt(at, want, block)) {
          return abandon(Failure::FromCode("read " + compressedPath, ec));
        }
        // An empty read would also leave the position where it is, and the loop would not end.
        if (block.size() != want) return abandon(Failure("read: the file became shorter"));
        if (auto ec = out.Append(block)) return abandon(Failure::FromCode("write", ec));
      }
      earlier.Close();
      // Reads from the first byte not yet held up to the size taken above. The checksum continues
      // from the held one, so the new trailer's checksum covers the source from its first byte.
      auto [range, error] = AppendFrame(source, held.sourceBytes, sourceBytes, held.sourceCrc,
                                        kCompressionLevel, out, stopping_);
      if (error) return abandon(error);
      // An empty Failure means none, so a stop logs no error.
      if (range.stopped) return abandon({});  // the stop: as it was
      if (auto ec = out.Append(EncodeTrailer({identity, sourceBytes, range.crc}))) {
        return abandon(Failure::FromCode("write", ec));
      }
      range.out += kTrailerBytes;
      // The order protects the bytes: contents synced, name taken, directory synced, and then the
      // ".log" removed. With the removal earlier, a power loss could leave neither file whole.
      if (auto ec = out.Sync()) return abandon(Failure::FromCode("sync", ec));
      out.Close();
      // On stable storage before the ".log" goes.
      if (auto ec = platform::RenameOver(compressingPath, compressedPath)) {
        return abandon(Failure::FromCode("rename", ec));
      }
      // Nothing to abandon here, as the compressing name is gone. The ".log" stays, and the next
      // sweep can recognise its bytes by the trailer.
      if (auto ec = platform::SyncDirectory(directory_)) return Failure::FromCode("sync", ec);
      ++report_.compressed;
      report_.bytesIn += range.in;
      report_.bytesOut += range.out;
      files.compressedBytes = earlierBytes + range.out;
    }
    // Closes it also on the path that skipped the copying. On Windows, an open handle can stand in
    // the way of a rename or removal.
    earlier.Close();
    source.Close();
    // Gone only as it was compressed: a file that gained bytes meanwhile
    // (the clock set back) keeps them for the next sweep.
    auto unchanged = [&] {
      // Runs while appends are held out. Opening by name again shows a replaced file by its
      // identity and a grown one by its size; an error counts as a change, which keeps the ".log".
      platform::DurableFile now;
      platform::FileIdentity nowIdentity;
      std::uint64_t nowBytes = 0;
      return !platform::DurableFile::OpenForReading(logPath, now) && !now.Identity(nowIdentity) &&
             !now.Size(nowBytes) && nowIdentity == identity && nowBytes == sourceBytes;
    };
    if (Failure failed = RenameAway(minute, false, unchanged)) return failed;
    files.logBytes.reset();
    return {};
  }

  const std::string& directory_;
  AppendGate& appends_;
  const std::atomic<bool>& stopping_;
  SweepReport& report_;
};

// Counts per reason appear only when both apply, as in "(2 older than 30d, 1 over FILE_MAX_BYTES)"
// for a retention text of "30d"; with one reason the total already says it.
std::string Said(const SweepReport& report, const KeepingSettings& settings) {
  std::string line = "log directory: compressed " + std::to_string(report.compressed) +
                     " minute file(s), " + std::to_string(report.bytesIn) + " bytes into " +
                     std::to_string(report.bytesOut) + "; deleted " +
                     std::to_string(report.deletedForAge + report.deletedForSize) + " file(s), " +
                     std::to_string(report.bytesDeleted) + " bytes";
  const std::string age = "older than " + settings.retentionText;
  const std::string size = "over FILE_MAX_BYTES";
  if (report.deletedForAge > 0 && report.deletedForSize > 0) {
    line += " (" + std::to_string(report.deletedForAge) + " " + age + ", " +
            std::to_string(report.deletedForSize) + " " + size + ")";
  } else if (report.deletedForAge > 0) {
    line += " (" + age + ")";
  } else if (report.deletedForSize > 0) {
    line += " (" + size + ")";
  }
  return line;
}

}  // namespace

SweepReport Keeper::Sweep(std::int64_t now) {
  SweepReport report;
  Listing listing = List(directory_);
  // A listing cut short is not acted on at all, since its sizes would be incomplete. The gauge
  // then keeps the value of the sweep before.
  if (listing.error) {
    logger::Error("log directory: cannot list ", directory_, ": ", listing.error.message());
    return report;
  }
  Sweeper sweeper(directory_, appends_, stopping_, report);
  for (const std::string& name : listing.temporary) sweeper.RemoveTemporary(name);
  // The current minute and the ends below come from the same instant, so a minute that turns
  // during the sweep cannot make them disagree.
  const auto currentName = ParseMinuteFileName(FileStem(platform::LocalTimeAt(now)) + ".log");
  for (auto& [minute, files] : listing.minutes) {
    files.current = currentName && minute == currentName->minute;
    files.end = MinuteEnd(minute, now);
  }
  // Steps to the next minute either way; a minute with no bytes left leaves the map and is not
  // seen by the later steps.
  auto erase = [&](std::map<Minute, MinuteFiles>::iterator at) {
    return at->second.Bytes() == 0 ? listing.minutes.erase(at) : std::next(at);
  };
  if (settings_.retention) {
    for (auto at = listing.minutes.begin(); at != listing.minutes.end();) {
      MinuteFiles& files = at->second;
      // Age counts from the minute's end and must exceed the retention: with 3600 seconds and an
      // end at 10000, the file stays at 13600 and goes at 13601.
      if (files.Touchable() && now - *files.end > settings_.retention->count()) {
        sweeper.Delete(files, report.deletedForAge);
        at = erase(at);
      } else {
        ++at;
      }
    }
  }
  if (settings_.maxBytes) {
    // Counts the untouchable minutes too, so the total can stay over the bound after all others
    // are deleted.
    std::uint64_t total = SizeOf(listing);
    std::vector<MinuteFiles*> oldestFirst;
    for (auto& [minute, files] : listing.minutes) {
      if (files.Touchable()) oldestFirst.push_back(&files);
    }
    std::sort(oldestFirst.begin(), oldestFirst.end(), [](const auto* a, const auto* b) {
      // Sorted by end, not by name, because local names can run out of time order when the clocks
      // go back; the minute settles ties.
      return std::pair(*a->end, a->minute) < std::pair(*b->end, b->minute);
    });
    for (MinuteFiles* files : oldestFirst) {
      // With a bound of 100 and files of 50, 40 and 30, oldest first, the total of 120 falls to 70
      // after one deletion and the loop ends.
      if (total <= *settings_.maxBytes || stopping_) break;
      const std::uint64_t before = files->Bytes();
      sweeper.Delete(*files, report.deletedForSize);
      // A failed deletion frees nothing, so the total stays and the next oldest is tried.
      total -= before - files->Bytes();
    }
  }
  if (settings_.compress) {
    for (auto& [minute, files] : listing.minutes) {
      if (stopping_) break;
      // The minute 09:42 ends at 09:43:00 and is compressed from 09:44:00 on.
      if (files.logBytes && files.Touchable() && *files.end <= now - kSettleSeconds) {
        sweeper.Compress(files);
      }
    }
  }
  report.directoryBytes = SizeOf(listing);
  compressed_.Add(report.compressed);
  bytesIn_.Add(report.bytesIn);
  bytesOut_.Add(report.bytesOut);
  deletedForAge_.Add(report.deletedForAge);
  deletedForSize_.Add(report.deletedForSize);
  directoryBytes_ = report.directoryBytes;
  if (report.DidSomething()) logger::Info(Said(report, settings_));
  return report;
}

// Takes no lock: a page made while a sweep adds its results can show some of them and not yet the
// others.
void Keeper::Describe(metrics::ExpositionPage& page) const {
  page.Counter("logcollector_files_compressed_total",
               "Minute files compressed into their .log.zst.", compressed_.Value());
  page.Counters("logcollector_file_bytes_compressed_total",
                "Bytes that the compressions of minute files read (in) and wrote (out).", "stage",
                {{"in", bytesIn_.Value()}, {"out", bytesOut_.Value()}});
  page.Counters("logcollector_files_deleted_total",
                "Minute files deleted, by reason: past FILE_RETENTION (retention) or over "
                "FILE_MAX_BYTES (size).",
                "reason",
                {{"retention", deletedForAge_.Value()}, {"size", deletedForSize_.Value()}});
  page.Gauge("logcollector_log_directory_bytes",
             "The minute files' sizes together, the current minute's included, as of the last "
             "sweep.",
             directoryBytes_.load());
}

}  // namespace logcollector::storage::files
