/*
 * Builds the metrics page by appending to one string. Family writes the header lines; each Sample
 * overload lets Series write the name and labels, then adds the value and the line feed. Histogram
 * is made of the same two steps. The text keeps the order of the calls, so a family must be
 * started before its samples.
 */
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <cmath>

namespace logcollector::metrics {
namespace {

// HELP text escapes backslash and line feed; label values also the quote.
void AppendEscaped(std::string& out, std::string_view text, bool quoteToo) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quoteToo) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// fmt would write nan and inf, where the format wants NaN, +Inf and -Inf. Other values get the
// shortest text that reads back as the same double: 0.25 gives 0.25.
std::string FloatText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

}  // namespace

void ExpositionPage::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  AppendEscaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

// Leaves the line open after a space, for the caller to add the value. Name x_bucket with label
// a="b" and extra label le="0.5" gives x_bucket{a="b",le="0.5"} and that space.
void ExpositionPage::Series(std::string_view name, Labels labels, std::string_view extraName,
                            std::string_view extraValue) {
  text_ += name;
  if (labels.size() == 0 && extraName.empty()) {
    text_ += ' ';
    return;
  }
  // At least one label follows here, so the first one opens the brace that the end closes; later
  // ones get a comma.
  char separator = '{';
  auto label = [&](std::string_view key, std::string_view value) {
    text_ += separator;
    separator = ',';
    text_ += key;
    text_ += "=\"";
    AppendEscaped(text_, value, true);
    text_ += '"';
  };
  for (const auto& [key, value] : labels) label(key, value);
  if (!extraName.empty()) label(extraName, extraValue);
  text_ += "} ";
}

void ExpositionPage::Sample(std::string_view name, Labels labels, std::uint64_t value) {
  Series(name, labels);
  fmt::format_to(std::back_inserter(text_), "{}\n", value);
}

void ExpositionPage::Sample(std::string_view name, Labels labels, std::int64_t value) {
  Series(name, labels);
  fmt::format_to(std::back_inserter(text_), "{}\n", value);
}

void ExpositionPage::Sample(std::string_view name, Labels labels, double value) {
  Series(name, labels);
  text_ += FloatText(value);
  text_ += '\n';
}

void ExpositionPage::Histogram(std::string_view name, Labels labels,
                               const Histogram::Snapshot& histogram) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < histogram.boundsSeconds.size(); ++i) {
    Series(bucket, labels, "le", FloatText(histogram.boundsSeconds[i]));
    fmt::format_to(std::back_inserter(text_), "{}\n", histogram.cumulative[i]);
  }
  // The snapshot's count serves both as this bucket and as _count, so the two agree. Cumulative 2
  // and 5 with count 6 give buckets 2, 5 and 6.
  Series(bucket, labels, "le", "+Inf");
  fmt::format_to(std::back_inserter(text_), "{}\n", histogram.count);
  Sample(std::string(name) + "_sum", labels, histogram.sumSeconds);
  Sample(std::string(name) + "_count", labels, histogram.count);
}

}  // namespace logcollector::metrics
