/*
 * Maps the save type to its chunk sink. The keeper reaches only the file sink and the spool only
 * the database one, where a null spool selects direct inserts.
 */
#include "common/logger/tcp/chunk_sink.hpp"

namespace common::logger::tcp {

std::unique_ptr<ChunkSink> MakeChunkSink(LogType saveType,
                                         std::shared_ptr<database::mongodb::SpooledStore> spool,
                                         std::shared_ptr<files::Keeper> keeper) {
  switch (saveType) {
    case LogTypeFile:
      return MakeFileSink(std::move(keeper));
    case LogTypeDatabase:
      return spool ? MakeSpooledDatabaseSink(std::move(spool)) : MakeDatabaseSink();
    default:
      return MakeLogOnlySink();
  }
}

}  // namespace common::logger::tcp
