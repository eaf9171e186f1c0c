/*
 * Appends a chunk to the current local minute's file in the log directory. saveLog gets the target
 * from getPath, which creates the directory if it is missing, then calls util::SaveFile. saveLog
 * returns nothing, so an empty chunk or a failed directory shows only in the log, not to the
 * caller.
 */
#include "common/logger/tcp/filesink.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "common/code.hpp"
#include "common/logger/logger.hpp"
#include "common/util/util.hpp"

namespace common::logger::tcp {
namespace {

constexpr char kSeparator = std::filesystem::path::preferred_separator;

std::string LogDirectory() {
  std::string root = util::RootPath();
  if (root.empty()) return "log";
  if (root.back() != kSeparator) root += kSeparator;
  root += "log";
  return root;
}

// The error_code overload does not throw, and a failed lookup counts as no directory.
bool IsDirectory(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

}  // namespace

std::string FileStem(const platform::LocalTime& time) {
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}", time.year, time.month, time.day, time.hour,
                     time.minute);
}

std::string getDateTime() { return FileStem(platform::Now()); }

PathResult getPath() {
  std::string directory = LogDirectory();
  std::error_code statusError;
  auto status = std::filesystem::status(directory, statusError);
  if (status.type() == std::filesystem::file_type::not_found) {
    // Another connection may create the directory between our look and our
    // mkdir; the directory existing afterwards is all that matters.
    if (auto ec = platform::MakeDirectory(directory, 0755); ec && !IsDirectory(directory)) {
      return {{}, Failure::FromCode("mkdir " + directory, ec)};
    }
  }
  // With an empty root, 09:05 on 7 March 2022 gives log, the separator, then 20220307-0905.log;
  // the zero padding makes names sort by time.
  std::string path = std::move(directory);
  path += kSeparator;
  path += getDateTime();
  path += ".log";
  return {std::move(path), {}};
}

void saveLog(std::string_view chunk) {
  if (chunk.empty()) {
    Error(ResultCodes.InvalidParameter);
    return;
  }
  PathResult target = getPath();
  if (target.error) {
    Error("[saveLog] :", target.error);
    return;
  }
  util::SaveFile(target.path, chunk);
}

}  // namespace common::logger::tcp
