#pragma once

// Counters, gauges and histograms that threads update without a lock: each
// update is one relaxed atomic operation, so that counting never shows in
// the chunk path. Readers (the metrics page) see every update sooner or
// later, and never a torn value.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace logcollector::metrics {

class Counter {
 public:
  void Add(std::uint64_t amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void Add(std::int64_t amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
  void Subtract(std::int64_t amount = 1) { value_.fetch_sub(amount, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Durations in buckets with fixed upper bounds; the last bucket takes what
// is above them all.
class Histogram {
 public:
  static constexpr std::size_t kMaxBounds = 16;

  // Upper bounds in seconds, ascending; at most kMaxBounds of them.
  explicit Histogram(std::span<const double> boundsSeconds);

  void Observe(std::chrono::nanoseconds duration);

  struct Snapshot {
    std::span<const double> boundsSeconds;
    // Cumulative: observations at or below each bound, then all of them.
    std::array<std::uint64_t, kMaxBounds + 1> cumulative{};
    std::uint64_t count = 0;
    double sumSeconds = 0;
  };
  Snapshot Read() const;

 private:
  std::array<double, kMaxBounds> boundsSeconds_{};
  std::array<std::int64_t, kMaxBounds> boundsNanoseconds_{};
  std::size_t bounds_ = 0;
  std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> buckets_{};
  std::atomic<std::uint64_t> sumNanoseconds_{0};
};

}  // namespace logcollector::metrics
