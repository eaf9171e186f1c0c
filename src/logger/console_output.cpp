/*
 * Turns a log entry into one coloured line on standard error: the prefix is built in a local
 * buffer, then handed over with the message and a newline as separate parts.
 */
#include "logger/console_output.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>

#include "logger/zone_offset.hpp"

namespace logcollector::logger {
namespace {

// Colour sequence followed by the level name right-aligned in six columns.
constexpr std::array<std::string_view, kLevelCount> kColouredNames = {
    "\x1b[32m DEBUG",   "\x1b[34m  INFO", "\x1b[36;1mNOTICE",      "\x1b[33;1m  WARN",
    "\x1b[31;1m ERROR", "\x1b[31m PANIC", "\x1b[31m\x1b[4m ALERT", "\x1b[31m\x1b[4m\x1b[5m FATAL",
};

constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

void FormatConsolePrefix(const LogEntry& entry, fmt::memory_buffer& out) {
  const platform::LocalTime& t = entry.timestamp;
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}", t.year,
                 t.month, t.day, t.hour, t.minute, t.second, t.nanosecond);
  FormatZoneOffset(out, t.utcOffsetSeconds);
  // The level's number picks the name, so kColouredNames must keep LogLevel's order: Warn is 3 and
  // takes the fourth entry.
  fmt::format_to(std::back_inserter(out), " {}{} ", kColouredNames[Index(entry.level)], kReset);
}

void ConsoleOutput::Write(const LogEntry& entry) {
  fmt::memory_buffer prefix;  // on the stack for every real timestamp
  FormatConsolePrefix(entry, prefix);
  // The parts only view the prefix buffer and the entry, so the message is not copied here.
  const std::string_view parts[] = {{prefix.data(), prefix.size()}, entry.message, "\n"};
  platform::WriteStderr(parts);
}

}  // namespace logcollector::logger
