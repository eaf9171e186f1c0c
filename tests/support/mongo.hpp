#pragma once

// Test support: the FerretDB server that the test script starts for the
// session, reached with the driver to read stored documents back.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct MongoServer {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string username;
  std::string password;
};

// The server named by LOGCOLLECTOR_TEST_MONGO_PORT, _USER and _PASSWORD.
// A test that needs it fails when the variables are missing.
bool TestServer(MongoServer& server);

// The credentials file text that points the service at the server.
std::string CredentialsJson(const MongoServer& server, const std::string& password);

using StoredDocument = std::vector<std::pair<std::string, std::string>>;

// A stored document's value of key; empty when it has none.
inline std::string FieldOf(const StoredDocument& document, std::string_view key) {
  for (const auto& [name, value] : document) {
    if (name == key) return value;
  }
  return {};
}

// Every document of logdb.log in insertion order; values as text, the
// ObjectId of "_id" as "ObjectId".
std::vector<StoredDocument> StoredDocuments(const MongoServer& server);
void DropLogCollection(const MongoServer& server);
// Creates logdb.log unless it exists; false when the server refuses.
bool CreateLogCollection(const MongoServer& server);

// Creates user in "admin" with password, replacing a user of that name: the
// new user has a new salt, as a re-created user on a real server has.
void RecreateUser(const MongoServer& server, const std::string& user, const std::string& password);
void DropUser(const MongoServer& server, const std::string& user);

}  // namespace testsupport
