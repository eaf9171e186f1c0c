// The database sink called directly, in a working directory of its own,
// for what the service's log does not show: the driver's own error text.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/database/mongodb.hpp"
#include "storage/database/spooled.hpp"
#include "support/mongo.hpp"
#include "support/service.hpp"

// The driver's cache of derived SCRAM keys, shared by all its clients.
extern "C" void _mongoc_scram_shared_cache_stats(std::size_t* entries, std::uint64_t* hits);

namespace {

using namespace testsupport;

// A snapshot of the counters. The cache outlives a single test, so most checks compare two
// snapshots instead of expecting absolute numbers.
struct ScramCache {
  std::size_t entries = 0;
  std::uint64_t hits = 0;
};

ScramCache ScramCacheNow() {
  ScramCache now;
  _mongoc_scram_shared_cache_stats(&now.entries, &now.hits);
  return now;
}

// How many users' keys the driver keeps at most.
constexpr std::size_t kScramCacheCapacity = 64;
namespace fs = std::filesystem;
namespace mongodb = logcollector::storage::database;

// Each test writes a credentials file below its own temporary directory and then calls ConnectDB,
// which takes no arguments and finds the file through the working directory. Rewriting the file
// therefore changes what the next connection logs in with.
class DatabaseSink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestServer(server));
    previous = fs::current_path();
    fs::current_path(dir.path());
  }
  // Leaves the temporary directory before the dir member is destroyed, and gives later tests the
  // working directory they expect.
  void TearDown() override { fs::current_path(previous); }

  void WriteCredentials(const std::string& password) { WriteCredentials(server, password); }
  void WriteCredentials(const MongoServer& as, const std::string& password) {
    WriteFile(dir.path() / mongodb::kCredentialsPath, CredentialsJson(as, password));
  }

  // Opens a connection and drops it on return, so each call authenticates with a new client. An
  // empty string means success.
  std::string ConnectError() { return mongodb::ConnectDB().error.Text(); }

  MongoServer server;
  TempDir dir;
  fs::path previous;
};

TEST_F(DatabaseSink, DriverErrorTextIsKeptWithoutThePassword) {
  const std::string wrong = "Wr0ng-" + server.password;
  WriteCredentials(wrong);
  mongodb::Connection refused = mongodb::ConnectDB();
  ASSERT_TRUE(refused.error);
  // The missing first letter lets the check match both "Authentication" and "authentication".
  EXPECT_NE(refused.error.Text().find("uthentication"), std::string::npos) << refused.error.Text();
  EXPECT_EQ(refused.error.Text().find(wrong), std::string::npos);

  WriteCredentials(server.password);
  mongodb::Connection accepted = mongodb::ConnectDB();
  ASSERT_FALSE(accepted.error) << accepted.error.Text();
  // A successful insert shows that the accepted connection is usable, not merely free of an error.
  const mongodb::SpooledChunk chunk = mongodb::NewSpooledChunk("x", "a");
  EXPECT_EQ(
      mongodb::InsertSpooledBatch(accepted.value.deadline, accepted.value.client.get(), {&chunk, 1})
          .stored,
      1u);
}

TEST_F(DatabaseSink, LaterClientsReuseTheKeyOfTheFirstAuthentication) {
  WriteCredentials(server.password);
  ASSERT_EQ(ConnectError(), "");  // derives the key, or finds it from an earlier test
  const ScramCache before = ScramCacheNow();
  for (int client = 0; client < 3; ++client) ASSERT_EQ(ConnectError(), "");
  const ScramCache after = ScramCacheNow();
  // One hit for each of the three clients and no new entry: none of them derived the key again.
  EXPECT_EQ(after.hits, before.hits + 3);
  EXPECT_EQ(after.entries, before.entries);
}

TEST_F(DatabaseSink, RefusedPasswordsNeverEnterTheCache) {
  const ScramCache before = ScramCacheNow();
  for (int chunk = 0; chunk < 8; ++chunk) {
    // The number makes each of the eight passwords different, so eight cached keys would show up
    // as eight more entries.
    WriteCredentials("Wr0ng-" + std::to_string(chunk) + server.password);
    ASSERT_NE(ConnectError(), "") << "chunk " << chunk;
  }
  const ScramCache after = ScramCacheNow();
  EXPECT_EQ(after.entries, before.entries);
  EXPECT_EQ(after.hits, before.hits);
}

TEST_F(DatabaseSink, TheCacheStaysWithinItsCapacityAndEvictedUsersStillAuthenticate) {
  std::vector<MongoServer> users;
  // 64 + 4 = 68 users, four more than the cache can hold.
  for (std::size_t n = 0; n < kScramCacheCapacity + 4; ++n) {
    MongoServer user = server;
    // The copy still carries the server's own password, which is why the user's real one, built
    // from the name, is passed separately below.
    user.username = "many" + std::to_string(n);
    RecreateUser(server, user.username, "Pa55-" + user.username);
    users.push_back(user);
  }
  for (const MongoServer& user : users) {
    WriteCredentials(user, "Pa55-" + user.username);
    ASSERT_EQ(ConnectError(), "") << user.username;
  }
  // An exact number is right here: 68 different keys fill the cache whatever earlier tests left in
  // it.
  EXPECT_EQ(ScramCacheNow().entries, kScramCacheCapacity);
  // The first users' keys gave way to the last ones'.
  for (std::size_t n = 0; n < 4; ++n) {
    WriteCredentials(users[n], "Pa55-" + users[n].username);
    EXPECT_EQ(ConnectError(), "") << users[n].username;
  }
  // The server is not this test's own, so the added users are removed from it.
  for (const MongoServer& user : users) DropUser(server, user.username);
}

}  // namespace
