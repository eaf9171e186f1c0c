#pragma once

// Save type 1: every chunk is appended, unchanged, to the file of the
// current local minute, "log/YYYYMMDD-HHMM.log" under the working directory.
// The whole of file storage is here; util::SaveFile is the plain append.

#include <string>
#include <string_view>

#include "base/outcome.hpp"
#include "base/result.hpp"
#include "platform/platform.hpp"
#include "storage/files/minute_file.hpp"

namespace logcollector::storage {

// Stores one chunk; every failure is logged, and the code it was logged
// with returned.
LoggedCode saveLog(std::string_view chunk);

// Makes sure the log directory exists and names the current minute's file.
Outcome<std::string> getPath();

// The file stem of the current local minute, such as "20221017-0942".
std::string getDateTime();

using files::FileStem;

}  // namespace logcollector::storage
