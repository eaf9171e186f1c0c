#pragma once

// Save type 2: every chunk becomes one document in the collection "log" of
// the database "logdb". Each chunk reads the credentials file, connects,
// pings, inserts and disconnects under one 3-second deadline.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/database/model/model.hpp"
#include "common/database/mongodb/bounded_streams.hpp"
#include "common/database/mongodb/deadline.hpp"
#include "common/database/mongodb/driver.hpp"
#include "common/error.hpp"

namespace common::database::mongodb {

inline constexpr std::string_view kCredentialsPath = "./common/database/mongodb/mongodb_auth.json";
inline constexpr std::chrono::seconds kDeadline{3};

struct Connection {
  Deadline deadline{kDeadline};
  std::unique_ptr<BoundedStreams> streams;  // outlives the client
  Client client;
  Failure error;  // the driver's own text; it never holds the password
};

// Stores one chunk with its peer address; every outcome is logged.
void Insert(std::string_view message, std::string_view address);

Connection ConnectDB();

// The credentials from the credentials file; fields it does not supply as
// JSON strings stay empty.
model::MongoDBAuthrization getAuth();

// Decodes the credentials file's JSON text; keys match regardless of case.
model::MongoDBAuthrization DecodeAuth(std::string_view json);

model::MongoFields makeFields(std::string_view message, std::string_view address);

bool insertFields(const Deadline& deadline, mongoc_client_t* client,
                  const model::MongoFields& fields);

// Inserts the record as one document; the driver's error text on failure.
Failure InsertDocument(const Deadline& deadline, mongoc_client_t* client,
                       const model::MongoFields& fields);

Collection getCollection(mongoc_client_t* client, const char* name);

}  // namespace common::database::mongodb
