/*
 * Numbers the log levels from 0 without gaps, so that a level can index a table of kLevelCount
 * entries.
 */
#pragma once

#include <array>
#include <cstdint>

namespace logcollector::logger {

enum class LogLevel : std::uint8_t {
  Debug = 0,
  Info = 1,
  Notice = 2,
  Warn = 3,
  Error = 4,
  Panic = 5,
  Alert = 6,
  Fatal = 7,
};

// Must grow with the enum: Fatal, the last level, is 7, hence 8.
inline constexpr std::size_t kLevelCount = 8;

inline constexpr std::array<LogLevel, kLevelCount> kAllLevels = {
    LogLevel::Debug, LogLevel::Info,  LogLevel::Notice, LogLevel::Warn,
    LogLevel::Error, LogLevel::Panic, LogLevel::Alert,  LogLevel::Fatal,
};

constexpr std::size_t Index(LogLevel level) { return static_cast<std::size_t>(level); }

}  // namespace logcollector::logger
