#pragma once

// The wire form of a forwarded log entry:
//   "<PRI> YYYY-MM-DDThh:mm:ss+hh:mm host tag[pid]: message\n"

#include <string>
#include <string_view>

#include "common/logger/level.hpp"
#include "platform/platform.hpp"

namespace common::logger {

// Syslog severity of a level (RFC 5424).
int Severity(LogLevel level);

struct SyslogHeader {
  int facility = 0;
  std::string host;
  std::string tag;
  int pid = 0;
};

// The whole wire line for a message, ending in exactly one line feed.
void FormatSyslogLine(std::string& out, const SyslogHeader& header, LogLevel level,
                      const platform::LocalTime& time, std::string_view message);

}  // namespace common::logger
