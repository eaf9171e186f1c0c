#pragma once

// The spool's files: records kept on stable storage in the order they were
// appended, until the one reader that replays them releases them.
//
// The records lie in segment files in one directory, named by their
// number, twenty decimal digits and ".spool" ("00000000000000000001.spool"),
// each a run of frames (frame.hpp). Appends go to the last segment; a new
// one begins once the last would pass the segment size. A segment is
// removed once every record in it is released, and the last one is cut to
// nothing once everything is. Every frame is checked after a start, those
// of the last segment by the opening and the others by CheckEarlier: a frame
// that a crash cut short at the end of the last segment is cut off (its
// append had not returned), and a region that fails its check anywhere else
// is moved to the file "quarantine" (as the payload of a frame of its own)
// while the records around it stay.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/outcome.hpp"
#include "platform/platform.hpp"

namespace logcollector::storage::spool {

// Where a record begins, or where the records end.
struct Position {
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
  auto operator<=>(const Position&) const = default;
};

struct Record {
  std::string payload;
  Position next;  // where the record after it begins
};

// What opening found, and did about it.
struct Recovery {
  std::uint64_t records = 0;         // whole records in the spool
  std::uint64_t tornTailBytes = 0;   // cut off the end of the last segment
  std::uint64_t damagedRegions = 0;  // moved to the quarantine file
  std::uint64_t damagedBytes = 0;

  // What another check found, added to this.
  Recovery& operator+=(const Recovery& other) {
    records += other.records;
    tornTailBytes += other.tornTailBytes;
    damagedRegions += other.damagedRegions;
    damagedBytes += other.damagedBytes;
    return *this;
  }
};

class SpoolLog {
 public:
  struct Options {
    std::string directory;
    std::uint64_t segmentBytes = std::uint64_t{8} << 20;
  };

  // Opens the directory's spool, checking and mending its last segment (see
  // above); a new spool is one empty segment. Fails, with what could not be
  // done, when the directory cannot be read, written or flushed. The
  // segments before the last are left to CheckEarlier, so that the time an
  // opening takes does not grow with the spool.
  static Outcome<std::unique_ptr<SpoolLog>> Open(const Options& options, Recovery& found);
  // Checks and mends the segments before the last one that Open found, one
  // after the other as Open does the last, and adds what it found to
  // `found`, until all are checked or `stopping` says so. Until
  // EarlierChecked, the reader (ReadHead, Release, SetAsideDamage) must
  // wait; appends need not. Called again, after a failure or a stop, it
  // goes on with the segment it had not finished.
  Failure CheckEarlier(Recovery& found, const std::function<bool()>& stopping);
  bool EarlierChecked() const;

  ~SpoolLog();
  SpoolLog(const SpoolLog&) = delete;
  SpoolLog& operator=(const SpoolLog&) = delete;

  // Called with where the record after it will begin, once the record is
  // written and before it is flushed, under the spool's lock: the calls come
  // in the order of the records, before the reader can see the record.
  using Written = std::function<void(Position next)>;

  // Appends a record and returns once it is on stable storage. The appends
  // of other threads made meanwhile share one flush (group commit). When
  // the record could not be written, `written` is not called; when it was
  // written but the flush failed, the error is returned all the same.
  std::error_code Append(std::string_view payload, const Written& written = {});

  // Up to `most` records from the head, in order, of those whose appends
  // have returned; together at most mostBytes of payload, but always one
  // when one is there. The head stays where it is. For the one reader.
  std::error_code ReadHead(std::size_t most, std::size_t mostBytes, std::vector<Record>& out);

  // The first `count` records from the head are done with: the head moves
  // to `next` (the last one's), and what lies before it is given back.
  std::error_code Release(Position next, std::uint64_t count);

  // Damage at the head, found while the service runs (ReadHead failed
  // with illegal_byte_sequence before any record): its bytes are kept in
  // the quarantine file, and what it held is told, so that the reader can
  // release those records (Release(to, records)) and go on behind it.
  struct SetAside {
    Position from;              // the head, where the damage begins
    Position to;                // where the first record after it begins
    std::uint64_t records = 0;  // the records that it held
    std::uint64_t bytes = 0;
    bool again = false;  // set aside by an earlier call, the head not yet past it
  };
  Outcome<SetAside> SetAsideDamage();

  // Keeps the payload in the quarantine file, on stable storage.
  std::error_code Quarantine(std::string_view payload);
  // The quarantine file's path, as the operator is told it.
  std::string QuarantinePath() const;

  // Both read without the spool's lock, so that they may be asked under
  // any other.
  std::uint64_t DiskBytes() const;  // the segment files' sizes together
  std::uint64_t Records() const;    // records not yet released

 private:
  struct Segment;
  explicit SpoolLog(Options options);
  std::error_code StartSegment(std::uint64_t number);
  // Checks every frame of the segment and mends it: a torn tail cut off
  // (the last segment's only), damage moved to the quarantine file.
  Failure CheckSegment(Segment& segment, bool last, Recovery& found);
  // Quarantine, with the spool's lock held by the caller.
  std::error_code QuarantineLocked(std::string_view payload);

  const Options options_;
  platform::DurableFile lock_;  // locked while open
  mutable std::mutex mutex_;
  std::condition_variable flushed_;
  std::deque<std::shared_ptr<Segment>> segments_;  // oldest first; the last takes appends
  std::size_t unchecked_ = 0;                      // segments before the last at the opening
  std::size_t checkedEarlier_ = 0;                 // of those, checked from the first on
  Position head_;
  std::uint64_t headIndex_ = 0;       // records of the head's segment before the head
  std::optional<SetAside> setAside_;  // the damage at the head last set aside
  Position written_;                  // the end of what was appended
  Position durable_;                  // the end of what is on stable storage
  bool flushing_ = false;
  std::atomic<std::uint64_t> records_{0};
  std::atomic<std::uint64_t> diskBytes_{0};
};

}  // namespace logcollector::storage::spool
