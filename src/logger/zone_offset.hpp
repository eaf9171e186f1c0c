#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <iterator>

namespace logcollector::logger {

// The zone part of a timestamp: "Z" for UTC, otherwise "+hh:mm" or "-hh:mm".
inline void FormatZoneOffset(fmt::memory_buffer& out, int offsetSeconds) {
  if (offsetSeconds == 0) {
    out.push_back('Z');
    return;
  }
  const long long minutes = std::llabs(static_cast<long long>(offsetSeconds)) / 60;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+',
                 minutes / 60, minutes % 60);
}

}  // namespace logcollector::logger
