#pragma once

// Save type 2: every chunk becomes one document in the collection "log" of
// the database "logdb". Each chunk reads the credentials file, connects,
// pings, inserts and disconnects under one 3-second deadline.

#include <chrono>
#include <memory>
#include <string_view>

#include "base/model.hpp"
#include "base/outcome.hpp"
#include "base/result.hpp"
#include "storage/database/bounded_streams.hpp"
#include "storage/database/deadline.hpp"
#include "storage/database/driver.hpp"

namespace logcollector::storage::database {

inline constexpr std::string_view kCredentialsPath = "./common/database/mongodb/mongodb_auth.json";
inline constexpr std::chrono::seconds kDeadline{3};

// One chunk's client, connected and pinged, and the deadline it shares.
struct DatabaseClient {
  Deadline deadline{kDeadline};
  std::unique_ptr<BoundedStreams> streams;  // outlives the client
  Client client;
};

// On failure the error is the driver's own text, which never holds the
// password; the client, if one was created, is released with the value.
using Connection = Outcome<DatabaseClient>;

// Stores one chunk with its peer address; every outcome is logged, and the
// code it was logged with is returned.
LoggedCode Insert(std::string_view message, std::string_view address);

Connection ConnectDB();

// Logs that a chunk's connection failed (ERROR, DBConnectFailed). The first
// failure since the start, or since a connection that reached the database,
// concerns the service as a whole: it goes to the event log too.
void SayConnectFailed();

// The credentials from the credentials file; fields it does not supply as
// JSON strings stay empty.
model::MongoDBAuthrization getAuth();

// Decodes the credentials file's JSON text; keys match regardless of case.
model::MongoDBAuthrization DecodeAuth(std::string_view json);

model::MongoFields makeFields(std::string_view message, std::string_view address);

// Appends the record's fields to a document, as every insert stores them.
void AppendFields(bson_t* document, const model::MongoFields& fields);

Collection getCollection(mongoc_client_t* client, const char* name);

}  // namespace logcollector::storage::database
