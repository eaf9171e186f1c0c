#pragma once

// The wire form of a forwarded log entry:
//   "<PRI> YYYY-MM-DDThh:mm:ss+hh:mm host tag[pid]: message\n"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "logger/level.hpp"
#include "platform/platform.hpp"

namespace logcollector::forwarding {

// Syslog severity of a level (RFC 5424).
int Severity(logger::LogLevel level);

struct SyslogHeader {
  int facility = 0;
  std::string host;
  std::string tag;
  int pid = 0;
};

// Everything of a wire line before the message.
void FormatSyslogHead(fmt::memory_buffer& out, const SyslogHeader& header, logger::LogLevel level,
                      const platform::LocalTime& time);

// What follows the message: a line feed unless the message ends with one.
std::string_view SyslogLineEnd(std::string_view message);

// The whole wire line for a message, ending in exactly one line feed.
void FormatSyslogLine(std::string& out, const SyslogHeader& header, logger::LogLevel level,
                      const platform::LocalTime& time, std::string_view message);

}  // namespace logcollector::forwarding
