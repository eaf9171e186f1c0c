/*
 * Appends each chunk to a log file named after the current local minute. The sink hands the chunk
 * to saveLog, which gets the path from getPath, lets util::SaveFile write it and logs what failed.
 * The path is worked out anew for every chunk, so a new minute starts a new file without any state
 * being kept.
 */
#include "common/logger/tcp/file_sink.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "common/code.hpp"
#include "common/logger/logger.hpp"
#include "common/logger/tcp/chunk_sink.hpp"
#include "common/util/util.hpp"

namespace common::logger::tcp {
namespace {

constexpr char kSeparator = std::filesystem::path::preferred_separator;

std::string LogDirectory() {
  std::string root = util::RootPath();
  // An empty root gives the relative path "log", which the system resolves against the working
  // directory.
  if (root.empty()) return "log";
  if (root.back() != kSeparator) root += kSeparator;
  root += "log";
  return root;
}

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

Outcome<std::string> getPath() {
  std::string directory = LogDirectory();
  std::error_code statusError;
  auto status = std::filesystem::status(directory, statusError);
  // Only a missing directory is created here. Any other status, a failed lookup included, goes on
  // to build the path, so such trouble is not reported by this function.
  if (status.type() == std::filesystem::file_type::not_found) {
    // Another connection may create the directory between our look and our
    // mkdir; the directory existing afterwards is all that matters.
    if (auto ec = platform::MakeDirectory(directory, 0755); ec && !IsDirectory(directory)) {
      return Outcome<std::string>::Failed(Failure::FromCode("mkdir " + directory, ec));
    }
  }
  std::string path = std::move(directory);
  path += kSeparator;
  path += getDateTime();
  path += ".log";
  return {std::move(path), {}};
}

LoggedCode saveLog(std::string_view chunk) {
  if (chunk.empty()) {
    Error(ResultCodes.InvalidParameter);
    return ResultCodes.InvalidParameter.Code;
  }
  auto [path, error] = getPath();
  if (error) {
    Error("[saveLog] :", error);
    return {};
  }
  const std::vector<Failure> failures = util::SaveFile(path, chunk);
  for (const Failure& failure : failures) Error(failure);
  // One failure is enough to return the empty code instead of success, even if part of the work
  // was done.
  return failures.empty() ? ResultCodes.Success.Code : LoggedCode{};
}

namespace {

class FileSink final : public ChunkSink {
 public:
  LoggedCode Store(std::string_view chunk, const std::string& /*address*/) override {
    return saveLog(chunk);
  }
  LogType Kind() const override { return LogTypeFile; }
};

}  // namespace

std::unique_ptr<ChunkSink> MakeFileSink() { return std::make_unique<FileSink>(); }

}  // namespace common::logger::tcp
