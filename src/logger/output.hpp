#pragma once

#include <chrono>
#include <string_view>

#include "logger/level.hpp"
#include "platform/platform.hpp"

namespace logcollector::logger {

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
  // At the end of the process: delivers what is still pending by the
  // deadline; what is written afterwards may be dropped.
  virtual void Close(std::chrono::steady_clock::time_point /*deadline*/) {}
};

}  // namespace logcollector::logger
