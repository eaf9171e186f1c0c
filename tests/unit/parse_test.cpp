/*
 * Checks the two inputs of the MongoDB storage: the received chunk, which makeFields cuts into
 * fields, and the credentials JSON, which DecodeAuth turns into four strings. Both are driven by
 * tables of input and expected result. The last test joins decoded credentials into a connection
 * string and lets the MongoDB C driver parse it, so that the driver itself confirms the host list.
 */
#include <gtest/gtest.h>

#include "storage/database/mongodb.hpp"

namespace logcollector {
namespace model {

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of MongoFields. PrintToString quotes the strings and escapes unprintable bytes, which keeps a
// failed comparison readable.
void PrintTo(const MongoFields& f, std::ostream* out) {
  *out << "{" << testing::PrintToString(f.Date) << ", " << testing::PrintToString(f.Time) << ", "
       << testing::PrintToString(f.Name) << ", " << testing::PrintToString(f.Data) << ", "
       << testing::PrintToString(f.Address) << "}";
}

}  // namespace model

namespace storage::database {
namespace {

// With fewer than five pieces the whole chunk becomes the data. Otherwise piece 1 is split at its
// first T into date and time, the time ends before a plus sign or a second T, and piece 2 is the
// name. The data is the text between the first and second occurrence of the name in the whole
// chunk: for the name "1" in "<14>1 ..." that is "4>". An empty name gives the whole chunk.
TEST(ChunkFields, FollowThePositionalRules) {
  struct Case {
    const char* name;
    // A std::string with an explicit length can carry a zero byte, as the last case does; a plain
    // literal would end there.
    std::string chunk;
    model::MongoFields expected;
  } cases[] = {
      {"RFC 5424 line",
       "<14>1 2022-10-17T09:42:31.123+09:00 web01 app 4321 - - Service started\n",
       {"2022-10-17", "09:42:31.123", "web01", " app 4321 - - Service started\n", "peer"}},
      {"short line", "disk almost full", {"", "", "", "disk almost full", "peer"}},
      {"exactly four pieces",
       "a 2022-10-17T00:00:00Z b c",
       {"", "", "", "a 2022-10-17T00:00:00Z b c", "peer"}},
      {"exactly five pieces",
       "a 2022-10-17T00:00:00Z b c d",
       {"2022-10-17", "00:00:00Z", "b", " c d", "peer"}},
      {"piece 1 without T",
       "Oct 17 09:42:31 host app: x",
       {"", "", "09:42:31", " host app: x", "peer"}},
      {"negative offset kept",
       "<1>1 2022-10-17T00:42:31-07:00 h a b",
       {"2022-10-17", "00:42:31-07:00", "h", " a b", "peer"}},
      {"lower-case t does not split", "<1>1 2022-10-17t00:42 h a b", {"", "", "h", " a b", "peer"}},
      {"text after a second T unused", "<1>1 aTbTc h a b", {"a", "b", "h", " a b", "peer"}},
      {"two spaces make the name empty",
       "<1>1 2022-10-17T01:02:03Z  h a b",
       {"2022-10-17", "01:02:03Z", "", "<1>1 2022-10-17T01:02:03Z  h a b", "peer"}},
      {"name found earlier in the chunk",
       "<14>1 2022-10-17T09:42:31.123+09:00 1 app 4321 - - Service started\n",
       {"2022-10-17", "09:42:31.123", "1", "4>", "peer"}},
      {"two lines from one host",
       "<1>1 2022-10-17T01:02:03Z web01 a b\n<1>1 2022-10-17T01:02:04Z web01 c d\n",
       {"2022-10-17", "01:02:03Z", "web01", " a b\n<1>1 2022-10-17T01:02:04Z ", "peer"}},
      {"leading space makes piece 0 empty",
       " <1>1 2022-10-17T01:02:03Z h a",
       {"", "", "2022-10-17T01:02:03Z", " h a", "peer"}},
      {"bytes pass through",
       std::string("a\xff b\x00T\xfe c d e", 13),
       {std::string("b\x00", 2), "\xfe", "c", " d e", "peer"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeFields(c.chunk, "peer"), c.expected) << c.name;
  }
}

// A member that is not a string stays empty while the others are kept, and unknown members are
// ignored. Broken JSON, text after the object or an array around it leaves all four empty; white
// space around the object is accepted.
TEST(Credentials, DecodeStringMembersIgnoringKeyCase) {
  struct Case {
    const char* json;
    model::MongoDBAuthrization expected;
  } cases[] = {
      {R"({"username":"u","password":"p","hostname":"h","port":":1"})", {"u", "p", "h", ":1"}},
      {R"({"UserName":"u","PASSWORD":"p","other":1,"Hostname":"h"})", {"u", "p", "h", ""}},
      {R"({"username":"u","port":27017})", {"u", "", "", ""}},
      {R"({"username":"u",)", {"", "", "", ""}},
      {"not json", {"", "", "", ""}},
      {" \n{\"username\":\"u\"}\n ", {"u", "", "", ""}},
      {R"({"username":"u"} {})", {"", "", "", ""}},
      {R"({"username":"u"},)", {"", "", "", ""}},
      {R"({"username":"u"}x)", {"", "", "", ""}},
      {R"([{"username":"u"}])", {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    auto got = DecodeAuth(c.json);
    EXPECT_EQ(got.Username, c.expected.Username) << c.json;
    EXPECT_EQ(got.Password, c.expected.Password) << c.json;
    EXPECT_EQ(got.Hostname, c.expected.Hostname) << c.json;
    EXPECT_EQ(got.Port, c.expected.Port) << c.json;
  }
}

TEST(Credentials, ReplicaSetHostListFitsInHostnameAndPort) {
  // The example of the README's section on running several instances.
  const auto auth = DecodeAuth(R"({"username": "collector", "password": "...",
 "hostname": "db1.example:27017,db2.example:27017",
 "port": ",db3.example:27017/?replicaSet=rs0&w=majority"})");
  bson_error_t error;
  // Hostname and Port are joined with nothing between them. The port's leading comma therefore
  // continues the host list, and its tail brings the path and the options.
  Uri uri(mongoc_uri_new_with_error(("mongodb://" + auth.Hostname + auth.Port).c_str(), &error));
  ASSERT_TRUE(uri) << error.message;
  int hosts = 0;
  // The driver returns a linked list that belongs to the URI, so it is walked here and not freed.
  for (auto* host = mongoc_uri_get_hosts(uri.get()); host != nullptr; host = host->next) ++hosts;
  EXPECT_EQ(hosts, 3);
  EXPECT_STREQ(mongoc_uri_get_replica_set(uri.get()), "rs0");
  EXPECT_STREQ(mongoc_uri_get_username(uri.get()), nullptr);  // the file's credential is set apart
}

}  // namespace
}  // namespace storage::database
}  // namespace logcollector
