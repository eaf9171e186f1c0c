#include "storage/chunk_sink.hpp"

#include "base/code.hpp"

namespace logcollector::storage {
namespace {

// Any other save type: the chunk's two log lines are its only trace.
class LogOnlySink final : public ChunkSink {
 public:
  LoggedCode Store(std::string_view /*chunk*/, const std::string& /*address*/) override {
    return ResultCodes.Success.Code;
  }
  logger::LogType Kind() const override { return logger::LogTypeConsole; }
};

}  // namespace

std::unique_ptr<ChunkSink> MakeChunkSink(logger::LogType saveType,
                                         std::shared_ptr<database::SpooledStore> spool,
                                         std::shared_ptr<files::Keeper> keeper) {
  switch (saveType) {
    case logger::LogTypeFile:
      return MakeFileSink(std::move(keeper));
    case logger::LogTypeDatabase:
      return spool ? MakeSpooledDatabaseSink(std::move(spool)) : MakeDatabaseSink();
    default:
      return std::make_unique<LogOnlySink>();
  }
}

}  // namespace logcollector::storage
