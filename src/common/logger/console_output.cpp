/*
 * Formats a log entry's time and coloured level into a fixed buffer, then writes prefix, message
 * and newline to standard error in one call, without joining them into a new string.
 */
#include "common/logger/console_output.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

namespace common::logger {
namespace {

// Colour sequence followed by the level name right-aligned in six columns.
constexpr std::array<std::string_view, kLevelCount> kColouredNames = {
    "\x1b[32m DEBUG",   "\x1b[34m  INFO", "\x1b[36;1mNOTICE",      "\x1b[33;1m  WARN",
    "\x1b[31;1m ERROR", "\x1b[31m PANIC", "\x1b[31m\x1b[4m ALERT", "\x1b[31m\x1b[4m\x1b[5m FATAL",
};

constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

// The returned view points into the caller's buffer, has no terminating null and must not outlive
// that buffer.
std::string_view FormatConsolePrefix(const LogEntry& entry,
                                     char (&buffer)[kConsolePrefixCapacity]) {
  const platform::LocalTime& t = entry.timestamp;
  char* out = fmt::format_to(buffer, "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}", t.year, t.month,
                             t.day, t.hour, t.minute, t.second, t.nanosecond);
  if (t.utcOffsetSeconds == 0) {
    *out++ = 'Z';
  } else {
    // The sign is printed separately, so the division works on the absolute value: -12600 seconds
    // gives 210 minutes, printed as "-03:30".
    int minutes = std::abs(t.utcOffsetSeconds) / 60;
    out = fmt::format_to(out, "{}{:02}:{:02}", t.utcOffsetSeconds < 0 ? '-' : '+', minutes / 60,
                         minutes % 60);
  }
  // The reset follows the level name, so the message itself is not coloured.
  out = fmt::format_to(out, " {}{} ", kColouredNames[Index(entry.level)], kReset);
  return {buffer, static_cast<std::size_t>(out - buffer)};
}

void ConsoleOutput::Write(const LogEntry& entry) {
  char buffer[kConsolePrefixCapacity];
  const std::string_view parts[] = {FormatConsolePrefix(entry, buffer), entry.message, "\n"};
  platform::WriteStderr(parts);
}

}  // namespace common::logger
