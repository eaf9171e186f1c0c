#pragma once

#include <cstdint>

namespace common::logger {

// Where received chunks are kept: 1 files, 2 the database, anything else
// nowhere (they are only logged).
using LogType = std::int32_t;

inline constexpr LogType LogTypeConsole = 0;
inline constexpr LogType LogTypeFile = 1;
inline constexpr LogType LogTypeDatabase = 2;

}  // namespace common::logger
