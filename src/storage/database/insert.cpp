/*
 * Splits a chunk into the fields of its document and stores a chunk without the spool. Insert
 * turns away empty input, gives the chunk a new ObjectId and leaves connecting, inserting and
 * logging to InsertLive. The batch insert beneath that comes back here, to makeFields and
 * AppendFields, to build the document.
 */
#include <memory>
#include <string>

#include "base/code.hpp"
#include "logger/logger.hpp"
#include "storage/database/mongodb.hpp"
#include "storage/database/server.hpp"
#include "util/parse.hpp"

namespace logcollector::storage::database {
namespace {

// The value goes in with its own length, so a zero byte inside it does not cut it short; -1 lets
// the driver measure the terminated key.
void AppendString(bson_t* document, const char* key, std::string_view value) {
  // Stored byte for byte: a chunk need not be valid UTF-8.
  bson_append_utf8(document, key, -1, value.data(), static_cast<int>(value.size()));
}

}  // namespace

void AppendFields(bson_t* document, const model::MongoFields& fields) {
  AppendString(document, "date", fields.Date);
  AppendString(document, "time", fields.Time);
  AppendString(document, "name", fields.Name);
  AppendString(document, "data", fields.Data);
  AppendString(document, "address", fields.Address);
}

model::MongoFields makeFields(std::string_view message, std::string_view address) {
  if (message.empty()) {
    logger::Error(ResultCodes.InvalidParameter);
    return {};
  }
  const auto pieces = util::SplitPieces(message);
  const util::LogInfo info = util::ParseLogInfo(pieces);
  // Needs the name parsed just above.
  const std::string_view data = util::ParseLogData(message, info.name);
  return {std::string(info.date), std::string(info.time), std::string(info.name), std::string(data),
          std::string(address)};
}

LoggedCode Insert(std::string_view message, std::string_view address) {
  if (message.empty() || address.empty()) {
    logger::Error(ResultCodes.InvalidParameter);
    return ResultCodes.InvalidParameter.Code;
  }
  // Stateless: one for every chunk.
  static const std::unique_ptr<Server> server = MakeConfiguredServer();
  return InsertLive(*server, NewSpooledChunk(message, address)).code;
}

}  // namespace logcollector::storage::database
