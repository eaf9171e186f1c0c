#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/proxy_protocol.hpp"
#include "support/service.hpp"
#include "support/tls.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// A service storing chunks in files, listening on a port of its own.
class FileService : public ::testing::Test {
 protected:
  void StartService(std::string_view saveType = "1") {
    // The namespace must be spelled out: inside the class the member of the same name hides the
    // support function.
    service = testsupport::StartService(dir.path(), "SAVE_TYPE=" + std::string(saveType) +
                                                        "\nPORT=" + std::to_string(port) +
                                                        "\nIP_ADDRESS=127.0.0.1\n");
    ASSERT_TRUE(Started(*service));
  }

  // Members are destroyed in reverse order, so the service goes before the directory it writes to.
  // Keep the directory declared first.
  TempDir dir;
  int port = FreePort();
  std::unique_ptr<Service> service;
};

TEST_F(FileService, LogsAndStoresAChunkThenTheClosing) {
  StartService();
  std::string address;
  {
    // The address has to be read while the client exists. The end of the block destroys the
    // client, which closes the connection and brings the log line awaited below.
    Client client(port);
    ASSERT_TRUE(client.connected());
    address = client.LocalAddress();
    client.Send("hello world\n");
  }
  ASSERT_TRUE(service->WaitForLog("connection is closed from client; " + address));
  const std::string log = service->Log();
  // The "received length" message ends in a line feed, so an empty line follows.
  const std::string expected = InfoLine("received length: 12 from " + address + "\n");
  // Each search starts at the previous hit, so the test fixes the order too: length, chunk, then
  // closing. The 12 counts the eleven characters of the text and its line feed.
  const std::size_t lengthLine = log.find(expected);
  ASSERT_NE(lengthLine, std::string::npos) << log;
  const std::size_t chunkLine = log.find(InfoLine("hello world\n"), lengthLine);
  ASSERT_NE(chunkLine, std::string::npos) << log;
  EXPECT_LT(chunkLine, log.find(ErrorLine("connection is closed from client; " + address)));
  EXPECT_EQ(ReadLogDirectory(dir.path() / "log"), "hello world\n");
}

TEST_F(FileService, LargeMessageArrivesInBoundedChunksAndIsStoredByteForByte) {
  StartService();
  std::string payload(1000000, '\0');
  // The pattern runs 0, 138, 25 and so on through all 251 values before it repeats. A lost or
  // swapped 409600-byte chunk would show, since that size is not a multiple of 251.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7919 % 251);
  std::string address;
  {
    Client client(port);
    address = client.LocalAddress();
    client.Send(payload);
  }
  ASSERT_TRUE(service->WaitForLog("connection is closed from client; " + address, 20s));
  const std::string log = service->Log();
  const std::string marker = "received length: ";
  int chunks = 0;
  std::size_t total = 0;
  for (std::size_t pos = log.find(marker); pos != std::string::npos;
       pos = log.find(marker, pos + 1)) {
    // The number parse stops at the first character that is not a digit, so the rest of the log
    // after the length does no harm.
    std::size_t length = std::stoul(log.substr(pos + marker.size()));
    EXPECT_LE(length, 409600u);
    total += length;
    ++chunks;
  }
  // 1000000 bytes at no more than 409600 each need at least three chunks. There may be more,
  // because a read can return less than the limit.
  EXPECT_GE(chunks, 3);
  EXPECT_EQ(total, payload.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing a megabyte of binary data.
  EXPECT_TRUE(ReadLogDirectory(dir.path() / "log") == payload);
}

TEST_F(FileService, ConcurrentClientsLoseNothing) {
  StartService();
  constexpr std::size_t kBytesEach = 2 << 20;
  std::vector<std::thread> clients;
  // Sized before the threads start: each thread writes its own element, so no lock is needed, and
  // the strings are read only after the joins.
  std::vector<std::string> addresses(2);
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, since the loop changes it while the threads run.
    clients.emplace_back([&, i] {
      Client client(port, i == 0 ? "127.0.0.1" : "::1");
      addresses[i] = client.LocalAddress();
      std::string block(64 * 1024, i == 0 ? 'A' : 'B');
      // The total is a multiple of the block, 32 sends of 64 KiB, so each client sends exactly 2
      // MiB.
      for (std::size_t sent = 0; sent < kBytesEach; sent += block.size()) client.Send(block);
    });
  }
  for (auto& client : clients) client.join();
  for (const auto& address : addresses) {
    ASSERT_TRUE(service->WaitForLog("connection is closed from client; " + address, 20s));
  }
  // The bracket shows that the second client really came over IPv6.
  EXPECT_EQ(addresses[1].front(), '[');
  const std::string stored = ReadLogDirectory(dir.path() / "log");
  // Chunks of the two clients may interleave in any order, so only the amounts are compared. Both
  // counts together with the total size rule out lost, repeated and foreign bytes.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), 'A'), static_cast<long>(kBytesEach));
  EXPECT_EQ(std::count(stored.begin(), stored.end(), 'B'), static_cast<long>(kBytesEach));
  EXPECT_EQ(stored.size(), 2 * kBytesEach);
}

TEST_F(FileService, IdleConnectionDoesNotHoldUpOthers) {
  StartService();
  Client idle(port);  // connected first, sends nothing, stays open
  ASSERT_TRUE(idle.connected());
  Client busy(port);
  busy.Send("served meanwhile");
  EXPECT_TRUE(service->WaitForLog(InfoLine("served meanwhile"))) << service->Log();
  // The log line does not prove that the chunk is in its file yet, so the directory is polled, and
  // its existence is checked before it is read.
  EXPECT_TRUE(WaitUntil([&] {
    return fs::exists(dir.path() / "log") &&
           ReadLogDirectory(dir.path() / "log") == "served meanwhile";
  }));
}

TEST_F(FileService, ResetConnectionIsAReceiveFailure) {
  StartService();
  Client client(port);
  client.Send("x");
  // The byte must have been read before the reset, which may otherwise discard it unread.
  ASSERT_TRUE(service->WaitForLog(InfoLine("x")));
  client.Reset();
  ASSERT_TRUE(service->WaitForLog(ErrorLine("fail to receive data; err:Connection reset by peer")))
      << service->Log();
  EXPECT_EQ(CountOccurrences(service->Log(), "connection is closed from client"), 0);
}

TEST_F(FileService, ConsoleSaveTypeLogsButStoresNothing) {
  StartService("3");
  {
    Client client(port);
    client.Send("only logged");
  }
  ASSERT_TRUE(service->WaitForLog("connection is closed from client"));
  EXPECT_EQ(CountOccurrences(service->Log(), InfoLine("only logged")), 1);
  EXPECT_FALSE(fs::exists(dir.path() / "log"));
}

TEST_F(FileService, LogPathThatIsAFileFailsEveryChunkAndCreatesNothing) {
  WriteFile(dir.path() / "log", "not a directory");
  StartService();
  {
    Client client(port);
    client.Send("lost");
  }
  ASSERT_TRUE(service->WaitForLog("connection is closed from client"));
  const std::string log = service->Log();
  // Joining an empty name leaves a trailing separator, so the match covers the directory part of
  // the path and leaves the file name open.
  EXPECT_TRUE(HasLineEndingInSystemError(
      log, ErrorStart("open " + ServicePath(dir.path() / "log" / "")), ": Not a directory"))
      << log;
  EXPECT_EQ(ReadFile(dir.path() / "log"), "not a directory");
}

TEST_F(FileService, ExistingMinuteFileIsAppendedTo) {
  StartService();
  {
    Client client(port);
    client.Send("first");
  }
  ASSERT_TRUE(service->WaitForLog("connection is closed from client", 10s, 1));
  {
    Client client(port);
    client.Send("second");
  }
  // The log still holds the first closing line, so the wait is for two of them.
  ASSERT_TRUE(service->WaitForLog("connection is closed from client", 10s, 2));
  EXPECT_EQ(ReadLogDirectory(dir.path() / "log"), "firstsecond");
}

TEST(Receiver, PortInUseEndsTheProcessWithStatusZero) {
  TempDir dir;
  const int port = FreePort();
  Listener blocker(port);
  ASSERT_TRUE(blocker.listening());

  WriteSettings(dir.path(), "SAVE_TYPE=1\nPORT=" + std::to_string(port) + "\n");
  Service service(dir.path());
  auto status = service.WaitExit(10s);
  ASSERT_TRUE(status.has_value());
  // A failed bind shows in the log only; the exit status does not tell it from a normal end.
  EXPECT_EQ(*status, 0);
  const std::string log = service.Log();
  EXPECT_NE(log.find(ErrorStart("fail to bind address to " + std::to_string(port) + "\nerror : ")),
            std::string::npos)
      << log;
  EXPECT_TRUE(HasLineEndingInSystemError(
      log, "error : listen tcp :" + std::to_string(port) + ": bind: ", "Address already in use"))
      << log;
}

TEST(Receiver, StartsWithDefaultsWhenThereAreNoSettings) {
  TempDir dir;
  auto service = StartService(dir.path(), "");
  ASSERT_TRUE(Started(*service));
  const std::string log = service->Log();
  EXPECT_EQ(log.find("LogType"), std::string::npos);
  const std::size_t defaults = log.find(InfoLine("Debugger Start - default"));
  ASSERT_NE(defaults, std::string::npos) << log;
  EXPECT_NE(log.find(InfoLine("Debugger Start - port 3000, type 1"), defaults), std::string::npos);
  // The database driver stays untouched until a chunk needs it: no shared
  // memory file that a killed process would leave behind.
  EXPECT_FALSE(fs::exists("/dev/shm/mongoc-" + std::to_string(service->pid())));
}

// A stop stores every byte that the service's system had acknowledged to its
// clients. The service is held (SIGSTOP) while they send, so that their
// bytes wait unread in its sockets when the stop comes.
TEST(Stop, EveryByteTheSystemAcknowledgedIsStored) {
  TempDir pkiDir;
  TestPki pki(pkiDir.path());
  ASSERT_TRUE(pki.made);
  struct Case {
    const char* name;
    int clients;
    bool tls;
  } cases[] = {{"one client", 1, false},
               {"eight clients", 8, false},
               {"one TLS client", 1, true},
               {"four TLS clients", 4, true}};
  std::string text(10000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const int port = FreePort();
    std::string settings = Settings(port);
    if (c.tls) {
      settings += "TLS_CERT_FILE=" + pki.serverCertificate.string() +
                  "\nTLS_KEY_FILE=" + pki.serverKey.string() + "\n";
    }
    auto service = StartService(dir.path(), settings);
    ASSERT_TRUE(Started(*service));
    std::vector<std::unique_ptr<Client>> plain;
    std::vector<std::unique_ptr<TlsClient>> secure;
    // Each is served before the service is held: its first byte is logged.
    for (int i = 0; i < c.clients; ++i) {
      if (c.tls) {
        secure.push_back(std::make_unique<TlsClient>(port, TlsClientOptions{}));
        ASSERT_TRUE(secure.back()->Send("<"));
      } else {
        plain.push_back(std::make_unique<Client>(port));
        plain.back()->Send("<");
      }
    }
    ASSERT_TRUE(service->WaitForLog("received length: 1 from", 10s, c.clients)) << service->Log();
    // Counts the one byte that each client has already sent. With eight clients the total ends at
    // 8 + 8 * 30000 = 240008.
    std::size_t sent = c.clients;
    ASSERT_EQ(::kill(service->pid(), SIGSTOP), 0);
    // Less than a held receiver's window, so that all of it is acknowledged.
    for (int block = 0; block < 3; ++block) {
      for (auto& client : plain) {
        client->Send(text);
        sent += text.size();
      }
      for (auto& client : secure) {
        ASSERT_TRUE(client->Send(text));
        sent += text.size();
      }
    }
    // Only acknowledged bytes are covered by the promise, so this wait comes before the stop.
    // SIGTERM then stays pending on the held process until SIGCONT lets it run, with the data
    // still unread.
    for (auto& client : plain) EXPECT_TRUE(WaitAcknowledged(client->fd()));
    for (auto& client : secure) EXPECT_TRUE(WaitAcknowledged(client->fd()));
    ::kill(service->pid(), SIGTERM);
    ::kill(service->pid(), SIGCONT);
    EXPECT_EQ(service->WaitExit(20s), 0);
    // For TLS clients too, this counts the bytes of the text, not those of the encrypted records.
    EXPECT_EQ(ReadLogDirectory(dir.path() / "log").size(), sent);
  }
}

// The bytes that the service's socket holds unread for the connection
// from the client's port; nothing when there is no such connection.
std::optional<unsigned long> UnreadBytes(pid_t pid, int servicePort, int clientPort) {
  for (const TcpSocket& socket : TcpSockets(pid)) {
    if (socket.localPort == servicePort && socket.remotePort == clientPort) {
      return socket.unreadBytes;
    }
  }
  return std::nullopt;
}

// A stop takes what the socket of a connection that is still sending its
// PROXY header holds: the rest of the header, and the chunk behind it.
TEST(Stop, TheBytesOfAConnectionStillInItsProxyHeaderAreStored) {
  TempDir dir;
  const int port = FreePort();
  auto service = StartService(dir.path(), Settings(port) + "PROXY_PROTOCOL_FROM=127.0.0.1\n");
  ASSERT_TRUE(Started(*service));
  Client balancer(port);
  ASSERT_TRUE(balancer.connected());
  const std::string address = balancer.LocalAddress();
  const int clientPort = std::stoi(address.substr(address.rfind(':') + 1));
  const std::string header = ProxyV1("192.0.2.7", 1);
  // The header's start, taken by the service, which then waits for the rest.
  balancer.Send(header.substr(0, 10));
  ASSERT_TRUE(WaitUntil([&] { return UnreadBytes(service->pid(), port, clientPort) == 0ul; }, 10s));
  ASSERT_EQ(::kill(service->pid(), SIGSTOP), 0);
  balancer.Send(header.substr(10) + "sent before the stop\n");
  EXPECT_TRUE(WaitAcknowledged(balancer.fd()));
  ::kill(service->pid(), SIGTERM);
  ::kill(service->pid(), SIGCONT);
  // Drained, as a balancer's connection is, until the balancer ends it.
  balancer.Close();
  EXPECT_EQ(service->WaitExit(20s), 0);
  EXPECT_EQ(fs::exists(dir.path() / "log") ? ReadLogDirectory(dir.path() / "log") : "",
            "sent before the stop\n")
      << service->Log();
}

// A stop takes what the sockets of connections that are still in their TLS
// handshake hold: the handshake's end, and the chunk sent right behind it.
// The service is held (SIGSTOP) once it has done its side of each
// handshake, so that each client's last message waits unread when the stop
// comes.
TEST(Stop, TheBytesOfConnectionsStillInTheirTlsHandshakeAreStored) {
  TempDir pkiDir;
  TestPki pki(pkiDir.path());
  ASSERT_TRUE(pki.made);
  TempDir dir;
  const int port = FreePort();
  auto service =
      StartService(dir.path(), Settings(port) + "TLS_CERT_FILE=" + pki.serverCertificate.string() +
                                   "\nTLS_KEY_FILE=" + pki.serverKey.string() + "\n");
  ASSERT_TRUE(Started(*service));
  constexpr int kClients = 8;
  std::latch handshaken(kClients);
  std::latch held(1);
  std::vector<std::unique_ptr<TlsClient>> clients(kClients);
  {
    std::vector<std::jthread> connecting;
    for (int i = 0; i < kClients; ++i) {
      connecting.emplace_back([&, i] {
        bool waited = false;
        clients[i] = std::make_unique<TlsClient>(
            port, TlsClientOptions{.withHandshakeEnd = "sent before the stop\n",
                                   .beforeHandshakeEndLeaves = [&] {
                                     waited = true;
                                     handshaken.count_down();
                                     held.wait();
                                   }});
        if (!waited) handshaken.count_down();  // failed: the test fails below
      });
    }
    handshaken.wait();
    EXPECT_EQ(::kill(service->pid(), SIGSTOP), 0);
    held.count_down();
  }
  for (const auto& client : clients) {
    ASSERT_TRUE(client->handshaken()) << client->failure();
    EXPECT_TRUE(WaitAcknowledged(client->fd()));
  }
  ::kill(service->pid(), SIGTERM);
  ::kill(service->pid(), SIGCONT);
  EXPECT_EQ(service->WaitExit(20s), 0);
  std::string all;
  for (int i = 0; i < kClients; ++i) all += "sent before the stop\n";
  EXPECT_EQ(fs::exists(dir.path() / "log") ? ReadLogDirectory(dir.path() / "log") : "", all)
      << service->Log();
}

}  // namespace
