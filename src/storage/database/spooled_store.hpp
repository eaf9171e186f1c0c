#pragma once

// Save type 2 with a spool: every chunk is on stable storage in the spool
// before its first insert is tried, and leaves it once the server has
// acknowledged it. So a chunk that the service has read reaches the
// database exactly once (its _id is fixed when it is spooled), whether the
// database is away for minutes or the service is killed.
//
// Two paths lead to the database:
//   - the live one: while the spool holds nothing back, the worker that
//     read the chunk inserts it at once, as without a spool (a connection
//     and a ping per chunk), and logs the same lines;
//   - the replay: once an insert has failed, every new chunk goes behind
//     the ones held back, and one thread (the replayer) stores them in
//     order, in batches on one kept connection, retrying with a backoff
//     from 1 s to 30 s while the database does not answer.
// A chunk the server refuses for good (the document itself, not the
// connection) goes to the quarantine file beside the spool. At the bound on
// the spool's size, stores wait for room, so that the connections are not
// read and TCP slows the senders: nothing is dropped.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/outcome.hpp"
#include "base/result.hpp"
#include "storage/database/server.hpp"
#include "storage/database/spooled.hpp"
#include "storage/spool/ledger.hpp"
#include "storage/spool/spool_log.hpp"

namespace logcollector::storage::database {

inline constexpr std::uint64_t kDefaultSpoolBytes = std::uint64_t{1} << 30;

struct SpoolSettings {
  std::string directory;
  std::uint64_t maxBytes = kDefaultSpoolBytes;
  std::uint64_t segmentBytes = spool::SpoolLog::Options{}.segmentBytes;
};

// What the metrics page shows of the spool.
struct SpoolStatus {
  std::uint64_t bytes = 0;   // its files' sizes together
  std::uint64_t chunks = 0;  // chunks in it, stored or not
  std::uint64_t replayed = 0;
  std::uint64_t quarantinedDamaged = 0;  // failed their check, or not a chunk
  std::uint64_t quarantinedRefused = 0;  // refused by the server for good
  bool full = false;                     // reading is held for room
  bool checking = false;  // earlier segments are being checked: chunks counts only the others
};

class SpooledStore {
 public:
  // Opens the spool in the directory, mends what a crash left and holds
  // back what it finds there. Fails when the directory cannot be written
  // and flushed.
  static Outcome<std::unique_ptr<SpooledStore>> Open(const SpoolSettings& settings);
  // The same with a database of the caller's (the store's simulation).
  static Outcome<std::unique_ptr<SpooledStore>> Open(const SpoolSettings& settings,
                                                     std::unique_ptr<Server> database);
  // Says what the opening found and mended, in its lines: once forwarding
  // has started, so that the syslog receiver hears them too.
  void SayWhatOpeningFound() const;

  ~SpooledStore();
  SpooledStore(const SpooledStore&) = delete;
  SpooledStore& operator=(const SpooledStore&) = delete;

  // Keeps one chunk (see above), on a worker; waits while the spool is
  // full. Returns the code the chunk's outcome was logged with: success
  // also for a chunk held back.
  LoggedCode Store(std::string_view chunk, std::string_view address);

  // Starts the replayer.
  void Start();
  // Stores waiting for room go on past the bound, and the replayer ends
  // after its batch; returns at once.
  void Stopping();
  // Waits for the replayer to end.
  void Stop();

  SpoolStatus Status() const;

  // One round of the replayer's work, for a store that was never started
  // (the simulation): checks the earlier segments if that is still to do,
  // or else gives back what is stored at the head, then stores one batch
  // of what is held back, if any. True when the check or a batch failed.
  bool ReplayOnce();

 private:
  explicit SpooledStore(SpoolSettings settings, std::unique_ptr<Server> database,
                        std::unique_ptr<spool::SpoolLog> log, const spool::Recovery& found);

  // The live path's insert of a chunk that is in the spool.
  LoggedCode InsertNow(std::uint64_t seq, const SpooledChunk& spooled, const std::string& payload);
  // Appends the record; while the disk cannot take it, holds the store as
  // at the bound and tries again, until it is written or a stop comes.
  std::error_code AppendWhileHeld(const std::string& payload,
                                  const spool::SpoolLog::Written& written);
  // Waits while the spool has no room for `bytes` more, then counts them as
  // taken until the store's append has ended.
  void WaitForRoom(std::size_t bytes);
  // A store begins or ends being held for room (at the bound, or with a
  // disk that cannot take the chunk). The first store held says that the
  // spool is full, the last one let go that it has room again: one episode
  // for the console and the gauge, however many stores it holds.
  void BeginHold(std::unique_lock<std::mutex>& lock);
  void EndHold(std::unique_lock<std::mutex>& lock);
  // The earlier segments that the opening left, checked: true once all
  // are and what they hold is counted and said; false after a failure
  // (said) or a stop.
  bool CheckEarlier();
  void SayWhatChecksFound(const spool::Recovery& found) const;
  void Replay();
  // What the replayer does after a batch: go on, look again shortly (the
  // window held only the live path's chunks), or wait out its backoff.
  enum class Pause { None, HeadBusy, Failed };
  // Stores one batch of the chunks held back at the head of the spool.
  Pause ReplayBatch();
  // Damage at the head of the spool, found while the service runs: set
  // aside into the quarantine file, and the records it held done with.
  Pause SetAsideDamage();
  // Says, once for each time the database goes away, that the replay waits.
  void Failing(std::string_view why);
  void ReleaseStoredHead();
  void Quarantine(std::string_view payload, std::string_view why, bool refused);

  const SpoolSettings settings_;
  const std::unique_ptr<Server> database_;
  const std::unique_ptr<spool::SpoolLog> log_;
  spool::Recovery found_;         // what the opening found
  spool::Recovery earlierFound_;  // what CheckEarlier found; the replayer's

  mutable std::mutex mutex_;
  std::condition_variable work_;  // the replayer's: something to release or replay, or a stop
  std::condition_variable room_;  // stores waiting for room
  // Which records the live path has and which are held back for the
  // replayer (ledger.hpp); under mutex_.
  spool::Ledger ledger_;
  bool stopping_ = false;
  int holding_ = 0;             // stores held for room now
  std::uint64_t reserved_ = 0;  // bytes that stores past the room check will append
  bool diskFailing_ = false;    // an append failed, and was said, since the last that did not
  // The episode of holding back that is going on: what has been replayed.
  std::uint64_t episodeChunks_ = 0;
  std::uint64_t episodeBytes_ = 0;

  // The replayer's client, kept from batch to batch while it works, and
  // whether its last attempt failed (and was said); the replayer's alone.
  std::unique_ptr<Server::Connection> kept_;
  bool keptFailing_ = false;

  std::atomic<std::uint64_t> replayed_{0};
  std::atomic<std::uint64_t> quarantinedDamaged_{0};
  std::atomic<std::uint64_t> quarantinedRefused_{0};
  std::thread replayer_;
};

}  // namespace logcollector::storage::database
