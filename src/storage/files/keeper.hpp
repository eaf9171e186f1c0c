#pragma once

// Keeps the log directory for months: compresses the minute files whose
// minute has ended, and removes those past their age or over the
// directory's bound (FILE_COMPRESSION, FILE_RETENTION, FILE_MAX_BYTES).
// Its sweeps run on a thread of its own, never on a chunk's path: once at
// the start, then once a minute by the monotonic clock.
//
// Only the names that the service makes are touched, and only as regular
// files (links, directories and other names are left alone). The current
// minute's file, and a name ahead of the clock, are never touched. A crash
// at any moment leaves each of a minute's bytes exactly once across its
// ".log" and ".log.zst" (see compressed_file.hpp); the temporary names it
// leaves are removed by the next sweep.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "metrics/exposition.hpp"
#include "metrics/meters.hpp"

namespace logcollector::storage::files {

struct KeepingSettings {
  bool compress = false;
  std::optional<std::chrono::seconds> retention;
  std::string retentionText;  // as the setting says it, for the console line
  std::optional<std::uint64_t> maxBytes;

  bool Any() const { return compress || retention || maxBytes; }
};

// What one sweep did.
struct SweepReport {
  std::uint64_t compressed = 0;  // minute files
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t deletedForAge = 0;  // files
  std::uint64_t deletedForSize = 0;
  std::uint64_t bytesDeleted = 0;
  std::uint64_t directoryBytes = 0;  // the minute files' sizes afterwards

  bool DidSomething() const { return compressed + deletedForAge + deletedForSize > 0; }
};

// Many appends to minute files at once, or one rename of a minute file
// away alone: no append goes into a file being renamed away. A rename that
// waits holds new appends back, so that appends that always overlap (the
// system's reader-writer lock lets them in first) cannot keep it waiting.
class AppendGate {
 public:
  // Held by one append for its open, write and close.
  class Appending {
   public:
    explicit Appending(AppendGate& gate) : gate_(gate) {
      { const std::lock_guard behindARename(gate_.turn_); }
      gate_.shared_.lock_shared();
    }
    ~Appending() { gate_.shared_.unlock_shared(); }
    Appending(const Appending&) = delete;
    Appending& operator=(const Appending&) = delete;

   private:
    AppendGate& gate_;
  };
  // Held while a minute file is renamed away.
  class Renaming {
   public:
    explicit Renaming(AppendGate& gate) : turn_(gate.turn_), alone_(gate.shared_) {}

   private:
    std::lock_guard<std::mutex> turn_;  // first: no new append from here on
    std::unique_lock<std::shared_mutex> alone_;
  };

 private:
  std::mutex turn_;
  std::shared_mutex shared_;
};

class Keeper {
 public:
  Keeper(std::string directory, KeepingSettings settings);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Sweeps now and then once a minute, on a thread of its own, until Stop.
  void Start();
  // Ends the sweeps; a compression under way stops between two blocks and
  // leaves its minute file as it was.
  void Stop();

  // Taken by each append to a minute file.
  AppendGate& Appends() { return appends_; }

  // One sweep at the given Unix time, on the caller's thread: removes what
  // crashes left, deletes by age, then by size, then compresses. Says what
  // it did in one INFO line, and each file it could not handle in an ERROR
  // line.
  SweepReport Sweep(std::int64_t now);

  // The counters on the metrics page.
  void Describe(metrics::ExpositionPage& page) const;

 private:
  void Run();

  const std::string directory_;
  const KeepingSettings settings_;
  AppendGate appends_;
  std::atomic<bool> stopping_{false};
  std::mutex wake_;
  std::condition_variable woken_;
  std::thread thread_;

  metrics::Counter compressed_;
  metrics::Counter bytesIn_;
  metrics::Counter bytesOut_;
  metrics::Counter deletedForAge_;
  metrics::Counter deletedForSize_;
  std::atomic<std::uint64_t> directoryBytes_{0};
};

}  // namespace logcollector::storage::files
