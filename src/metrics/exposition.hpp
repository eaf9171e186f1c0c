#pragma once

// The Prometheus text exposition format, version 0.0.4: a family's HELP and
// TYPE lines, then its samples, one per line.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/meters.hpp"

namespace logcollector::metrics {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

class ExpositionPage {
 public:
  // Starts a family; its samples follow. Type is "counter", "gauge" or
  // "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);

  void Sample(std::string_view name, Labels labels, std::uint64_t value);
  void Sample(std::string_view name, Labels labels, std::int64_t value);
  void Sample(std::string_view name, Labels labels, double value);

  // A family of one sample without labels.
  template <class Value>
  void Counter(std::string_view name, std::string_view help, Value value) {
    Family(name, "counter", help);
    Sample(name, {}, value);
  }
  template <class Value>
  void Gauge(std::string_view name, std::string_view help, Value value) {
    Family(name, "gauge", help);
    Sample(name, {}, value);
  }

  // A counter family whose samples differ in one label: its value, and the
  // count.
  void Counters(std::string_view name, std::string_view help, std::string_view label,
                std::initializer_list<std::pair<std::string_view, std::uint64_t>> samples) {
    Family(name, "counter", help);
    for (const auto& [value, count] : samples) Sample(name, {{label, value}}, count);
  }

  // The _bucket, _sum and _count samples of one histogram.
  void Histogram(std::string_view name, Labels labels, const Histogram::Snapshot& histogram);

  const std::string& Text() const { return text_; }

 private:
  void Series(std::string_view name, Labels labels, std::string_view extraName = {},
              std::string_view extraValue = {});

  std::string text_;
};

}  // namespace logcollector::metrics
