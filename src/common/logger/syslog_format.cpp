/*
 * Turns a log entry into one syslog line: the level picks a severity, which is combined with the
 * facility into the leading priority number, and the finished head is appended to the caller's
 * string before the message.
 */
#include "common/logger/syslog_format.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>

#include "common/logger/zone_offset.hpp"

namespace common::logger {

int Severity(LogLevel level) {
  // Looked up by Index(level), so the order must match that of the levels.
  static constexpr std::array<int, kLevelCount> kSeverities = {7, 6, 5, 4, 3, 1, 1, 2};
  return kSeverities[Index(level)];
}

void FormatSyslogLine(std::string& out, const SyslogHeader& header, LogLevel level,
                      const platform::LocalTime& t, std::string_view message) {
  fmt::memory_buffer head;
  // Facility 1 with severity 6 gives <14>.
  fmt::format_to(std::back_inserter(head), "<{}> {:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 header.facility * 8 + Severity(level), t.year, t.month, t.day, t.hour, t.minute,
                 t.second);
  FormatZoneOffset(head, t.utcOffsetSeconds);
  fmt::format_to(std::back_inserter(head), " {} {}[{}]: ", header.host, header.tag, header.pid);
  out.append(head.data(), head.size());
  out += message;
  if (!message.ends_with('\n')) out += '\n';
}

}  // namespace common::logger
