/*
 * Hands each chunk to saveLog as received and ignores the sender's address; callers hold the sink
 * only as a ChunkSink.
 */
#include "common/logger/tcp/filesink.hpp"
#include "common/logger/tcp/sinks/chunk_sink.hpp"

namespace common::logger::tcp {
namespace {

class FileSink final : public ChunkSink {
 public:
  void Store(std::string_view chunk, const std::string& /*address*/) override { saveLog(chunk); }
};

}  // namespace

std::unique_ptr<ChunkSink> MakeFileSink() { return std::make_unique<FileSink>(); }

}  // namespace common::logger::tcp
