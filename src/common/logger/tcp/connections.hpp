#pragma once

// The connections being served, each on a thread of its own: a stop ends
// their reads and waits until each has finished the chunk it holds, and
// every thread is joined, so that no thread is still ending when the
// process exits.

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace common::logger::tcp {

class Connections {
 public:
  // Finished threads are joined by a job posted to this executor, which
  // runs on the thread that calls Adopt.
  explicit Connections(asio::any_io_executor reaper) : reaper_(std::move(reaper)) {}
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections();

  // Registers a connection by its socket handle and returns its id; nothing
  // once stopping, when the connection is not to be served.
  std::optional<std::uint64_t> Add(std::intptr_t handle);
  // Takes over the thread that serves connection id; the thread is left
  // where it was when this fails (out of memory).
  void Adopt(std::uint64_t id, std::thread& thread);
  // Called before the connection's socket is closed, so that a stop never
  // touches a handle that the system may have given to another socket.
  void Forget(std::intptr_t handle);
  // Called last by the connection's thread, once its socket object is gone
  // (the event loop it belongs to may end right after), or for a connection
  // whose thread could not start.
  void Done(std::uint64_t id);

  const std::atomic<bool>& stopping() const { return stopping_; }

  // Ends every connection's read, waits until every connection is done, and
  // joins every thread.
  void StopAndWait();

 private:
  void JoinFinished();

  asio::any_io_executor reaper_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  std::uint64_t nextId_ = 0;
  std::unordered_set<std::intptr_t> handles_;  // whose reads a stop ends
  std::size_t active_ = 0;                     // added and not yet done
  std::unordered_map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;  // done, not yet joined
};

}  // namespace common::logger::tcp
