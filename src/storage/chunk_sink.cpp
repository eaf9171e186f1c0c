#include "storage/chunk_sink.hpp"

namespace logcollector::storage {

std::unique_ptr<ChunkSink> MakeChunkSink(logger::LogType saveType,
                                         std::shared_ptr<database::SpooledStore> spool,
                                         std::shared_ptr<files::Keeper> keeper) {
  switch (saveType) {
    case logger::LogTypeFile:
      return MakeFileSink(std::move(keeper));
    case logger::LogTypeDatabase:
      return spool ? MakeSpooledDatabaseSink(std::move(spool)) : MakeDatabaseSink();
    default:
      return MakeLogOnlySink();
  }
}

}  // namespace logcollector::storage
