// Arbitrary timestamps, levels and messages through the console and wire
// line builders: no overflow, and the message always arrives whole.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "forwarding/syslog_format.hpp"
#include "logger/console_output.hpp"

// Cuts the input into nine ints, one level byte and a message made of whatever follows; an input
// too short for the fixed part is skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace logcollector::logger;
  using namespace logcollector::forwarding;
  int fields[9] = {};
  const std::size_t header = sizeof fields + 1;
  if (size < header) return 0;
  // Copied rather than cast, since the input need not be aligned for int.
  std::memcpy(fields, data, sizeof fields);
  const auto level = static_cast<LogLevel>(data[sizeof fields] % kLevelCount);
  const std::string_view message(reinterpret_cast<const char*>(data) + header, size - header);
  const platform::LocalTime time{fields[0], fields[1], fields[2], fields[3],
                                 fields[4], fields[5], fields[6], fields[7]};

  fmt::memory_buffer prefix;
  FormatConsolePrefix(LogEntry{message, level, time}, prefix);
  if (prefix.size() == 0 || prefix.data()[prefix.size() - 1] != ' ') __builtin_trap();

  std::string line;
  FormatSyslogLine(line, SyslogHeader{0, "host", "tag", fields[8]}, level, time, message);
  if (line.empty() || line.back() != '\n' || line.find(message) == std::string::npos)
    __builtin_trap();
  // A message's own final newline must not be doubled: "abc\n" may not give a line ending in
  // "\n\n", while "abc\n\n" may, because the message already ends so.
  if (message.ends_with('\n') && line.ends_with("\n\n") && !message.ends_with("\n\n"))
    __builtin_trap();
  return 0;
}
