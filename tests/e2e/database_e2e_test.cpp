#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/mongo.hpp"
#include "support/proxy.hpp"
#include "support/service.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

const fs::path kCredentials = fs::path("common") / "database" / "mongodb" / "mongodb_auth.json";

// A service with save type 2 against the session's FerretDB.
class DatabaseService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestServer(server));
    DropLogCollection(server);
  }

  void Start(std::string_view credentials) {
    if (!credentials.empty()) WriteFile(dir.path() / kCredentials, credentials);
    service = StartService(dir.path(), Settings(port, 2));
    ASSERT_TRUE(Started(*service));
  }

  // Sends one chunk on a connection of its own and waits until its
  // connection is logged as closed.
  std::string SendChunk(std::string_view chunk, int closedSoFar) {
    std::string address;
    {
      Client client(port);
      address = client.LocalAddress();
      client.Send(chunk);
    }
    EXPECT_TRUE(service->WaitForLog("connection is closed from client", 15s, closedSoFar + 1))
        << service->Log();
    return address;
  }

  MongoServer server;
  TempDir dir;
  int port = FreePort();
  std::unique_ptr<Service> service;
};

TEST_F(DatabaseService, StoresOneDocumentPerChunkWithItsFields) {
  Start(CredentialsJson(server, server.password));
  const std::string first =
      SendChunk("<14>1 2022-10-17T09:42:31.123+09:00 web01 app 4321 - - Service started\n", 0);
  // Kept byte for byte; a zero byte and a carriage return included. (The test
  // server itself rewrites invalid UTF-8, so the chunk here is valid UTF-8.)
  const std::string second = SendChunk(std::string("short \xed\x95\x9c\x00 line\r", 15), 1);
  ASSERT_EQ(CountOccurrences(service->Log(), InfoLine("{000 성공 {}}")), 2) << service->Log();

  auto documents = StoredDocuments(server);
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0], (StoredDocument{{"_id", "ObjectId"},
                                          {"date", "2022-10-17"},
                                          {"time", "09:42:31.123"},
                                          {"name", "web01"},
                                          {"data", " app 4321 - - Service started\n"},
                                          {"address", first}}));
  EXPECT_EQ(documents[1],
            (StoredDocument{{"_id", "ObjectId"},
                            {"date", ""},
                            {"time", ""},
                            {"name", ""},
                            {"data", std::string("short \xed\x95\x9c\x00 line\r", 15)},
                            {"address", second}}));
}

TEST_F(DatabaseService, WrongPasswordIsAConnectFailureAndStaysSecret) {
  const std::string wrong = "Wr0ng-" + server.password;
  Start(CredentialsJson(server, wrong));
  SendChunk("a b c d e", 0);
  const std::string log = service->Log();
  EXPECT_EQ(CountOccurrences(log, ErrorLine("{100 DB 접속에 실패 했습니다. {}}")), 1) << log;
  EXPECT_EQ(log.find(wrong), std::string::npos);
  EXPECT_EQ(log.find("성공"), std::string::npos);
  EXPECT_TRUE(StoredDocuments(server).empty());
}

TEST_F(DatabaseService, MissingCredentialsFileLogsTheOpenErrorThenConnectFailure) {
  Start("");
  SendChunk("a b c d e", 0);
  const std::string log = service->Log();
  const std::string openError = ErrorStart("open ./common/database/mongodb/mongodb_auth.json: ");
  ASSERT_TRUE(HasLineEndingInSystemError(log, openError, "No such file or directory")) << log;
  const std::size_t open = log.find(openError);
  EXPECT_NE(log.find(ErrorLine("{100 DB 접속에 실패 했습니다. {}}"), open), std::string::npos)
      << log;
}

TEST_F(DatabaseService, CredentialsFileRefusedUnreadIsSaidThenConnectFailure) {
  // A FIFO would block the read and a device would never end: neither is
  // read, and the log says why before the connect failure follows.
  fs::create_directories((dir.path() / kCredentials).parent_path());
  ASSERT_EQ(::mkfifo((dir.path() / kCredentials).c_str(), 0600), 0);
  Start("");
  SendChunk("a b c d e", 0);
  const std::string log = service->Log();
  const std::string refused =
      ErrorLine("read ./common/database/mongodb/mongodb_auth.json: not a regular file");
  const std::size_t said = log.find(refused);
  ASSERT_NE(said, std::string::npos) << log;
  EXPECT_NE(log.find(ErrorLine("{100 DB 접속에 실패 했습니다. {}}"), said), std::string::npos)
      << log;
}

TEST_F(DatabaseService, ServerThatDoesNotAnswerFailsWithinTheDeadline) {
  // Accepts connections into its backlog but never speaks.
  const int silentPort = FreePort();
  Listener silent(silentPort);
  MongoServer mute = server;
  mute.port = silentPort;
  Start(CredentialsJson(mute, server.password));
  auto started = std::chrono::steady_clock::now();
  SendChunk("a b c d e", 0);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 8s);  // 3 s deadline plus generous slack for a loaded machine
  EXPECT_EQ(CountOccurrences(service->Log(), ErrorLine("{100 DB 접속에 실패 했습니다. {}}")), 1);
}

TEST_F(DatabaseService, ConnectPingAndInsertShareOneThreeSecondBudget) {
  // The ping answers after 1.5 s, the insert never: the insert may only use
  // what is left of the three seconds. Connecting and authenticating keep
  // the rest of the first half, enough on a loaded machine and under a
  // sanitizer.
  DelayingProxy slow(server.port, {{"ping", 1500ms}, {"insert", 60s}});
  MongoServer viaProxy = server;
  viaProxy.port = slow.port();
  Start(CredentialsJson(viaProxy, server.password));
  SendChunk("a b c d e", 0);
  // Timed by the relay, from the service's connection to its end: the
  // test's own steps around it, slow on a busy machine, are not counted.
  ASSERT_TRUE(WaitUntil([&] { return slow.ClientLifetime(0).has_value(); }, 5s))
      << "still connected";
  const auto held = *slow.ClientLifetime(0);
  // Each step with its own timeout would hold it 1.5 s + 3 s at least.
  EXPECT_LT(held, 4400ms) << std::chrono::duration<double>(held).count() << " s";
  const std::string log = service->Log();
  EXPECT_EQ(CountOccurrences(log, ErrorLine("{104 데이터 저장에 실패했습니다. {}}")), 1) << log;
}

TEST_F(DatabaseService, StopLetsTheInsertInFlightFinishAndExitsWithStatusZero) {
  // The stop comes as the chunk arrives, before its insert: the delay keeps
  // the insert in flight after it, and leaves connecting and authenticating
  // most of the three seconds, enough on a loaded machine.
  DelayingProxy slow(server.port, {{"insert", 500ms}});
  MongoServer viaProxy = server;
  viaProxy.port = slow.port();
  Start(CredentialsJson(viaProxy, server.password));
  Client idle(port);  // an idle connection must not hold the stop up
  ASSERT_TRUE(idle.connected());
  Client client(port);
  client.Send("a b c d in flight");
  ASSERT_TRUE(service->WaitForLog("received length: 17"));
  service->RequestStop();
  EXPECT_EQ(service->WaitExit(10s), 0) << service->Log();
  const std::string log = service->Log();
  EXPECT_EQ(CountOccurrences(log, InfoLine("{000 성공 {}}")), 1) << log;
  EXPECT_EQ(StoredDocuments(server).size(), 1u);
  // Stopped for good: nothing listens any more.
  EXPECT_FALSE(Client(port).connected());
}

TEST_F(DatabaseService, FailedChunksLeaveNoDescriptorsBehind) {
  MongoServer down = server;
  down.port = FreePort();  // nothing listens there
  Start(CredentialsJson(down, server.password));
  SendChunk("warm up", 0);
  const int before = service->SettledDescriptors();
  Client client(port);
  for (int i = 0; i < 200; ++i) {
    client.Send("chunk " + std::to_string(i));
    // One chunk at a time, so that every chunk is one insert.
    ASSERT_TRUE(service->WaitForLog("{100 DB", 10s, i + 2));
  }
  // The open client connection is the one descriptor more.
  EXPECT_TRUE(WaitUntil([&] { return service->OpenDescriptors() <= before + 1; }))
      << service->OpenDescriptors() << " descriptors, " << before << " before";
}

TEST_F(DatabaseService, EditedCredentialsRedirectTheNextChunk) {
  MongoServer down = server;
  down.port = FreePort();
  Start(CredentialsJson(down, server.password));
  SendChunk("first", 0);
  EXPECT_TRUE(service->WaitForLog("{100 DB"));
  WriteFile(dir.path() / kCredentials, CredentialsJson(server, server.password));
  SendChunk("second", 1);
  EXPECT_TRUE(service->WaitForLog("{000 성공 {}}"));
  auto documents = StoredDocuments(server);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0][4], (std::pair<std::string, std::string>{"data", "second"}));
}

TEST_F(DatabaseService, PasswordChangedOnTheServerTakesEffectWithTheNextChunk) {
  // Each step changes the server's user or the file, then sends one chunk.
  // Keys derived for an earlier password or salt must never be reused.
  MongoServer rotating = server;
  rotating.username = "rotating";
  const std::string connectFailed = ErrorLine("{100 DB 접속에 실패 했습니다. {}}");
  const std::string stored = InfoLine("{000 성공 {}}");
  struct Step {
    const char* what;
    const char* serverPassword;  // the user is re-created first when set
    const char* filePassword;
    bool expectStored;
  };
  const Step steps[] = {
      {"first chunk", "first-Pa55", "first-Pa55", true},
      {"same user and password again", nullptr, "first-Pa55", true},
      {"password changed, file not yet", "second-Pa55", "first-Pa55", false},
      {"file updated", nullptr, "second-Pa55", true},
      {"user re-created with the same password", "second-Pa55", "second-Pa55", true},
  };
  RecreateUser(server, rotating.username, steps[0].serverPassword);
  Start(CredentialsJson(rotating, steps[0].filePassword));
  int closed = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.serverPassword != nullptr && closed > 0) {
      RecreateUser(server, rotating.username, step.serverPassword);
    }
    WriteFile(dir.path() / kCredentials, CredentialsJson(rotating, step.filePassword));
    const int failedBefore = CountOccurrences(service->Log(), connectFailed);
    const int storedBefore = CountOccurrences(service->Log(), stored);
    SendChunk("chunk-" + std::to_string(closed), closed);
    ++closed;
    const std::string log = service->Log();
    EXPECT_EQ(CountOccurrences(log, stored), storedBefore + (step.expectStored ? 1 : 0)) << log;
    EXPECT_EQ(CountOccurrences(log, connectFailed), failedBefore + (step.expectStored ? 0 : 1))
        << log;
  }
  DropUser(server, rotating.username);
  std::vector<std::string> data;
  for (const auto& document : StoredDocuments(server)) data.push_back(document[4].second);
  EXPECT_EQ(data, (std::vector<std::string>{"chunk-0", "chunk-1", "chunk-3", "chunk-4"}));
}

TEST_F(DatabaseService, ChunksHeldByASlowDatabaseStepHoldUpOnlyTheirOwnClients) {
  // The inserts of the slow clients' chunks are held past the three seconds.
  // There are more slow clients than the service has threads waiting for
  // sockets, so none of those may be what a slow chunk holds.
  DelayingProxy proxy(server.port, {{"slow-client", 60s}});
  MongoServer viaProxy = server;
  viaProxy.port = proxy.port();
  Start(CredentialsJson(viaProxy, server.password));
  const std::string stored = InfoLine("{000 성공 {}}");
  const std::string saveFailed = ErrorLine("{104 데이터 저장에 실패했습니다. {}}");
  Client warmUp(port);
  warmUp.Send("warm-up");  // the key is derived once, before the clock matters
  ASSERT_TRUE(service->WaitForLog(stored)) << service->Log();

  constexpr int kSlowClients = 9;
  std::vector<std::unique_ptr<Client>> slow;
  for (int c = 0; c < kSlowClients; ++c) {
    slow.push_back(std::make_unique<Client>(port));
    slow.back()->Send("slow-client");
  }
  ASSERT_TRUE(service->WaitForLog(InfoLine("slow-client"), 10s, kSlowClients)) << service->Log();
  // The quick chunks arrive together, each on a connection of its own, so
  // that on a busy machine their steps overlap instead of adding up.
  constexpr int kQuickClients = 5;
  std::vector<std::unique_ptr<Client>> quick;
  for (int c = 1; c <= kQuickClients; ++c) {
    quick.push_back(std::make_unique<Client>(port));
    quick.back()->Send("quick-" + std::to_string(c));
  }
  ASSERT_TRUE(service->WaitForLog(stored, 10s, 1 + kQuickClients)) << service->Log();
  const std::string log = service->Log();
  // Every quick chunk was stored before the first slow one's step ended.
  EXPECT_LT(log.rfind(stored), log.find(saveFailed)) << log;
  EXPECT_TRUE(service->WaitForLog(saveFailed, 15s, kSlowClients)) << service->Log();
}

}  // namespace
