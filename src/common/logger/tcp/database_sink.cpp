// Save type 2: every chunk becomes one document in the database. The
// storing itself is database::mongodb::Insert (common/database), which takes
// the chunk apart with util::ParseLogInfo and util::ParseLogData.

#include "common/database/mongodb/mongodb.hpp"
#include "common/logger/tcp/chunk_sink.hpp"

namespace common::logger::tcp {
namespace {

// Holds no state: each Store is one direct insert, whose code goes straight back to the caller,
// and nothing is kept here for a later try.
class DatabaseSink final : public ChunkSink {
 public:
  LoggedCode Store(std::string_view chunk, const std::string& address) override {
    return database::mongodb::Insert(chunk, address);
  }
  std::string_view Kind() const override { return "database"; }
};

}  // namespace

std::unique_ptr<ChunkSink> MakeDatabaseSink() { return std::make_unique<DatabaseSink>(); }

}  // namespace common::logger::tcp
