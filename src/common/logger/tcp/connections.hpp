#pragma once

// The connections being served, by socket handle: a stop ends every read
// that waits, so that each connection finishes the chunk it holds and ends.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace common::logger::tcp {

class Connections {
 public:
  // Registers a connection; false once stopping, when it is not to be served.
  bool Add(std::intptr_t handle);
  // Called before the connection's socket is closed, so that a stop never
  // touches a handle that the system may have given to another socket.
  void Forget(std::intptr_t handle);
  // Ends the read of every registered connection; none is added afterwards.
  void StopAll();

  bool stopping() const { return stopping_.load(); }

  // How many are being served now.
  std::size_t Count() const;

 private:
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::unordered_set<std::intptr_t> handles_;
};

}  // namespace common::logger::tcp
