#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.hpp"

namespace logcollector::util {

// The process's working directory, or empty text when it cannot be told.
std::string RootPath();

// The most that the service reads of a settings or credentials file.
inline constexpr std::size_t kMaxReadBytes = 16u << 20;

// Reads a whole regular file of at most kMaxReadBytes. A path that names
// anything else (a FIFO, a device, a directory) or a larger file is a failed
// read with empty text, so outside files can neither block nor exhaust memory.
// A read that fails part-way keeps the text read before the failure.
Outcome<std::string> ReadFile(const std::string& path);

// Appends the bytes to the file, creating it (0644) when missing; nothing is
// written for an empty byte sequence. Returns what failed, for the caller to
// report: the open alone, or the write and the close, each of which may fail
// on its own (none on success).
std::vector<Failure> SaveFile(const std::string& path, std::string_view bytes);

}  // namespace logcollector::util
