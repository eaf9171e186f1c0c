#include "common/logger/tcp/connections.hpp"

#include "platform/platform.hpp"

namespace common::logger::tcp {

bool Connections::Add(std::intptr_t handle) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  handles_.insert(handle);
  ++active_;
  return true;
}

void Connections::Forget(std::intptr_t handle) {
  std::lock_guard lock(mutex_);
  handles_.erase(handle);
}

void Connections::Done() {
  std::lock_guard lock(mutex_);
  if (--active_ == 0) done_.notify_all();
}

void Connections::StopAndWait() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  // A read that waits returns at once; a chunk being stored is finished.
  for (std::intptr_t handle : handles_) platform::StopReceiving(handle);
  done_.wait(lock, [&] { return active_ == 0; });
}

}  // namespace common::logger::tcp
