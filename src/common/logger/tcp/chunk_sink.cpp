#include "common/logger/tcp/chunk_sink.hpp"

namespace common::logger::tcp {

std::unique_ptr<ChunkSink> MakeChunkSink(LogType saveType) {
  switch (saveType) {
    case LogTypeFile:
      return MakeFileSink();
    case LogTypeDatabase:
      return MakeDatabaseSink();
    default:
      return MakeLogOnlySink();
  }
}

}  // namespace common::logger::tcp
