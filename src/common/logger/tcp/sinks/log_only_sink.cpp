/*
 * Store drops both the chunk and the address, so with this sink nothing is kept of what arrives.
 */
#include "common/logger/tcp/sinks/chunk_sink.hpp"

namespace common::logger::tcp {
namespace {

class LogOnlySink final : public ChunkSink {
 public:
  void Store(std::string_view /*chunk*/, const std::string& /*address*/) override {}
};

}  // namespace

std::unique_ptr<ChunkSink> MakeLogOnlySink() { return std::make_unique<LogOnlySink>(); }

}  // namespace common::logger::tcp
