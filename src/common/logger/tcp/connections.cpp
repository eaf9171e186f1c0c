#include "common/logger/tcp/connections.hpp"

#include "platform/platform.hpp"

namespace common::logger::tcp {

bool Connections::Add(std::intptr_t handle) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  handles_.insert(handle);
  return true;
}

void Connections::Forget(std::intptr_t handle) {
  std::lock_guard lock(mutex_);
  handles_.erase(handle);
}

std::size_t Connections::Count() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

void Connections::StopAll() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  // A read that waits returns at once with the end of the stream.
  for (std::intptr_t handle : handles_) platform::StopReceiving(handle);
}

}  // namespace common::logger::tcp
