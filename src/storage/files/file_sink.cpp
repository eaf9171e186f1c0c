#include "storage/files/file_sink.hpp"

#include <filesystem>
#include <system_error>

#include "base/code.hpp"
#include "logger/logger.hpp"
#include "storage/chunk_sink.hpp"
#include "storage/files/keeper.hpp"
#include "util/util.hpp"

namespace logcollector::storage {
namespace {

constexpr char kSeparator = std::filesystem::path::preferred_separator;

bool IsDirectory(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

}  // namespace

std::string getDateTime() { return FileStem(platform::Now()); }

Outcome<std::string> getPath() {
  std::string directory = files::LogDirectory();
  std::error_code statusError;
  auto status = std::filesystem::status(directory, statusError);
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
  path += files::kLogSuffix;
  return {std::move(path), {}};
}

LoggedCode saveLog(std::string_view chunk) {
  if (chunk.empty()) {
    logger::Error(ResultCodes.InvalidParameter);
    return ResultCodes.InvalidParameter.Code;
  }
  auto [path, error] = getPath();
  if (error) {
    logger::Error("[saveLog] :", error);
    return {};
  }
  const std::vector<Failure> failures = util::SaveFile(path, chunk);
  for (const Failure& failure : failures) logger::Error(failure);
  return failures.empty() ? ResultCodes.Success.Code : LoggedCode{};
}

namespace {

class FileSink final : public ChunkSink {
 public:
  LoggedCode Store(std::string_view chunk, const std::string& /*address*/) override {
    return saveLog(chunk);
  }
  logger::LogType Kind() const override { return logger::LogTypeFile; }
};

// The same, with the directory kept by a keeper: its sweeps start with the
// receiver and end with it.
class KeptFileSink final : public ChunkSink {
 public:
  explicit KeptFileSink(std::shared_ptr<files::Keeper> keeper) : keeper_(std::move(keeper)) {}

  LoggedCode Store(std::string_view chunk, const std::string& /*address*/) override {
    // Many appends at once; only the rename of a minute file away waits
    // for them.
    const files::AppendGate::Appending appending(keeper_->Appends());
    return saveLog(chunk);
  }
  logger::LogType Kind() const override { return logger::LogTypeFile; }
  void Start() override { keeper_->Start(); }
  void Stop() override { keeper_->Stop(); }
  void Describe(metrics::ExpositionPage& page) const override { keeper_->Describe(page); }

 private:
  const std::shared_ptr<files::Keeper> keeper_;
};

}  // namespace

std::unique_ptr<ChunkSink> MakeFileSink(std::shared_ptr<files::Keeper> keeper) {
  if (keeper) return std::make_unique<KeptFileSink>(std::move(keeper));
  return std::make_unique<FileSink>();
}

}  // namespace logcollector::storage
