#pragma once

#include <string>
#include <string_view>

namespace common::util {

// The process's working directory, or empty text when it cannot be told.
std::string RootPath();

// Appends the bytes to the file, creating it (0644) when missing. Failures
// are logged; nothing is written for an empty byte sequence.
void SaveFile(const std::string& path, std::string_view bytes);

}  // namespace common::util
