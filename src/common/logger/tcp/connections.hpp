#pragma once

// The connections being served, by socket handle: a stop ends every read
// that waits, so that each connection finishes the chunk it holds and ends.
// A connection through a load balancer is drained instead: its sending side
// is shut, which the balancer passes on to the client, and it is read until
// the balancer ends it, so that nothing the client sent before it learnt of
// the stop is lost.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace common::logger::tcp {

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
  // Ends the read of every registered connection, and shuts the sending
  // side of those to be drained; none is added afterwards.
  void StopAll();
  // After StopAll: waits until every connection has ended, at most the
  // bound, then ends the reads of those still draining.
  void EndDrains(std::chrono::milliseconds bound);

  bool stopping() const { return stopping_.load(); }

  // How many are being served now.
  std::size_t Count() const;

 private:
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable emptied_;
  std::unordered_map<std::intptr_t, bool> handles_;  // handle → to be drained
};

}  // namespace common::logger::tcp
