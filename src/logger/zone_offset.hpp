#pragma once

#include <fmt/format.h>

namespace logcollector::logger {

// The zone part of a timestamp: "Z" for UTC, otherwise "+hh:mm" or "-hh:mm".
void FormatZoneOffset(fmt::memory_buffer& out, int offsetSeconds);

}  // namespace logcollector::logger
