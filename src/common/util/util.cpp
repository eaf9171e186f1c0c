/*
 * Reads whole files and appends bytes to files through the platform layer, turning its results
 * into Failure texts that name the step and the path. ReadFile hands a failure back in its result,
 * while SaveFile returns nothing and logs it.
 */
#include "common/util/util.hpp"

#include <system_error>

#include "common/error.hpp"
#include "common/logger/logger.hpp"
#include "platform/platform.hpp"

namespace common::util {

std::string RootPath() { return platform::WorkingDirectory(); }

FileText ReadFile(const std::string& path) {
  FileText result;
  std::error_code ec;
  const auto outcome = platform::ReadRegularFile(path, kMaxReadBytes, result.text, ec);
  // Only a failed open leaves this false: a directory or an oversized file counts as opened, with
  // error set.
  result.opened = outcome != platform::ReadOutcome::OpenFailed;
  switch (outcome) {
    case platform::ReadOutcome::Read:
      break;
    case platform::ReadOutcome::OpenFailed:
      result.error = Failure::FromCode("open " + path, ec);
      break;
    case platform::ReadOutcome::NotRegular:
      result.error = Failure("read " + path + ": not a regular file");
      break;
    case platform::ReadOutcome::TooLarge:
      result.error =
          Failure("read " + path + ": larger than " + std::to_string(kMaxReadBytes) + " bytes");
      break;
    case platform::ReadOutcome::ReadFailed:
      result.error = Failure::FromCode("read " + path, ec);
      break;
  }
  return result;
}

void SaveFile(const std::string& path, std::string_view bytes) {
  // Returning before the open means that an empty chunk does not create a missing file either.
  if (bytes.empty()) return;
  platform::AppendFile file;
  if (auto ec = platform::AppendFile::Open(path, 0644, file)) {
    logger::Error(Failure::FromCode("open " + path, ec));
    return;
  }
  // A chunk that cannot be written in full must leave a trace in the log.
  if (auto ec = file.WriteAll(bytes)) {
    logger::Error(Failure::FromCode("write " + path, ec));
  }
  // Reached after a failed write too, so one call can log both a write and a close failure.
  if (auto ec = file.Close()) {
    logger::Error(Failure::FromCode("close " + path, ec));
  }
}

}  // namespace common::util
