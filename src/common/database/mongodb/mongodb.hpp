#pragma once

// Save type 2: every chunk becomes one document in the collection "log" of
// the database "logdb". Each chunk reads the credentials file, connects,
// pings, inserts and disconnects under one 3-second deadline.

#include <chrono>
#include <string>
#include <string_view>

#include "common/database/model/model.hpp"
#include "common/database/mongodb/driver.hpp"
#include "common/error.hpp"

namespace common::database::mongodb {

inline constexpr std::string_view kCredentialsPath = "./common/database/mongodb/mongodb_auth.json";
inline constexpr std::chrono::seconds kDeadline{3};

// A point in time that bounds the connection, the ping and the insert.
class Deadline {
 public:
  explicit Deadline(std::chrono::steady_clock::duration budget)
      : end_(std::chrono::steady_clock::now() + budget) {}
  // Milliseconds left, 0 when the deadline has passed.
  std::int32_t RemainingMs() const;

 private:
  std::chrono::steady_clock::time_point end_;
};

struct Connection {
  Client client;
  Deadline deadline{kDeadline};
  Failure error;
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

Collection getCollection(mongoc_client_t* client, const char* name);

}  // namespace common::database::mongodb
