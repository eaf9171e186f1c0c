#include "common/logger/tcp/connections.hpp"

#include <asio/post.hpp>

#include "platform/platform.hpp"

namespace common::logger::tcp {

Connections::~Connections() { StopAndWait(); }

std::optional<std::uint64_t> Connections::Add(std::intptr_t handle) {
  std::lock_guard lock(mutex_);
  if (stopping_) return std::nullopt;
  handles_.insert(handle);
  ++active_;
  return nextId_++;
}

void Connections::Adopt(std::uint64_t id, std::thread& thread) {
  std::lock_guard lock(mutex_);
  threads_[id] = std::move(thread);
}

void Connections::Forget(std::intptr_t handle) {
  std::lock_guard lock(mutex_);
  handles_.erase(handle);
}

void Connections::Done(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    finished_.push_back(id);
    if (--active_ == 0) done_.notify_all();
  }
  // The join waits only for the rest of this thread's exit.
  asio::post(reaper_, [this] { JoinFinished(); });
}

void Connections::JoinFinished() {
  std::vector<std::thread> joinable;
  {
    std::lock_guard lock(mutex_);
    for (std::uint64_t id : finished_) {
      if (auto found = threads_.find(id); found != threads_.end()) {
        joinable.push_back(std::move(found->second));
        threads_.erase(found);
      }
    }
    finished_.clear();
  }
  for (auto& thread : joinable) thread.join();
}

void Connections::StopAndWait() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    // A read that waits returns at once; a chunk being stored is finished.
    for (std::intptr_t handle : handles_) platform::StopReceiving(handle);
    done_.wait(lock, [&] { return active_ == 0; });
  }
  std::unordered_map<std::uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& [id, thread] : threads) thread.join();
}

}  // namespace common::logger::tcp
