/*
 * Builds the text of a forwarded line in parts, so that a sender can write head, message and line
 * end without joining them; FormatSyslogLine joins the same parts into one string.
 */
#include "forwarding/syslog_format.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>

#include "logger/zone_offset.hpp"

namespace logcollector::forwarding {

int Severity(logger::LogLevel level) {
  // Indexed by level, so the order must match Index; a level added without a value here would get
  // 0, the most urgent severity.
  static constexpr std::array<int, logger::kLevelCount> kSeverities = {7, 6, 5, 4, 3, 1, 1, 2};
  return kSeverities[Index(level)];
}

void FormatSyslogHead(fmt::memory_buffer& out, const SyslogHeader& header, logger::LogLevel level,
                      const platform::LocalTime& t) {
  // The priority packs both numbers: facility 1 with severity 3 gives 1 * 8 + 3, written <11>.
  fmt::format_to(std::back_inserter(out), "<{}> {:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 header.facility * 8 + Severity(level), t.year, t.month, t.day, t.hour, t.minute,
                 t.second);
  logger::FormatZoneOffset(out, t.utcOffsetSeconds);
  fmt::format_to(std::back_inserter(out), " {} {}[{}]: ", header.host, header.tag, header.pid);
}

std::string_view SyslogLineEnd(std::string_view message) {
  // Both views have static or no storage behind them, so the result may outlive the message.
  return message.ends_with('\n') ? std::string_view() : std::string_view("\n");
}

void FormatSyslogLine(std::string& out, const SyslogHeader& header, logger::LogLevel level,
                      const platform::LocalTime& t, std::string_view message) {
  fmt::memory_buffer head;
  FormatSyslogHead(head, header, level, t);
  out.append(head.data(), head.size());
  out += message;
  out += SyslogLineEnd(message);
}

}  // namespace logcollector::forwarding
