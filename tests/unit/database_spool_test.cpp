// Spooled chunks for the database: their records, and batches that are
// stored exactly once however often they are sent, against the session's
// FerretDB (the "Database" prefix makes such tests take turns).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/database/mongodb.hpp"
#include "storage/database/spooled.hpp"
#include "support/mongo.hpp"
#include "support/service.hpp"

namespace {

namespace fs = std::filesystem;
namespace mongodb = logcollector::storage::database;
using namespace testsupport;

TEST(SpooledChunk, ARecordGivesBackWhatWasSpooled) {
  const std::string binary("\0\xff\x01 line\n", 9);
  for (const auto& [chunk, address] :
       std::vector<std::pair<std::string, std::string>>{{"one line\n", "127.0.0.1:5000"},
                                                        {binary, "[::1]:40000"},
                                                        {std::string(409600, 'x'), ""}}) {
    const mongodb::SpooledChunk spooled = mongodb::NewSpooledChunk(chunk, address);
    mongodb::SpooledChunk back;
    ASSERT_TRUE(mongodb::DecodeSpooledChunk(mongodb::EncodeSpooledChunk(spooled), back));
    EXPECT_EQ(back.id, spooled.id);
    EXPECT_EQ(back.address, address);
    EXPECT_EQ(back.chunk, chunk);
  }
  // Two chunks never share an _id.
  EXPECT_NE(mongodb::NewSpooledChunk("a", "b").id, mongodb::NewSpooledChunk("a", "b").id);
  // What is not such a record is said to be not one.
  const std::string record =
      mongodb::EncodeSpooledChunk(mongodb::NewSpooledChunk("c", "1.2.3.4:5"));
  mongodb::SpooledChunk out;
  for (const std::string& bad :
       {std::string(), record.substr(0, 14), "\x02" + record.substr(1), record.substr(0, 16)}) {
    EXPECT_FALSE(mongodb::DecodeSpooledChunk(bad, out)) << bad.size();
  }
}

class DatabaseReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestServer(server));
    DropLogCollection(server);
    previous = fs::current_path();
    fs::current_path(dir.path());
    WriteFile(dir.path() / mongodb::kCredentialsPath, CredentialsJson(server, server.password));
  }
  void TearDown() override { fs::current_path(previous); }

  mongodb::BatchOutcome Insert(const std::vector<mongodb::SpooledChunk>& chunks) {
    auto [connection, error] = mongodb::ConnectDB();
    EXPECT_FALSE(error) << error.Text();
    if (error) return {};
    return mongodb::InsertSpooledBatch(connection.deadline, connection.client.get(), chunks);
  }

  // The stored documents, each without its _id.
  std::vector<StoredDocument> Stored() {
    std::vector<StoredDocument> documents = StoredDocuments(server);
    for (auto& document : documents)
      std::erase_if(document, [](const auto& field) { return field.first == "_id"; });
    return documents;
  }

  MongoServer server;
  TempDir dir;
  fs::path previous;
};

TEST_F(DatabaseReplay, ABatchSentAgainIsStoredOnceAsThePerChunkInsertStoresIt) {
  std::vector<std::string> texts;
  for (int i = 0; i < 5; ++i) {
    texts.push_back("2026-12-17 10:00:0" + std::to_string(i) + " app" + std::to_string(i) +
                    ": line " + std::to_string(i) + "\n");
  }
  // What the per-chunk insert stores, for comparison.
  for (const std::string& text : texts) {
    ASSERT_EQ(std::string(mongodb::Insert(text, "127.0.0.1:4000")), "000");
  }
  const std::vector<StoredDocument> expected = Stored();
  ASSERT_EQ(expected.size(), 5u);
  DropLogCollection(server);

  std::vector<mongodb::SpooledChunk> chunks;
  for (const std::string& text : texts)
    chunks.push_back(mongodb::NewSpooledChunk(text, "127.0.0.1:4000"));
  // The first two were stored by a batch whose answer was lost; then the
  // whole batch, twice.
  mongodb::BatchOutcome outcome = Insert({chunks.begin(), chunks.begin() + 2});
  EXPECT_EQ(outcome.stored, 2u);
  for (int attempt = 0; attempt < 2; ++attempt) {
    outcome = Insert(chunks);
    EXPECT_EQ(outcome.stored, 5u) << outcome.reason;
    EXPECT_FALSE(outcome.refused);
  }
  EXPECT_EQ(Stored(), expected);
}

TEST_F(DatabaseReplay, ABatchWhoseChunksWereStoredBeforeIsDoneWithinOneDeadline) {
  // A replay cut off by a crash: most of a large batch is there already,
  // with a few chunks missing among them. Asking for each one again, one
  // round trip each, would not fit the connection's three seconds.
  std::vector<mongodb::SpooledChunk> chunks;
  for (int i = 0; i < 1000; ++i) {
    chunks.push_back(mongodb::NewSpooledChunk("line-" + std::to_string(i) + "\n", "a:1"));
  }
  std::vector<mongodb::SpooledChunk> before;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i % 100 != 50) before.push_back(chunks[i]);
  }
  ASSERT_EQ(Insert(before).stored, before.size());
  const mongodb::BatchOutcome outcome = Insert(chunks);
  EXPECT_EQ(outcome.stored, chunks.size()) << outcome.reason;
  std::vector<std::string> lines;
  for (const StoredDocument& document : Stored()) lines.push_back(document[3].second);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(std::unique(lines.begin(), lines.end()), lines.end()) << "a chunk stored twice";
  EXPECT_EQ(lines.size(), chunks.size());
}

TEST_F(DatabaseReplay, AServerThatCannotBeReachedLeavesTheBatchToBeTriedAgain) {
  // Nothing listens there: the insert fails as a whole, which is not a
  // refusal of the document.
  mongodb::EnsureDriver();
  const std::string uri =
      "mongodb://127.0.0.1:" + std::to_string(FreePort()) + "/?serverSelectionTimeoutMS=200";
  mongodb::Client client(mongoc_client_new(uri.c_str()));
  ASSERT_TRUE(client);
  const std::vector<mongodb::SpooledChunk> chunks = {mongodb::NewSpooledChunk("x\n", "a:1")};
  const mongodb::BatchOutcome outcome =
      mongodb::InsertSpooledBatch(mongodb::Deadline(std::chrono::seconds(3)), client.get(), chunks);
  EXPECT_EQ(outcome.stored, 0u);
  EXPECT_FALSE(outcome.refused);
  EXPECT_NE(outcome.reason.find("insert: "), std::string::npos) << outcome.reason;
  EXPECT_TRUE(Stored().empty());
}

}  // namespace
