// The database sink called directly, in a working directory of its own,
// for what the service's log does not show: the driver's own error text.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/database/mongodb/mongodb.hpp"
#include "support/mongo.hpp"
#include "support/service.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
namespace mongodb = common::database::mongodb;

// Calls the sink's connect and insert functions in the test's own process, first with a wrong
// password and then with the right one. The fixture makes a temporary directory the working
// directory, because ConnectDB takes no path and must find the credentials file written there.
// TearDown changes back before the members, dir among them, are destroyed.
class DatabaseSink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestServer(server));
    previous = fs::current_path();
    fs::current_path(dir.path());
  }
  void TearDown() override { fs::current_path(previous); }

  void WriteCredentials(const std::string& password) {
    WriteFile(dir.path() / mongodb::kCredentialsPath, CredentialsJson(server, password));
  }

  MongoServer server;
  TempDir dir;
  fs::path previous;
};

TEST_F(DatabaseSink, DriverErrorTextIsKeptWithoutThePassword) {
  const std::string wrong = "Wr0ng-" + server.password;
  WriteCredentials(wrong);
  mongodb::Connection refused = mongodb::ConnectDB();
  ASSERT_TRUE(refused.error);
  // The first letter is left out so that both "Authentication" and "authentication" match.
  EXPECT_NE(refused.error.Text().find("uthentication"), std::string::npos) << refused.error.Text();
  EXPECT_EQ(refused.error.Text().find(wrong), std::string::npos);

  WriteCredentials(server.password);
  mongodb::Connection accepted = mongodb::ConnectDB();
  ASSERT_FALSE(accepted.error) << accepted.error.Text();
  // A result that tests false means success, as with the error member above.
  EXPECT_FALSE(
      mongodb::InsertDocument(accepted.deadline, accepted.client.get(), {"", "", "", "x", "a"}));
}

}  // namespace
