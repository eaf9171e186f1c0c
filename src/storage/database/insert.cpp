#include <string>

#include "base/code.hpp"
#include "logger/logger.hpp"
#include "storage/database/mongodb.hpp"
#include "util/parse.hpp"

namespace logcollector::storage::database {
namespace {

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
  const std::string_view data = util::ParseLogData(message, info.name);
  return {std::string(info.date), std::string(info.time), std::string(info.name), std::string(data),
          std::string(address)};
}

Failure InsertDocument(const Deadline& deadline, mongoc_client_t* client,
                       const model::MongoFields& fields) {
  if (deadline.RemainingMs() == 0) return Failure("deadline exceeded before the insert");
  Collection collection = getCollection(client, "log");
  Document document;
  AppendFields(document.get(), fields);
  // The driver would refuse text that is not valid UTF-8; chunks are kept
  // as received.
  Document options;
  BSON_APPEND_BOOL(options.get(), "validate", false);
  bson_error_t error;
  if (!mongoc_collection_insert_one(collection.get(), document.get(), options.get(), nullptr,
                                    &error)) {
    return Failure(std::string("insert: ") + error.message);
  }
  return {};
}

bool insertFields(const Deadline& deadline, mongoc_client_t* client,
                  const model::MongoFields& fields) {
  if (InsertDocument(deadline, client, fields)) {
    logger::Error(ResultCodes.SaveFailed);
    return false;
  }
  return true;
}

LoggedCode Insert(std::string_view message, std::string_view address) {
  if (message.empty() || address.empty()) {
    logger::Error(ResultCodes.InvalidParameter);
    return ResultCodes.InvalidParameter.Code;
  }
  auto [connection, error] = ConnectDB();
  if (error) {
    SayConnectFailed();
    return ResultCodes.DBConnectFailed.Code;
  }
  const model::MongoFields fields = makeFields(message, address);
  if (!insertFields(connection.deadline, connection.client.get(), fields)) {
    return ResultCodes.SaveFailed.Code;
  }
  logger::Info(ResultCodes.Success);
  return ResultCodes.Success.Code;
}

}  // namespace logcollector::storage::database
