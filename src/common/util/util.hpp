#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common::util {

// The process's working directory, or empty text when it cannot be told.
std::string RootPath();

// The most that the service reads of a settings or credentials file.
inline constexpr std::size_t kMaxReadBytes = 16u << 20;

struct FileText {
  std::string text;  // what could be read, also after a read error
  Failure error;     // the open or read failure
  bool opened = false;
};

// Reads a whole regular file of at most kMaxReadBytes. A path that names
// anything else (a FIFO, a device, a directory) or a larger file is a failed
// read with empty text, so outside files can neither block nor exhaust memory.
FileText ReadFile(const std::string& path);

// Appends the bytes to the file, creating it (0644) when missing. Failures
// are logged; nothing is written for an empty byte sequence.
void SaveFile(const std::string& path, std::string_view bytes);

}  // namespace common::util
