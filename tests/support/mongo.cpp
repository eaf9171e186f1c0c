/*
 * Gives tests direct access to the database through the MongoDB C driver, to prepare it and to
 * read back what was stored. Each operation opens a client of its own through Connect and drops it
 * on return, so no connection is shared between calls. TestServer fills in the MongoServer that
 * the other functions take, and user management goes through AdminCommand.
 */
#include "mongo.hpp"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace testsupport {
namespace {

struct ClientDeleter {
  void operator()(mongoc_client_t* client) const { mongoc_client_destroy(client); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};

std::unique_ptr<mongoc_client_t, ClientDeleter> Connect(const MongoServer& server) {
  static std::once_flag once;
  // The driver must be initialised once before its other calls; the null handler silences its own
  // log output.
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(nullptr, nullptr);
  });
  // The name and password enter the URI as they are, so they must not contain characters that a
  // URI reserves, such as "@" or "/". authSource is the database where RecreateUser puts its
  // users.
  std::string uri = "mongodb://" + server.username + ":" + server.password + "@" + server.host +
                    ":" + std::to_string(server.port) + "/?authSource=admin";
  // Creating the client does not connect yet: an unreachable server or a wrong password shows only
  // at the first operation.
  return std::unique_ptr<mongoc_client_t, ClientDeleter>(mongoc_client_new(uri.c_str()));
}

std::unique_ptr<mongoc_collection_t, CollectionDeleter> LogCollection(mongoc_client_t* client) {
  return std::unique_ptr<mongoc_collection_t, CollectionDeleter>(
      mongoc_client_get_collection(client, "logdb", "log"));
}

}  // namespace

bool TestServer(MongoServer& server) {
  const char* port = std::getenv("LOGCOLLECTOR_TEST_MONGO_PORT");
  const char* user = std::getenv("LOGCOLLECTOR_TEST_MONGO_USER");
  const char* password = std::getenv("LOGCOLLECTOR_TEST_MONGO_PASSWORD");
  // All three are required; when one is missing, server is left unchanged.
  if (port == nullptr || user == nullptr || password == nullptr) {
    ADD_FAILURE()
        << "no test database: run the tests through scripts/test.sh, which starts FerretDB";
    return false;
  }
  server.port = std::atoi(port);
  server.username = user;
  server.password = password;
  return true;
}

std::string CredentialsJson(const MongoServer& server, const std::string& password) {
  // The password is a parameter apart from server.password, so a test can write one that differs.
  // The port becomes a string with a leading colon: 27017 is written as ":27017".
  return "{\"username\": \"" + server.username + "\", \"password\": \"" + password +
         "\", \"hostname\": \"" + server.host + "\", \"port\": \":" + std::to_string(server.port) +
         "\"}";
}

std::vector<StoredDocument> StoredDocuments(const MongoServer& server) {
  std::vector<StoredDocument> documents;
  auto client = Connect(server);
  // Declared after client and so destroyed before it, as the driver requires of a collection
  // handle.
  auto collection = LogCollection(client.get());
  bson_t filter = BSON_INITIALIZER;
  bson_t options = BSON_INITIALIZER;
  bson_t sort = BSON_INITIALIZER;
  // ObjectIds begin with their creation time, so ascending _id follows insertion. The options end
  // up as {"sort": {"_id": 1}}.
  BSON_APPEND_INT32(&sort, "_id", 1);
  BSON_APPEND_DOCUMENT(&options, "sort", &sort);
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(collection.get(), &filter, &options, nullptr);
  const bson_t* document = nullptr;
  // The cursor owns the document and may reuse it at the next step, so names and values are copied
  // into strings here.
  while (mongoc_cursor_next(cursor, &document)) {
    StoredDocument stored;
    bson_iter_t member;
    bson_iter_init(&member, document);
    while (bson_iter_next(&member)) {
      // Other types keep this marker, so a field stored with the wrong type shows up in a
      // comparison instead of vanishing.
      std::string value = "non-string";
      if (BSON_ITER_HOLDS_UTF8(&member)) {
        std::uint32_t length = 0;
        const char* text = bson_iter_utf8(&member, &length);
        // Assigning by length keeps any NUL bytes inside the text.
        value.assign(text, length);
      } else if (BSON_ITER_HOLDS_OID(&member)) {
        value = "ObjectId";
      }
      stored.emplace_back(bson_iter_key(&member), value);
    }
    documents.push_back(std::move(stored));
  }
  bson_error_t error;
  // The loop ends in the same way at the last document and on an error; only this check tells them
  // apart. After an error the test fails, but the documents read so far are still returned.
  EXPECT_FALSE(mongoc_cursor_error(cursor, &error)) << error.message;
  mongoc_cursor_destroy(cursor);
  bson_destroy(&sort);
  bson_destroy(&options);
  bson_destroy(&filter);
  return documents;
}

void DropLogCollection(const MongoServer& server) {
  auto client = Connect(server);
  auto collection = LogCollection(client.get());
  bson_error_t error;
  mongoc_collection_drop(collection.get(), &error);  // absent is fine
}

bool CreateLogCollection(const MongoServer& server) {
  auto client = Connect(server);
  mongoc_database_t* database = mongoc_client_get_database(client.get(), "logdb");
  bson_error_t error;
  mongoc_collection_t* created =
      mongoc_database_create_collection(database, "log", nullptr, &error);
  // One that exists already is fine (48: NamespaceExists).
  const bool made = created != nullptr || error.code == 48;
  // This frees the local handle only; the collection stays on the server.
  if (created != nullptr) mongoc_collection_destroy(created);
  mongoc_database_destroy(database);
  return made;
}

namespace {

// Runs one command against "admin" as the server's own user, who needs the right to manage users.
// The caller keeps ownership of command; error is meaningful only when the result is false.
bool AdminCommand(const MongoServer& server, const bson_t& command, bson_error_t& error) {
  auto client = Connect(server);
  return mongoc_client_command_simple(client.get(), "admin", &command, nullptr, nullptr, &error);
}

}  // namespace

void DropUser(const MongoServer& server, const std::string& user) {
  bson_t command = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&command, "dropUser", user.c_str());
  bson_error_t error;
  AdminCommand(server, command, error);  // absent is fine
  bson_destroy(&command);
}

void RecreateUser(const MongoServer& server, const std::string& user, const std::string& password) {
  // createUser refuses a name that exists, so the old user has to go first.
  DropUser(server, user);
  bson_t command = BSON_INITIALIZER;
  bson_t roles;
  // The server takes the first key as the command's name, so this must be appended before the
  // others.
  BSON_APPEND_UTF8(&command, "createUser", user.c_str());
  BSON_APPEND_UTF8(&command, "pwd", password.c_str());
  // command must not be touched between this call and the matching end. The array stays empty: the
  // user gets no roles.
  BSON_APPEND_ARRAY_BEGIN(&command, "roles", &roles);
  bson_append_array_end(&command, &roles);
  bson_error_t error;
  EXPECT_TRUE(AdminCommand(server, command, error))
      << "createUser " << user << ": " << error.message;
  bson_destroy(&command);
}

}  // namespace testsupport
