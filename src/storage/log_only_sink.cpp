// Any other save type: the chunk's two log lines are its only trace.

#include "base/code.hpp"
#include "storage/chunk_sink.hpp"

namespace logcollector::storage {
namespace {

class LogOnlySink final : public ChunkSink {
 public:
  LoggedCode Store(std::string_view /*chunk*/, const std::string& /*address*/) override {
    return ResultCodes.Success.Code;
  }
  logger::LogType Kind() const override { return logger::LogTypeConsole; }
};

}  // namespace

std::unique_ptr<ChunkSink> MakeLogOnlySink() { return std::make_unique<LogOnlySink>(); }

}  // namespace logcollector::storage
