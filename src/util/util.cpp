/*
 * Wraps the platform layer's file calls and turns their outcomes into Failure values that name the
 * step and the path, leaving any logging to the caller.
 */
#include "util/util.hpp"

#include <system_error>

#include "platform/platform.hpp"

namespace logcollector::util {

std::string RootPath() { return platform::WorkingDirectory(); }

Outcome<std::string> ReadFile(const std::string& path) {
  Outcome<std::string> result;
  std::error_code ec;
  // Fills result.value directly and no case below clears it, which is how text read before a
  // failure reaches the caller.
  switch (platform::ReadRegularFile(path, kMaxReadBytes, result.value, ec)) {
    case platform::ReadOutcome::Read:
      break;
    case platform::ReadOutcome::OpenFailed:
      result.error = Failure::FromCode("open " + path, ec);
      break;
    // This refusal and TooLarge are described in words alone; ec goes only into the open and read
    // failures.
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

std::vector<Failure> SaveFile(const std::string& path, std::string_view bytes) {
  std::vector<Failure> failures;
  // Returns before the open, so empty input does not even create a missing file.
  if (bytes.empty()) return failures;
  platform::AppendFile file;
  if (auto ec = platform::AppendFile::Open(path, 0644, file)) {
    failures.push_back(Failure::FromCode("open " + path, ec));
    return failures;
  }
  // A chunk that cannot be written in full must leave a trace in the log.
  if (auto ec = file.WriteAll(bytes)) failures.push_back(Failure::FromCode("write " + path, ec));
  // Runs after a failed write too, so the list can hold two entries, the write's first.
  if (auto ec = file.Close()) failures.push_back(Failure::FromCode("close " + path, ec));
  return failures;
}

}  // namespace logcollector::util
