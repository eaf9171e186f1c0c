#pragma once

#include <string_view>

#include "common/logger/output.hpp"

namespace common::logger {

// Everything of a console line that comes before the message: timestamp,
// coloured right-aligned level name and the reset sequence, then a space.
// Fits in kConsolePrefixCapacity bytes.
inline constexpr std::size_t kConsolePrefixCapacity = 80;
std::string_view FormatConsolePrefix(const LogEntry& entry, char (&buffer)[kConsolePrefixCapacity]);

// Writes each entry to standard error as one coloured line.
class ConsoleOutput final : public LogOutput {
 public:
  void Write(const LogEntry& entry) override;
};

}  // namespace common::logger
