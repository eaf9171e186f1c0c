// Load and faults: many clients, running out of descriptors, a full disk,
// and a database that goes away and comes back.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/ferretdb.hpp"
#include "support/mongo.hpp"
#include "support/service.hpp"
#include "support/tls.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

std::uint64_t StoredBytes(const fs::path& directory) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) total += entry.file_size(ec);
  return total;
}

bool WaitForStoredBytes(const fs::path& directory, std::uint64_t bytes,
                        std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (StoredBytes(directory) < bytes) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(Load, TwoHundredClientsOfOneMebibyteLoseNothing) {
  TempDir dir;
  const int port = FreePort();
  WriteSettings(dir.path(), Settings(port));
  Service service(dir.path(), {.keepLog = false});

  constexpr int kClients = 200;
  constexpr std::size_t kBytesEach = 1 << 20;
  // No framing means chunks of different clients interleave in the files,
  // so the check is a byte histogram over everything stored.
  std::array<std::uint64_t, 256> expected{};
  std::vector<std::string> payloads(kClients);
  for (int c = 0; c < kClients; ++c) {
    std::string& payload = payloads[c];
    for (int line = 0; payload.size() < kBytesEach; ++line) {
      payload += "client " + std::to_string(c) + " line " + std::to_string(line) + "\n";
    }
    payload.resize(kBytesEach);
    for (unsigned char byte : payload) ++expected[byte];
  }
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(port);
      ASSERT_TRUE(client.connected());
      client.Send(payloads[c]);
    });
  }
  for (auto& client : clients) client.join();
  ASSERT_TRUE(WaitForStoredBytes(dir.path() / "log", kClients * kBytesEach, 120s))
      << StoredBytes(dir.path() / "log");
  std::this_thread::sleep_for(200ms);  // nothing more may arrive
  const std::string stored = ReadLogDirectory(dir.path() / "log");
  ASSERT_EQ(stored.size(), kClients * kBytesEach);
  std::array<std::uint64_t, 256> got{};
  for (unsigned char byte : stored) ++got[byte];
  EXPECT_TRUE(got == expected);
}

TEST(Load, ThousandsOfIdleConnectionsAreServedOnAFixedSetOfThreads) {
  // The service starts with the soft open-files limit that service managers
  // commonly hand out, and raises it itself.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr int kSources = 4;
  constexpr int kPerSource = 1000;
  constexpr int kConnections = kSources * kPerSource;
  ASSERT_GE(limit.rlim_max, rlim_t{kConnections + 1000}) << "too few descriptors for this test";
  limit.rlim_cur = limit.rlim_max;  // this test's own end of every connection
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  TempDir dir;
  const int port = FreePort();
  WriteSettings(dir.path(), Settings(port));
  const std::string nofile = "--nofile=1024:" + std::to_string(limit.rlim_max);
  Service service(dir.path(), {.launcher = {"/usr/bin/prlimit", nofile, "--"}});
  {
    Client probe(port);  // waits until the service listens
    ASSERT_TRUE(probe.connected());
  }
  ASSERT_TRUE(service.WaitForLog("connection is closed from client"));
  const int threads = service.SettledThreads();
  const int descriptors = service.SettledDescriptors();

  std::vector<int> sockets;
  // Closed with a reset: no port of these thousands stays behind in
  // TIME_WAIT, where it would keep later tests from listening on it.
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      const linger reset{1, 0};
      for (int fd : fds) {
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
      }
    }
  } closeAll{sockets};
  std::string expected;
  for (int source = 0; source < kSources; ++source) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + source);  // 127.0.0.2 and on
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    for (int n = 0; n < kPerSource; ++n) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockets.push_back(fd);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0)
          << std::strerror(errno);
    }
  }
  // Every connection accepted and idle.
  EXPECT_TRUE(
      WaitUntil([&] { return service.OpenDescriptors() >= descriptors + kConnections; }, 30s))
      << service.OpenDescriptors() << " descriptors";
  EXPECT_EQ(service.Threads(), threads);

  for (std::size_t n = 0; n < sockets.size(); ++n) {
    const std::string line = "connection " + std::to_string(n) + "\n";
    ASSERT_EQ(::send(sockets[n], line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    expected += line;
  }
  ASSERT_TRUE(WaitForStoredBytes(dir.path() / "log", expected.size(), 60s))
      << StoredBytes(dir.path() / "log") << " of " << expected.size() << " bytes";
  EXPECT_EQ(service.Threads(), threads);
  auto lines = [](const std::string& text) {
    std::vector<std::string> sorted;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) sorted.push_back(line);
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  };
  EXPECT_EQ(lines(ReadLogDirectory(dir.path() / "log")), lines(expected));
}

TEST(Faults, RunningOutOfDescriptorsNeitherSpinsNorStopsTheService) {
  TempDir dir;
  const int port = FreePort();
  auto service = StartService(dir.path(), Settings(port),
                              {.launcher = {"/usr/bin/prlimit", "--nofile=32:32", "--"}});
  ASSERT_TRUE(Started(*service));

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 48; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->Send("held " + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(service->WaitForLog("fail to accept; err:Too many open files")) << service->Log();
  const double cpuBefore = CpuSeconds(service->pid());
  std::this_thread::sleep_for(2s);
  // A spinning accept loop would burn close to the whole two seconds.
  EXPECT_LT(CpuSeconds(service->pid()) - cpuBefore, 0.3);

  clients.clear();
  Client late(port);
  late.Send("served again");
  EXPECT_TRUE(service->WaitForLog(InfoLine("served again"), 15s)) << service->Log();
}

TEST(Faults, StandardErrorWithoutAReaderDoesNotStopTheService) {
  TempDir dir;
  const int port = FreePort();
  WriteSettings(dir.path(), Settings(port));
  // Standard error is a pipe whose reader has already gone.
  Service service(dir.path(), {.stderrWithoutReader = true});
  {
    Client client(port);
    ASSERT_TRUE(client.connected());
    client.Send("still stored");
  }
  EXPECT_TRUE(WaitUntil([&] { return StoredBytes(dir.path() / "log") == 12; }, 10s));
  {
    Client client(port);
    ASSERT_TRUE(client.connected()) << "the service has ended";
  }
}

TEST(Faults, ClosedStandardDescriptorsAreNeverGivenToAClient) {
  TempDir dir;
  const int port = FreePort();
  WriteSettings(dir.path(), Settings(port));
  Service service(dir.path(), {.closedStandardDescriptors = true});
  Client client(port);
  ASSERT_TRUE(client.connected());
  client.Send("kept");
  ASSERT_TRUE(WaitForStoredBytes(dir.path() / "log", 4, 10s));
  // Had a socket taken descriptor 2, this client would receive every
  // console line, other clients' chunks included.
  for (int fd = 0; fd <= 2; ++fd) {
    const auto link = "/proc/" + std::to_string(service.pid()) + "/fd/" + std::to_string(fd);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(link, ec), "/dev/null") << "descriptor " << fd;
  }
}

// A log directory on a tmpfs of 64 KiB that the test mounts.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir.path() / "log");
    ASSERT_EQ(::mount("tmpfs", (dir.path() / "log").c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0)
        << "mounting a tmpfs needs root";
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2((dir.path() / "log").c_str(), MNT_DETACH);
  }
  TempDir dir;
  bool mounted = false;
};

TEST_F(FullDisk, ChunkThatDoesNotFitIsLoggedAndStorageResumesWhenSpaceIsFreed) {
  const int port = FreePort();
  auto service = StartService(dir.path(), Settings(port));
  ASSERT_TRUE(Started(*service));
  {
    Client client(port);
    client.Send(std::string(200 * 1024, 'x'));
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        return HasLineEndingInSystemError(service->Log(), ErrorStart("write "),
                                          "No space left on device");
      },
      10s))
      << service->Log();
  // A read may deliver less than was sent: the rest of the first client's
  // bytes must have been handled before the directory is emptied.
  ASSERT_TRUE(service->WaitForLog("connection is closed from client", 10s, 1)) << service->Log();

  for (const auto& entry : fs::directory_iterator(dir.path() / "log")) fs::remove(entry.path());
  {
    Client client(port);
    client.Send("fits again");
  }
  ASSERT_TRUE(service->WaitForLog("connection is closed from client", 10s, 2));
  EXPECT_EQ(ReadLogDirectory(dir.path() / "log"), "fits again");
}

// A FerretDB of the test's own, which it stops and starts again.
class DatabaseRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("LOGCOLLECTOR_TEST_FERRETDB");
    ASSERT_NE(binary, nullptr) << "run the tests through scripts/test.sh, which installs FerretDB";
    ferretdbBinary = binary;
    fs::create_directories(dataDir.path() / "data");
    server.port = FreePort();
    server.username = "restart";
    server.password = "restart-" + std::to_string(::getpid());
    StartDatabase();
  }

  void StartDatabase() {
    database = std::make_unique<Service>(
        dataDir.path(),
        ServiceOptions{.launcher = {},  // a Linux program, even when the service runs under Wine
                       .binary = ferretdbBinary,
                       .arguments = FerretDbArguments(dataDir.path(), server)});
    ASSERT_TRUE(PeerListens(server.port)) << database->Log();
  }

  std::string ferretdbBinary;
  TempDir dataDir;
  MongoServer server;
  std::unique_ptr<Service> database;
};

TEST_F(DatabaseRestart, ChunksFailWhileItIsDownAndAreStoredOnceItIsBack) {
  TempDir dir;
  const int port = FreePort();
  WriteFile(dir.path() / "common" / "database" / "mongodb" / "mongodb_auth.json",
            CredentialsJson(server, server.password));
  auto service = StartService(dir.path(), Settings(port, 2));
  ASSERT_TRUE(Started(*service));

  Client client(port);
  client.Send("before the stop");
  ASSERT_TRUE(service->WaitForLog("{000 성공 {}}"));
  const int descriptors = service->SettledDescriptors();
  const int threads = service->SettledThreads();

  database->Kill();
  for (int i = 1; i <= 3; ++i) {
    client.Send("while down " + std::to_string(i));
    ASSERT_TRUE(service->WaitForLog("{100 DB 접속에 실패 했습니다. {}}", 10s, i)) << service->Log();
  }
  StartDatabase();
  client.Send("after the start");
  ASSERT_TRUE(service->WaitForLog("{000 성공 {}}", 10s, 2)) << service->Log();
  EXPECT_TRUE(WaitUntil([&] { return service->OpenDescriptors() == descriptors; }))
      << service->OpenDescriptors() << " descriptors, " << descriptors << " before";
  EXPECT_EQ(service->Threads(), threads);

  auto documents = StoredDocuments(server);
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[1][4].second, "after the start");
}

}  // namespace

namespace {

// A JSON string's text: backslashes (Windows paths under Wine) escaped.
std::string JsonText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// FerretDB with a TLS listener beside its plain one (through which the test
// reads the documents back); the connection string's options after the
// port make the service's client use TLS and check the server against a CA.
TEST(DatabaseOverTls, ChunksAreStoredThroughTheTlsListenerOfATrustedServerOnly) {
  const char* binary = std::getenv("LOGCOLLECTOR_TEST_FERRETDB");
  ASSERT_NE(binary, nullptr) << "run the tests through scripts/test.sh, which installs FerretDB";
  TempDir pkiDir;
  TestPki pki(pkiDir.path());
  ASSERT_TRUE(pki.made);
  TempDir dataDir;
  fs::create_directories(dataDir.path() / "data");
  MongoServer server{.port = FreePort(), .username = "tls", .password = "tls-secret"};
  const int tlsPort = FreePort();
  Service database(
      dataDir.path(),
      ServiceOptions{.launcher = {},  // a Linux program, even when the service runs under Wine
                     .binary = binary,
                     .arguments = FerretDbArguments(
                         dataDir.path(), server,
                         {"--listen-tls=127.0.0.1:" + std::to_string(tlsPort),
                          "--listen-tls-cert-file=" + pki.serverCertificate.string(),
                          "--listen-tls-key-file=" + pki.serverKey.string()})});
  ASSERT_TRUE(PeerListens(server.port)) << database.Log();
  ASSERT_TRUE(PeerListens(tlsPort)) << database.Log();

  struct Case {
    std::filesystem::path ca;
    bool stored;
  };
  int chunks = 0;
  std::string storedChunk;
  // The untrusted case first: on Windows the driver adds a tlsCAFile's
  // certificates to the system's trusted store, for good.
  for (const Case& c : {Case{pki.otherCaCertificate, false}, Case{pki.caCertificate, true}}) {
    SCOPED_TRACE(c.ca.string());
    // Wine's Secure Channel does not check a server's certificate at all:
    // the refusal is the Linux build's to prove.
    if (!c.stored && !ServiceLauncher().empty()) continue;
    TempDir dir;
    const int port = FreePort();
    WriteFile(dir.path() / "common" / "database" / "mongodb" / "mongodb_auth.json",
              "{\"username\": \"tls\", \"password\": \"tls-secret\", \"hostname\": \"127.0.0.1\", "
              "\"port\": \":" +
                  std::to_string(tlsPort) + "/?tls=true&tlsCAFile=" + JsonText(ServicePath(c.ca)) +
                  "\"}");
    auto service = StartService(dir.path(), Settings(port, 2));
    ASSERT_TRUE(Started(*service));
    const std::string chunk = "over tls " + std::to_string(++chunks);
    if (c.stored) storedChunk = chunk;
    {
      Client client(port);
      client.Send(chunk);
    }
    ASSERT_TRUE(service->WaitForLog("connection is closed from client"));
    if (c.stored) {
      EXPECT_TRUE(service->WaitForLog("{000 성공 {}}")) << service->Log();
    } else {
      EXPECT_TRUE(service->WaitForLog("{100 DB 접속에 실패 했습니다. {}}")) << service->Log();
    }
  }
  auto documents = StoredDocuments(server);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0][4], (std::pair<std::string, std::string>{"data", storedChunk}));
}

}  // namespace
