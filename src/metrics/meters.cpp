/*
 * Counts each duration in a single bucket and leaves the adding up to Read, which keeps Observe
 * down to two atomic additions.
 */
#include "metrics/meters.hpp"

#include <algorithm>

namespace logcollector::metrics {

Histogram::Histogram(std::span<const double> boundsSeconds)
    : bounds_(std::min(boundsSeconds.size(), kMaxBounds)) {
  for (std::size_t i = 0; i < bounds_; ++i) {
    boundsSeconds_[i] = boundsSeconds[i];
    boundsNanoseconds_[i] = static_cast<std::int64_t>(boundsSeconds[i] * 1e9);
  }
}

void Histogram::Observe(std::chrono::nanoseconds duration) {
  const std::int64_t nanoseconds = std::max<std::int64_t>(duration.count(), 0);
  const auto begin = boundsNanoseconds_.begin();
  // Finds the first bound not below the duration, so one equal to a bound counts under it; above
  // them all, the index is bounds_, the last bucket.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(begin, begin + static_cast<std::ptrdiff_t>(bounds_), nanoseconds) - begin);
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sumNanoseconds_.fetch_add(static_cast<std::uint64_t>(nanoseconds), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  // A view of this histogram's own array: the snapshot must not outlive the histogram.
  snapshot.boundsSeconds = std::span<const double>(boundsSeconds_.data(), bounds_);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_; ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    snapshot.cumulative[i] = total;
  }
  // Taken from the buckets just read, so it matches the last cumulative entry even while other
  // threads observe.
  snapshot.count = total;
  snapshot.sumSeconds = static_cast<double>(sumNanoseconds_.load(std::memory_order_relaxed)) / 1e9;
  return snapshot;
}

}  // namespace logcollector::metrics
