#pragma once

// The connections being served, by socket handle. A stop ends every read
// that waits, and each connection then reads and stores what its socket
// already holds (what the system has acknowledged to the client) before it
// ends, until the stop's deadline. A connection through a load balancer is
// drained instead: its sending side is shut, which the balancer passes on
// to the client, and it is read until the balancer ends it, so that nothing
// the client sent before it learnt of the stop is lost. At the deadline,
// every connection still open is ended.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace logcollector::intake {

class Connections {
 public:
  // Registers a connection; false once stopping, when it is not to be served.
  bool Add(std::intptr_t handle);
  // Called before the connection's socket is closed, so that a stop never
  // touches a handle that the system may have given to another socket.
  void Forget(std::intptr_t handle);
  // Marks a connection to be drained by a stop; false once stopping, when
  // its read has already been ended.
  bool MarkDraining(std::intptr_t handle);
  // Ends the wait of every registered connection, leaving what its socket
  // holds to be read, and shuts the sending side of those to be drained;
  // none is added afterwards. The deadline bounds all of it.
  void StopAll(std::chrono::steady_clock::time_point deadline);
  // After StopAll: waits until every connection has ended, at most until the
  // deadline, then ends the reads and writes of those still open.
  void EndAll(std::chrono::steady_clock::time_point deadline);
  // Whether the deadline of a stop has passed: a connection ends now.
  bool PastDeadline() const;

  bool stopping() const { return stopping_.load(); }

  // How many are being served now.
  std::size_t Count() const;

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<std::chrono::steady_clock::rep> deadline_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  mutable std::mutex mutex_;
  std::condition_variable emptied_;
  std::unordered_map<std::intptr_t, bool> handles_;  // handle → to be drained
};

}  // namespace logcollector::intake
