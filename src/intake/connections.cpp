#include "intake/connections.hpp"

#include "platform/platform.hpp"

namespace logcollector::intake {

bool Connections::Add(std::intptr_t handle) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  handles_.emplace(handle, false);
  return true;
}

void Connections::Forget(std::intptr_t handle) {
  std::lock_guard lock(mutex_);
  handles_.erase(handle);
  if (stopping_ && handles_.empty()) emptied_.notify_all();
}

bool Connections::MarkDraining(std::intptr_t handle) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  if (auto found = handles_.find(handle); found != handles_.end()) found->second = true;
  return true;
}

std::size_t Connections::Count() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

void Connections::StopAll(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  deadline_ = deadline.time_since_epoch().count();
  stopping_ = true;
  for (const auto& [handle, drained] : handles_) {
    if (drained) {
      platform::StopSending(handle);
    } else {
      platform::WakeReader(handle);
    }
  }
  if (handles_.empty()) emptied_.notify_all();
}

void Connections::EndAll(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (emptied_.wait_until(lock, deadline, [&] { return stopping_ && handles_.empty(); })) return;
  // Whatever each waits for, reading or writing, returns at once.
  for (const auto& [handle, drained] : handles_) {
    platform::StopReceiving(handle);
    platform::StopSending(handle);
  }
}

bool Connections::PastDeadline() const {
  return stopping_ && std::chrono::steady_clock::now().time_since_epoch().count() >= deadline_;
}

}  // namespace logcollector::intake
