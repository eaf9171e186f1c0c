#pragma once

#include <fmt/format.h>

#include "logger/output.hpp"

namespace logcollector::logger {

// Everything of a console line that comes before the message: timestamp,
// coloured right-aligned level name and the reset sequence, then a space.
void FormatConsolePrefix(const LogEntry& entry, fmt::memory_buffer& out);

// Writes each entry to standard error as one coloured line.
class ConsoleOutput final : public LogOutput {
 public:
  void Write(const LogEntry& entry) override;
};

}  // namespace logcollector::logger
