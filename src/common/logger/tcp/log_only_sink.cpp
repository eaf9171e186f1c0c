// Any other save type: the chunk's two log lines are its only trace.

#include "common/code.hpp"
#include "common/logger/tcp/chunk_sink.hpp"

namespace common::logger::tcp {
namespace {

class LogOnlySink final : public ChunkSink {
 public:
  LoggedCode Store(std::string_view /*chunk*/, const std::string& /*address*/) override {
    return ResultCodes.Success.Code;
  }
  LogType Kind() const override { return LogTypeConsole; }
};

}  // namespace

std::unique_ptr<ChunkSink> MakeLogOnlySink() { return std::make_unique<LogOnlySink>(); }

}  // namespace common::logger::tcp
