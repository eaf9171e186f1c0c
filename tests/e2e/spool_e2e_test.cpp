// The spool: with SPOOL_DIR set and the database as the store, every chunk
// the service has read reaches the database exactly once, in each sender's
// order, while the database is away and when either side is killed.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/spool/frame.hpp"
#include "support/ferretdb.hpp"
#include "support/http.hpp"
#include "support/mongo.hpp"
#include "support/proxy.hpp"
#include "support/service.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

const fs::path kCredentials = fs::path("common") / "database" / "mongodb" / "mongodb_auth.json";

// One line of a sender: no spaces, so that a chunk of many lines is kept
// whole in the document's data field.
std::string NumberedLine(int sender, int line) {
  char text[32];
  std::snprintf(text, sizeof text, "s%03d-n%04d\n", sender, line);
  return text;
}

// What the database holds, as each sender's lines in the order stored:
// their text concatenated, by the address the service stored.
std::map<std::string, std::string> StoredBySender(const MongoServer& server) {
  std::map<std::string, std::string> stored;
  for (const StoredDocument& document : StoredDocuments(server)) {
    stored[FieldOf(document, "address")] += FieldOf(document, "data");
  }
  return stored;
}

std::size_t StoredLines(const MongoServer& server) {
  std::size_t lines = 0;
  for (const auto& [address, text] : StoredBySender(server)) {
    lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  return lines;
}

// A spool segment as it lies on disk: a header of 24 bytes ("LCS2", the
// file's 16-byte marker, a check), then records of a 24-byte header (the
// marker, the length, a check) and the payload. A segment of the earlier
// format (records "LCS1", length, check; no file header) is read too, so
// that these tests also run against an earlier build.
struct Layout {
  std::size_t fileHeader = 24;
  std::size_t recordHeader = 24;
  std::size_t lengthAt = 16;
};
Layout LayoutOf(const std::string& segment) {
  if (segment.starts_with("LCS1")) return {0, 12, 4};
  return {};
}
// What a record's header begins with in the segment.
std::string SyncOf(const std::string& segment) {
  return segment.starts_with("LCS1") ? "LCS1" : segment.substr(4, 16);
}

struct RecordPlace {
  std::size_t at;
  std::size_t bytes;
};
std::vector<RecordPlace> RecordsOf(const std::string& segment) {
  const Layout layout = LayoutOf(segment);
  std::vector<RecordPlace> records;
  for (std::size_t at = layout.fileHeader; at + layout.recordHeader <= segment.size();) {
    const auto* length =
        reinterpret_cast<const unsigned char*>(segment.data() + at + layout.lengthAt);
    const std::size_t payload =
        length[0] | length[1] << 8 | length[2] << 16 | static_cast<std::size_t>(length[3]) << 24;
    records.push_back({at, layout.recordHeader + payload});
    at += layout.recordHeader + payload;
  }
  return records;
}

// Waits until the segment holds that many whole records.
bool WaitForRecords(const fs::path& segment, std::size_t count) {
  return WaitUntil(
      [&] {
        const std::string bytes = ReadFile(segment);
        const auto records = RecordsOf(bytes);
        return records.size() == count && records.back().at + records.back().bytes == bytes.size();
      },
      10s);
}

class Spool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database.started());
    fs::create_directories(dir.path() / "spool");
    WriteFile(dir.path() / kCredentials,
              CredentialsJson(database.server(), database.server().password));
  }

  std::string SpoolSettings(std::string_view more = "") const {
    return Settings(port, 2) +
           "SPOOL_DIR=spool\nMETRICS_ADDRESS=127.0.0.1:" + std::to_string(metricsPort) + "\n" +
           std::string(more);
  }

  std::unique_ptr<Service> StartSpooled(std::string_view more = "") {
    auto service = StartService(dir.path(), SpoolSettings(more));
    EXPECT_TRUE(Started(*service));
    return service;
  }

  // Makes the database and its collection before a test kills FerretDB
  // while the service may be storing: FerretDB killed while it creates a
  // database's file leaves one that it cannot open again ("no such table:
  // _ferretdb_collections"), or that takes no insert, its own fault and not
  // what these tests are about.
  void CreateTheCollectionBeforeAKill() const {
    ASSERT_TRUE(CreateLogCollection(database.server()));
  }

  std::optional<double> Metric(std::string_view series) const {
    return MetricValue(HttpGet(metricsPort, "/metrics").body, series);
  }

  // Sends "record-N" for N from 0 on, each on a connection of its own and
  // each in the spool's first segment before the next is sent, so that
  // they lie in the order sent.
  void SpoolRecordsInOrder(const Service& service, int count) const {
    for (int n = 0; n < count; ++n) {
      Client client(port);
      client.Send("record-" + std::to_string(n) + "\n");
      ASSERT_TRUE(WaitForRecords(FirstSegment(), static_cast<std::size_t>(n + 1))) << service.Log();
    }
  }
  fs::path FirstSegment() const { return dir.path() / "spool" / "00000000000000000001.spool"; }

  OwnDatabase database{"spool"};
  TempDir dir;
  int port = FreePort();
  int metricsPort = FreePort();
};

TEST_F(Spool, ChunksSentWhileTheDatabaseIsAwayAreStoredOnceInEachSendersOrder) {
  ASSERT_NO_FATAL_FAILURE(CreateTheCollectionBeforeAKill());
  auto service = StartSpooled();
  constexpr int kSenders = 16;
  constexpr int kLines = 100;
  std::vector<std::string> addresses(kSenders);
  std::vector<std::string> sent(kSenders);
  // Joined however the test ends: each sender's sends end on their own.
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      Client client(port);
      addresses[s] = client.LocalAddress();
      for (int n = 0; n < kLines; ++n) {
        client.Send(NumberedLine(s, n));
        sent[s] += NumberedLine(s, n);
        std::this_thread::sleep_for(130ms);
      }
      WaitAcknowledged(client.fd());
    });
  }
  // Down for 10 s from the second second on: before, during and after.
  std::this_thread::sleep_for(1s);
  database.Kill();
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(database.Start());
  for (auto& sender : senders) sender.join();

  ASSERT_TRUE(WaitUntil([&] { return StoredLines(database.server()) >= kSenders * kLines; }, 60s))
      << StoredLines(database.server()) << " lines stored\n"
      << service->Log();
  const auto stored = StoredBySender(database.server());
  for (int s = 0; s < kSenders; ++s) {
    EXPECT_EQ(stored.at(addresses[s]), sent[s]) << "sender " << s;
  }
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kSenders));
  // Each chunk read is one document.
  const std::string log = service->Log();
  EXPECT_EQ(StoredDocuments(database.server()).size(),
            static_cast<std::size_t>(CountOccurrences(log, "received length: ")));
  EXPECT_EQ(CountOccurrences(log, "WARN\x1b[0m spool holds chunks back"), 1) << log;
  EXPECT_TRUE(service->WaitForLog("spool is empty again: ")) << log;
  // Nothing is held back any more; the stored records leave the spool with
  // their segments, after the line.
  EXPECT_TRUE(WaitUntil([&] { return Metric("logcollector_spool_chunks") == 0.0; }, 30s))
      << Metric("logcollector_spool_chunks").value_or(-1) << " chunks in the spool";
  EXPECT_GT(Metric("logcollector_spool_replayed_total").value_or(0), 0.0);
}

// The lines of a text, without their line feeds.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = text.find('\n', from);
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

TEST_F(Spool, KillingTheServiceOrTheDatabaseMidReplayLosesAndRepeatsNothing) {
  constexpr int kRounds = 20;
  constexpr int kSenders = 4;
  constexpr int kLines = 400;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment(0, 250);
  std::vector<std::string> wanted;
  ASSERT_NO_FATAL_FAILURE(CreateTheCollectionBeforeAKill());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A backlog, read while the database is away: once the spool holds
    // every chunk read, each is on stable storage.
    database.Kill();
    {
      auto service = StartSpooled();
      const double held = Metric("logcollector_spool_chunks").value_or(-1);
      std::vector<std::thread> senders;
      for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
          Client client(port);
          for (int n = 0; n < kLines; ++n) {
            client.Send(NumberedLine(round * kSenders + s, n));
            std::this_thread::sleep_for(1ms);  // mostly a chunk each
          }
          WaitAcknowledged(client.fd());
        });
      }
      for (auto& sender : senders) sender.join();
      for (int s = 0; s < kSenders; ++s) {
        for (int n = 0; n < kLines; ++n) {
          std::string line = NumberedLine(round * kSenders + s, n);
          line.pop_back();
          wanted.push_back(line);
        }
      }
      const double sentBytes = kSenders * kLines * NumberedLine(0, 0).size();
      ASSERT_TRUE(WaitUntil(
          [&] {
            return Metric("logcollector_received_bytes_total") == sentBytes &&
                   Metric("logcollector_spool_chunks") ==
                       held + Metric("logcollector_chunks_received_total").value_or(-1);
          },
          20s))
          << service->Log();
      service->Kill();
    }
    // The replay, cut at a random moment: the service killed, or in every
    // fourth round the database first.
    ASSERT_TRUE(database.Start());
    auto service = StartSpooled();
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    if (round % 4 == 3) {
      database.Kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
      ASSERT_TRUE(database.Start());
    }
    service->Kill();
  }

  auto service = StartSpooled();
  ASSERT_TRUE(WaitUntil([&] { return Metric("logcollector_spool_chunks") == 0.0; }, 90s))
      << service->Log();
  std::vector<std::string> stored;
  for (const auto& [address, text] : StoredBySender(database.server())) {
    const std::vector<std::string> own = Lines(text);
    // Each sender's lines in the order sent.
    EXPECT_TRUE(std::is_sorted(own.begin(), own.end())) << address;
    stored.insert(stored.end(), own.begin(), own.end());
  }
  std::sort(stored.begin(), stored.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(stored.size(), wanted.size());
  EXPECT_TRUE(stored == wanted) << "lines missing or repeated";
}

TEST_F(Spool, AFullSpoolHoldsTheSendersAndDropsNothing) {
  database.Kill();
  auto service = StartSpooled("SPOOL_MAX_BYTES=1MiB\n");
  // Far more than the spool and the sockets' buffers hold together.
  constexpr std::size_t kBytes = std::size_t{48} << 20;
  std::string payload;
  for (int n = 0; payload.size() < kBytes; ++n) payload += NumberedLine(0, n % 10000);
  Client client(port);
  const std::string address = client.LocalAddress();
  std::atomic<std::size_t> sentBytes{0};
  std::jthread sender([&] {
    std::size_t at = 0;
    while (at < payload.size()) {
      const ssize_t n = ::send(client.fd(), payload.data() + at, payload.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
      sentBytes = at;
    }
  });
  // Should the test end early, its send is ended before the thread is
  // joined: a held send would never return.
  struct EndSends {
    int fd;
    ~EndSends() { ::shutdown(fd, SHUT_RDWR); }
  } endSends{client.fd()};
  ASSERT_TRUE(service->WaitForLog("WARN\x1b[0m spool is full (", 20s)) << service->Log();
  // Held: the sender cannot send the rest, and the spool stays within its
  // bound and one chunk.
  std::this_thread::sleep_for(2s);
  const std::size_t held = sentBytes;
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sentBytes.load(), held);
  EXPECT_LT(held, kBytes);
  EXPECT_EQ(Metric("logcollector_spool_full"), 1.0);
  std::uintmax_t onDisk = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / "spool"))
    onDisk += entry.file_size();
  EXPECT_LE(onDisk, (std::uintmax_t{1} << 20) + 409600 + 64);
  EXPECT_EQ(CountOccurrences(service->Log(), "spool is full ("), 1) << "one line an episode";

  ASSERT_TRUE(database.Start());
  sender.join();
  EXPECT_EQ(sentBytes.load(), payload.size());
  ASSERT_TRUE(WaitAcknowledged(client.fd(), 60s));
  ASSERT_TRUE(WaitUntil(
      [&] { return StoredBySender(database.server())[address].size() == payload.size(); }, 60s))
      << StoredBySender(database.server())[address].size() << " of " << payload.size() << " bytes";
  EXPECT_TRUE(StoredBySender(database.server())[address] == payload);
  const std::string log = service->Log();
  // The drain through so small a bound fills it again, an episode each.
  EXPECT_EQ(CountOccurrences(log, "spool has room again: reading resumes"),
            CountOccurrences(log, "spool is full ("))
      << log;
  EXPECT_EQ(Metric("logcollector_spool_full"), 0.0);
}

TEST_F(Spool, ADamagedRecordIsQuarantinedATornTailCutAndTheRestStored) {
  database.Kill();
  const fs::path segment = FirstSegment();
  {
    auto service = StartSpooled();
    ASSERT_NO_FATAL_FAILURE(SpoolRecordsInOrder(*service, 3));
    ASSERT_EQ(service->Stop(), 0);
  }
  std::string bytes = ReadFile(segment);
  const auto records = RecordsOf(bytes);
  ASSERT_EQ(records.size(), 3u);
  ASSERT_NE(bytes.substr(records[1].at, records[1].bytes).find("record-1"), std::string::npos);
  const Layout layout = LayoutOf(bytes);
  bytes[records[1].at + layout.lengthAt + 4] ^= 0x20;  // the middle record's checksum
  // An append cut short by a crash: a header promising more than follows.
  const std::string torn =
      SyncOf(bytes) + std::string("\x40\x00\x00\x00\x01\x02\x03\x04partial", 15);
  bytes += torn;
  WriteFile(segment, bytes);

  ASSERT_TRUE(database.Start());
  auto service = StartSpooled();
  const std::string quarantine = (fs::path("spool") / "quarantine").string();
  ASSERT_TRUE(WaitUntil([&] { return StoredDocuments(database.server()).size() == 2; }, 30s))
      << service->Log();
  // Each record came on a connection of its own: in the order stored, not
  // by sender, whose addresses sort as their ports happen to.
  std::string stored;
  for (const StoredDocument& document : StoredDocuments(database.server())) {
    stored += FieldOf(document, "data");
  }
  EXPECT_EQ(stored, "record-0\nrecord-2\n");
  const std::string log = service->Log();
  EXPECT_EQ(CountOccurrences(log, "WARN\x1b[0m spool: cut off an unfinished record of " +
                                      std::to_string(torn.size()) + " bytes"),
            1)
      << log;
  EXPECT_EQ(CountOccurrences(log, "ERROR\x1b[0m spool: 1 damaged region(s) of "), 1) << log;
  const std::string kept = ReadFile(dir.path() / "spool" / "quarantine");
  EXPECT_NE(kept.find("record-1"), std::string::npos) << "the damaged record is kept";
  EXPECT_EQ(Metric("logcollector_spool_quarantined_total{reason=\"damaged\"}"), 1.0);
}

// A spool of many segments left by a stop: the service listens at once and
// checks the segments before the last while it serves; what they hold is
// stored whole but for a record damaged in the first, which is kept aside.
TEST_F(Spool, ASpoolOfManySegmentsIsCheckedWhileTheServiceListens) {
  database.Kill();
  std::string sent;
  std::string address;
  {
    auto service = StartSpooled();
    // Three segments and more, in chunks of up to a read each.
    for (int n = 0; sent.size() < (std::size_t{20} << 20); ++n) sent += NumberedLine(0, n % 10000);
    Client client(port);
    address = client.LocalAddress();
    client.Send(sent);
    EXPECT_TRUE(WaitAcknowledged(client.fd()));
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Metric("logcollector_received_bytes_total") == static_cast<double>(sent.size()) &&
                 Metric("logcollector_spool_chunks") ==
                     Metric("logcollector_chunks_received_total").value_or(-1);
        },
        60s))
        << service->Log();
    ASSERT_EQ(service->Stop(), 0);
  }
  // Every record's chunk, in order; the second of the first segment is
  // damaged on the disk.
  std::vector<fs::path> segments;
  for (const auto& entry : fs::directory_iterator(dir.path() / "spool")) {
    if (entry.path().extension() == ".spool") segments.push_back(entry.path());
  }
  std::sort(segments.begin(), segments.end());
  ASSERT_GE(segments.size(), 3u);
  std::string expected;
  std::size_t records = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string bytes = ReadFile(segments[i]);
    const auto placed = RecordsOf(bytes);
    for (std::size_t r = 0; r < placed.size(); ++r) {
      // The payload: version, ObjectId, the address's length and the
      // address, then the chunk.
      const std::string payload = bytes.substr(placed[r].at + 24, placed[r].bytes - 24);
      const std::size_t addressBytes =
          static_cast<unsigned char>(payload[13]) | static_cast<unsigned char>(payload[14]) << 8;
      const std::string chunk = payload.substr(15 + addressBytes);
      if (i == 0 && r == 1) {
        bytes[placed[r].at + 24 + payload.size() / 2] ^= 0x20;
        WriteFile(segments[i], bytes);
        continue;
      }
      expected += chunk;
      ++records;
    }
  }
  ASSERT_LT(expected.size(), sent.size());

  ASSERT_TRUE(database.Start());
  auto service = StartSpooled();
  ASSERT_TRUE(WaitUntil(
      [&] { return StoredBySender(database.server())[address].size() == expected.size(); }, 60s))
      << StoredBySender(database.server())[address].size() << " of " << expected.size()
      << " bytes\n"
      << service->Log();
  EXPECT_TRUE(StoredBySender(database.server())[address] == expected);
  const std::string log = service->Log();
  EXPECT_EQ(CountOccurrences(log, "INFO\x1b[0m spool: checking its earlier segments ("), 1) << log;
  EXPECT_EQ(CountOccurrences(log, "ERROR\x1b[0m spool: 1 damaged region(s) of "), 1) << log;
  EXPECT_EQ(CountOccurrences(log, "WARN\x1b[0m spool holds chunks back: " +
                                      std::to_string(records) + " chunks, "),
            1)
      << log;
  EXPECT_EQ(Metric("logcollector_spool_quarantined_total{reason=\"damaged\"}"), 1.0);
}

// A record damaged on the disk while the service runs is set aside when
// the replay reaches it, and the replay goes on behind it: nothing stays
// stuck, and the live path takes chunks again.
TEST_F(Spool, ARecordDamagedWhileTheServiceRunsIsSetAsideAndTheRestStored) {
  database.Kill();
  const fs::path segment = FirstSegment();
  auto service = StartSpooled();
  ASSERT_NO_FATAL_FAILURE(SpoolRecordsInOrder(*service, 5));
  {
    std::string bytes = ReadFile(segment);
    const auto records = RecordsOf(bytes);
    ASSERT_NE(bytes.substr(records[2].at, records[2].bytes).find("record-2"), std::string::npos);
    std::fstream file(segment, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(records[2].at + LayoutOf(bytes).recordHeader + 20));
    file.put('#');
  }
  // A replay that read its batch before the damage, and is still
  // connecting, gives up within the connect's budget of 3 s; the next one
  // reads the batch again and finds the damage.
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(database.Start());
  ASSERT_TRUE(WaitUntil([&] { return Metric("logcollector_spool_chunks") == 0.0; }, 60s))
      << service->Log();
  std::string stored;
  for (const StoredDocument& document : StoredDocuments(database.server())) {
    stored += FieldOf(document, "data");
  }
  EXPECT_EQ(stored, "record-0\nrecord-1\nrecord-3\nrecord-4\n");
  EXPECT_EQ(Metric("logcollector_spool_quarantined_total{reason=\"damaged\"}"), 1.0);
  EXPECT_EQ(CountOccurrences(service->Log(), "ERROR\x1b[0m spool: 1 damaged region(s) of "), 1)
      << service->Log();
  EXPECT_NE(ReadFile(dir.path() / "spool" / "quarantine").find("record-2"), std::string::npos);
  // Live again: the next chunk is inserted at once.
  {
    Client client(port);
    client.Send("live again\n");
  }
  ASSERT_TRUE(service->WaitForLog("{000 성공 {}}")) << service->Log();
  EXPECT_EQ(service->Stop(), 0);
}

// A stop that comes while the replay connects ends the replay there: it
// does not start a batch of its own bound after it.
TEST_F(Spool, AStopWhileTheReplayConnectsIsNotHeldByABatch) {
  // Connecting takes 2.5 s (its ping); an insert is never answered.
  DelayingProxy slow(database.server().port, {{"ping", 2500ms}, {"insert", 60s}});
  MongoServer viaProxy = database.server();
  viaProxy.port = slow.port();
  WriteFile(dir.path() / kCredentials, CredentialsJson(viaProxy, viaProxy.password));
  auto service = StartSpooled();
  {
    Client client(port);
    client.Send("held back\n");
  }
  // The live insert fails and holds the chunk back; the replay connects.
  ASSERT_TRUE(WaitUntil([&] { return slow.Connections() >= 2; }, 20s)) << service->Log();
  const auto start = std::chrono::steady_clock::now();
  service->RequestStop();
  EXPECT_EQ(service->WaitExit(30s), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // Within the stop's bound of 5 s (the connect's 2.5 s), not the connect
  // and then an insert that waits out its own bound (2.5 s + 3 s).
  EXPECT_LT(took, 5s) << std::chrono::duration<double>(took).count() << " s\n" << service->Log();
}

// A spool on a disk that fills up while the database is away: the chunks
// that the disk cannot take hold reading, as at the spool's own bound, and
// reach the database once it answers; none goes around the spool.
TEST_F(Spool, AFullDiskHoldsReadingAndLosesNothing) {
  const fs::path spool = dir.path() / "spool";
  ASSERT_EQ(::mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0)
      << "mounting a tmpfs needs root";
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{spool};
  database.Kill();
  auto service = StartSpooled();
  // Forty chunks of about 50 KB, twice what the disk holds.
  constexpr int kClients = 40;
  constexpr int kLines = 4600;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::string> sent(kClients);
  for (int c = 0; c < kClients; ++c) {
    for (int n = 0; n < kLines; ++n) sent[c] += NumberedLine(c, n);
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->Send(sent[c]);
  }
  ASSERT_TRUE(service->WaitForLog("WARN\x1b[0m spool is full (", 30s)) << service->Log();
  EXPECT_EQ(Metric("logcollector_spool_full"), 1.0);
  ASSERT_TRUE(database.Start());
  ASSERT_TRUE(WaitUntil([&] { return StoredLines(database.server()) >= kClients * kLines; }, 60s))
      << StoredLines(database.server()) << " of " << kClients * kLines << " lines stored\n"
      << service->Log();
  const auto stored = StoredBySender(database.server());
  for (int c = 0; c < kClients; ++c) {
    EXPECT_TRUE(stored.count(clients[c]->LocalAddress()) &&
                stored.at(clients[c]->LocalAddress()) == sent[c])
        << "client " << c;
  }
  EXPECT_EQ(StoredLines(database.server()), static_cast<std::size_t>(kClients * kLines));
  ASSERT_TRUE(service->WaitForLog("spool has room again: reading resumes")) << service->Log();
  EXPECT_EQ(Metric("logcollector_spool_full"), 0.0);
  EXPECT_EQ(CountOccurrences(service->Log(), "it is stored without the spool"), 0);
  clients.clear();
  EXPECT_EQ(service->Stop(), 0);
}

// A spooled chunk's record as a sender would forge it: the documented
// payload (version, ObjectId, address, chunk) naming an address that the
// sender never had.
std::string ForgedRecordPayload() {
  const std::string address = "198.51.100.23:514";
  std::string payload(1, '\x01');
  payload += std::string("\x65\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 12);
  payload += static_cast<char>(address.size());
  payload += '\0';
  payload += address;
  payload += "forged-by-its-sender\n";
  return payload;
}

// Whatever is damaged around a chunk that holds whole records of the
// spool's formats (the earlier one, and the current one with a marker of
// the sender's guess), no document is ever made from them; and a last
// record that is complete but fails its check is damage, kept and said,
// not an unfinished append.
TEST_F(Spool, NoDocumentIsForgedFromAChunkAndAnAcknowledgedRecordIsNeverDroppedInSilence) {
  std::string forged = "forged ";
  logcollector::storage::spool::AppendFrame(
      forged, logcollector::storage::spool::QuarantineFraming(), ForgedRecordPayload());
  logcollector::storage::spool::AppendFrame(forged, logcollector::storage::spool::NewFraming(),
                                            ForgedRecordPayload());
  enum class Damage { FlipLength, FlipPayload, Tear };
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    Damage damage;
    std::string stored;
    bool cutOff;
    bool damaged;
  } cases[] = {
      {"the forged chunk's length flipped",
       {"first\n", forged, "last\n"},
       Damage::FlipLength,
       "first\nlast\n",
       false,
       true},
      {"the forged chunk last, torn", {"first\n", forged}, Damage::Tear, "first\n", true, false},
      {"the last record whole, a byte flipped",
       {"first\n", "last\n"},
       Damage::FlipPayload,
       "first\n",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir own;
    fs::create_directories(own.path() / "spool");
    WriteFile(own.path() / kCredentials,
              CredentialsJson(database.server(), database.server().password));
    DropLogCollection(database.server());
    database.Kill();
    const fs::path segment = own.path() / "spool" / "00000000000000000001.spool";
    {
      auto service = StartService(own.path(), SpoolSettings());
      ASSERT_TRUE(Started(*service));
      for (std::size_t n = 0; n < c.chunks.size(); ++n) {
        Client client(port);
        client.Send(c.chunks[n]);
        ASSERT_TRUE(WaitForRecords(segment, n + 1)) << service->Log();
      }
      ASSERT_EQ(service->Stop(), 0);
    }
    std::string bytes = ReadFile(segment);
    const auto records = RecordsOf(bytes);
    ASSERT_EQ(records.size(), c.chunks.size());
    const Layout layout = LayoutOf(bytes);
    switch (c.damage) {
      case Damage::FlipLength:
        bytes[records[1].at + layout.lengthAt] ^= 0x40;
        break;
      case Damage::FlipPayload:
        bytes[records.back().at + layout.recordHeader + 20] ^= 0x40;
        break;
      case Damage::Tear:
        bytes.resize(bytes.size() - 5);
        break;
    }
    WriteFile(segment, bytes);

    ASSERT_TRUE(database.Start());
    auto service = StartService(own.path(), SpoolSettings());
    ASSERT_TRUE(Started(*service));
    // Done once the spool has nothing left to replay.
    ASSERT_TRUE(WaitUntil([&] { return Metric("logcollector_spool_chunks") == 0.0; }, 30s))
        << service->Log();
    std::string stored;
    for (const StoredDocument& document : StoredDocuments(database.server())) {
      EXPECT_NE(FieldOf(document, "address"), "198.51.100.23:514") << "a forged document";
      stored += FieldOf(document, "data");
    }
    EXPECT_EQ(stored, c.stored);
    const std::string log = service->Log();
    EXPECT_EQ(CountOccurrences(log, "spool: cut off an unfinished record"), c.cutOff ? 1 : 0)
        << log;
    EXPECT_EQ(CountOccurrences(log, "ERROR\x1b[0m spool: 1 damaged region(s) of "),
              c.damaged ? 1 : 0)
        << log;
    EXPECT_EQ(Metric("logcollector_spool_quarantined_total{reason=\"damaged\"}"),
              c.damaged ? 1.0 : 0.0);
    EXPECT_EQ(service->Stop(), 0);
  }
}

}  // namespace

namespace {

// Settings of the spool that cannot be honoured stop the service before it
// listens; a spool asked of another save type is said and not used.
TEST(SpoolSettings, ASpoolThatCannotBeUsedStopsTheService) {
  struct Case {
    std::string settings;
    std::string error;
  };
  const Case cases[] = {
      {"SPOOL_DIR=missing\n", "SPOOL_DIR: \"missing\" is not a directory"},
      {"SPOOL_DIR=a-file\n", "SPOOL_DIR: \"a-file\" is not a directory"},
      {"SPOOL_DIR=spool\nSPOOL_MAX_BYTES=lots\n", "SPOOL_MAX_BYTES: \"lots\" is not a size"},
      {"SPOOL_DIR=spool\nSPOOL_MAX_BYTES=0\n", "SPOOL_MAX_BYTES: \"0\" is not a size: it is zero"},
      {"SPOOL_DIR=spool\nSPOOL_MAX_BYTES=5TB\n", "SPOOL_MAX_BYTES: \"5TB\" is not a size"},
      {"SPOOL_DIR=spool\nSPOOL_MAX_BYTES=99999999999GiB\n",
       "SPOOL_MAX_BYTES: \"99999999999GiB\" is not a size: it is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    TempDir dir;
    fs::create_directories(dir.path() / "spool");
    WriteFile(dir.path() / "a-file", "");
    const int port = FreePort();
    auto service = StartService(dir.path(), Settings(port, 2) + c.settings);
    EXPECT_EQ(service->WaitExit(10s), 1);
    const std::string log = service->Log();
    EXPECT_NE(log.find(ErrorStart("invalid setting " + c.error)), std::string::npos) << log;
    EXPECT_NE(log.find("; the service does not start"), std::string::npos) << log;
    // It ended before its start line: it never listened.
    EXPECT_EQ(log.find("Debugger Start - port"), std::string::npos) << log;
  }
}

// One directory serves one instance: a second one that names it stops
// before it listens, and the first goes on.
TEST(SpoolSettings, ASecondInstanceOnTheSameSpoolStopsAndNamesIt) {
  TempDir dir;
  fs::create_directories(dir.path() / "spool");
  const int port = FreePort();
  auto first = StartService(dir.path(), Settings(port, 2) + "SPOOL_DIR=spool\n");
  ASSERT_TRUE(Started(*first));
  TempDir other;
  const std::string spool = (dir.path() / "spool").string();
  auto second = StartService(other.path(), Settings(FreePort(), 2) + "SPOOL_DIR=" + spool + "\n");
  EXPECT_EQ(second->WaitExit(20s), 1);
  const std::string log = second->Log();
  EXPECT_EQ(CountOccurrences(log, ErrorStart("invalid setting SPOOL_DIR: \"" + spool +
                                             "\" is in use by another instance")),
            1)
      << log;
  EXPECT_EQ(log.find("Debugger Start - port"), std::string::npos) << log;
  {
    Client client(port);
    client.Send("still served");
  }
  EXPECT_TRUE(first->WaitForLog("connection is closed from client")) << first->Log();
  EXPECT_EQ(first->Stop(), 0);
}

TEST(SpoolSettings, ASpoolForAnotherSaveTypeIsSaidOnceAndNotUsed) {
  TempDir dir;
  fs::create_directories(dir.path() / "spool");
  const int port = FreePort();
  auto service = StartService(dir.path(), Settings(port, 1) + "SPOOL_DIR=spool\n");
  ASSERT_TRUE(Started(*service));
  {
    Client client(port);
    client.Send("to the file");
  }
  ASSERT_TRUE(service->WaitForLog("connection is closed from client"));
  const std::string log = service->Log();
  EXPECT_EQ(CountOccurrences(log,
                             "WARN\x1b[0m SPOOL_DIR is set, but the save type is not 2: the "
                             "spool is not used"),
            1)
      << log;
  EXPECT_TRUE(fs::is_empty(dir.path() / "spool"));
  EXPECT_EQ(ReadLogDirectory(dir.path() / "log"), "to the file");
}

}  // namespace
