#pragma once

#include <string_view>

#include "common/logger/level.hpp"
#include "platform/platform.hpp"

namespace common::logger {

// What an output receives. The message is only valid during the call.
struct LogEntry {
  std::string_view message;
  LogLevel level = LogLevel::Info;
  platform::LocalTime timestamp;
};

// A destination for log entries. Write never fails towards its caller.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual void Write(const LogEntry& entry) = 0;
};

}  // namespace common::logger
