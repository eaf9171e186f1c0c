#include "common/logger/tcp/connections.hpp"

#include "platform/platform.hpp"

namespace common::logger::tcp {

bool Connections::Add(std::intptr_t handle) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  handles_.insert(handle);
  return true;
}

void Connections::Remove(std::intptr_t handle) {
  std::lock_guard lock(mutex_);
  handles_.erase(handle);
  if (handles_.empty()) done_.notify_all();
}

void Connections::StopAndWait() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  // A read that waits returns at once; a chunk being stored is finished.
  for (std::intptr_t handle : handles_) platform::StopReceiving(handle);
  done_.wait(lock, [&] { return handles_.empty(); });
}

}  // namespace common::logger::tcp
