#pragma once

// The connections being served, so that a stop can end their reads and wait
// until each has finished the chunk it holds.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace common::logger::tcp {

class Connections {
 public:
  // Registers a connection by its socket handle; false once stopping, when
  // the connection is not to be served.
  bool Add(std::intptr_t handle);
  // Called before the connection's socket is closed, so that a stop never
  // touches a handle that the system may have given to another socket.
  void Forget(std::intptr_t handle);
  // Called once the connection's socket object is gone: the event loop that
  // it belongs to may end only after that.
  void Done();

  const std::atomic<bool>& stopping() const { return stopping_; }

  // Ends every connection's read and waits until every connection is done.
  void StopAndWait();

 private:
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  std::unordered_set<std::intptr_t> handles_;  // whose reads a stop ends
  std::size_t active_ = 0;                     // added and not yet done
};

}  // namespace common::logger::tcp
