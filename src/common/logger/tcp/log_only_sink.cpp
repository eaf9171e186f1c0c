// Any other save type: the chunk's two log lines are its only trace.

#include "common/logger/tcp/chunk_sink.hpp"

namespace common::logger::tcp {
namespace {

class LogOnlySink final : public ChunkSink {
 public:
  void Store(std::string_view /*chunk*/, const std::string& /*address*/) override {}
};

}  // namespace

std::unique_ptr<ChunkSink> MakeLogOnlySink() { return std::make_unique<LogOnlySink>(); }

}  // namespace common::logger::tcp
