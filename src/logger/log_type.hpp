#pragma once

#include <cstdint>
#include <string_view>

namespace logcollector::logger {

// Where received chunks are kept: 1 files, 2 the database, anything else
// nowhere (they are only logged).
using LogType = std::int32_t;

inline constexpr LogType LogTypeConsole = 0;
inline constexpr LogType LogTypeFile = 1;
inline constexpr LogType LogTypeDatabase = 2;

// Its name in the start line "LogType [...]".
constexpr std::string_view LogTypeName(LogType type) {
  switch (type) {
    case LogTypeFile:
      return "file";
    case LogTypeDatabase:
      return "database";
    default:
      return "console";
  }
}

}  // namespace logcollector::logger
