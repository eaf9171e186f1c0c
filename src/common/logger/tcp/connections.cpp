/*
 * Keeps the handles of live connections under one mutex, so that a stop can end their reads or
 * drain them. StopAll sets the flag that closes registration, Forget empties the map as
 * connections end, and EndDrains waits for that.
 */
#include "common/logger/tcp/connections.hpp"

#include "platform/platform.hpp"

namespace common::logger::tcp {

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
  // An unknown handle is ignored and still yields true.
  if (auto found = handles_.find(handle); found != handles_.end()) found->second = true;
  return true;
}

std::size_t Connections::Count() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

void Connections::StopAll() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (const auto& [handle, drained] : handles_) {
    if (drained) {
      platform::StopSending(handle);
    } else {
      // A read that waits returns at once with the end of the stream.
      platform::StopReceiving(handle);
    }
  }
  // With nothing registered, no later Forget would wake the waiter.
  if (handles_.empty()) emptied_.notify_all();
}

void Connections::EndDrains(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // The predicate also needs stopping_, so an empty map before StopAll does not end the wait.
  if (emptied_.wait_for(lock, bound, [&] { return stopping_ && handles_.empty(); })) return;
  for (const auto& [handle, drained] : handles_) {
    if (drained) platform::StopReceiving(handle);
  }
}

}  // namespace common::logger::tcp
