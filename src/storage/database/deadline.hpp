#pragma once

#include <chrono>
#include <cstdint>

namespace logcollector::storage::database {

// A point in time that bounds every step of storing one chunk.
class Deadline {
 public:
  explicit Deadline(std::chrono::steady_clock::duration budget)
      : end_(std::chrono::steady_clock::now() + budget) {}
  // Milliseconds left, 0 when the deadline has passed.
  std::int32_t RemainingMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<std::int32_t>(left.count()) : 0;
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

}  // namespace logcollector::storage::database
