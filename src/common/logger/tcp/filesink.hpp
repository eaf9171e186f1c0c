#pragma once

// Save type 1: every chunk is appended, unchanged, to the file of the
// current local minute, "log/YYYYMMDD-HHMM.log" under the working directory.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/platform.hpp"

namespace common::logger::tcp {

void saveLog(std::string_view chunk);

struct PathResult {
  std::string path;
  Failure error;
};

// Makes sure the log directory exists and names the current minute's file.
PathResult getPath();

// The file stem of the current local minute, such as "20221017-0942".
std::string getDateTime();

std::string FileStem(const platform::LocalTime& time);

}  // namespace common::logger::tcp
