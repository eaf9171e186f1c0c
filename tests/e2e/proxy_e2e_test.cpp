// Connections from trusted load balancers begin with a PROXY protocol
// header: the client it names is the one shown and stored.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/proxy_protocol.hpp"
#include "support/service.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// An absent log directory reads as an empty string, so a test whose chunks were all refused can
// compare with "" whether or not the directory was ever made.
std::string StoredText(const fs::path& workdir) {
  return fs::exists(workdir / "log") ? ReadLogDirectory(workdir / "log") : "";
}

// The cases share one service and one log directory, so the text expected in the store grows from
// case to case, and each case waits for its own close line before it checks anything.
TEST(ProxyProtocol, TheHeadersClientIsShownAndItsBytesAreNotStored) {
  TempDir dir;
  const int port = FreePort();
  auto service = StartService(dir.path(), Settings(port) + "PROXY_PROTOCOL_FROM=127.0.0.0/8\n");
  ASSERT_TRUE(Started(*service));
  struct Case {
    std::string name;
    std::vector<std::string> packets;  // the header, maybe split, then the data
    std::string data;                  // the data at the end of the last packet
    std::string shownAs;               // empty: the connection's own address
  };
  // The explicit length keeps the zero byte: built from the pointer alone, the string would end
  // after its first byte. The five bytes are one extension: type 1, a two-byte length of 2, then
  // "h2".
  const std::string alpn("\x01\x00\x02h2", 5);
  const std::vector<Case> cases = {
      {"v1 TCP4, data in the same packet",
       {ProxyV1("192.0.2.7", 51544) + "one\n"},
       "one\n",
       "192.0.2.7:51544"},
      {"v1 TCP6", {ProxyV1("2001:db8::7", 1), "two\n"}, "two\n", "[2001:db8::7]:1"},
      {"v2 IPv4 with extensions",
       {ProxyV2For("198.51.100.9", 65535, alpn) + "three\n"},
       "three\n",
       "198.51.100.9:65535"},
      {"v2 IPv6", {ProxyV2For("2001:db8::9", 443) + "four\n"}, "four\n", "[2001:db8::9]:443"},
      {"v2 IPv4-mapped IPv6",
       {ProxyV2For("::ffff:192.0.2.8", 80) + "five\n"},
       "five\n",
       "192.0.2.8:80"},
      {"v2 LOCAL", {ProxyV2(0, 0x00, "") + "six\n"}, "six\n", ""},
      {"v1 UNKNOWN", {"PROXY UNKNOWN\r\nseven\n"}, "seven\n", ""},
      {"split over packets",
       {"PROXY TCP4 192.0", ".2.7 198.51.100.1 7 3000\r", "\neight\n"},
       "eight\n",
       "192.0.2.7:7"},
      {"v2 split inside its signature",
       {ProxyV2For("192.0.2.9", 9).substr(0, 5), ProxyV2For("192.0.2.9", 9).substr(5), "nine\n"},
       "nine\n",
       "192.0.2.9:9"},
  };
  std::string stored;
  // The log keeps the lines of earlier cases, so each wait asks for one more close line than the
  // last; a fixed count would be met by an older connection.
  int closed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the block because it is compared after the client is gone; the address
    // itself has to be read while the socket is open.
    std::string own;
    const std::string& data = c.data;
    {
      Client client(port);
      own = client.LocalAddress();
      for (const std::string& packet : c.packets) {
        client.Send(packet);
        // The pause lets the service read one packet before the next arrives. Sent back to back,
        // TCP could join them and the split cases would test nothing.
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_TRUE(service->WaitForLog("connection is closed from client", 10s, ++closed));
    const std::string shown = c.shownAs.empty() ? own : c.shownAs;
    const std::string log = service->Log();
    EXPECT_EQ(CountOccurrences(
                  log, "received length: " + std::to_string(data.size()) + " from " + shown + "\n"),
              1)
        << log;
    stored += data;
    // Comparing the whole store, "one\ntwo\n" after two cases, also catches header bytes written
    // anywhere in it.
    EXPECT_EQ(StoredText(dir.path()), stored);
  }
  EXPECT_EQ(service->Stop(), 0);
}

TEST(ProxyProtocol, OnlyTrustedAddressesSendAHeaderAndTheyMust) {
  TempDir dir;
  const int port = FreePort();
  auto service = StartService(dir.path(), Settings(port) + "PROXY_PROTOCOL_FROM=127.0.0.2\n");
  ASSERT_TRUE(Started(*service));
  // From an address not trusted, a header is data like any other.
  const std::string header = ProxyV1("192.0.2.7", 1);
  std::string untrusted;
  {
    Client client(port, "127.0.0.1", "127.0.0.3");
    untrusted = client.LocalAddress();
    client.Send(header + "as data\n");
  }
  ASSERT_TRUE(service->WaitForLog("connection is closed from client; " + untrusted));
  EXPECT_EQ(StoredText(dir.path()), header + "as data\n");
  // From a trusted one, data without a header is refused unread.
  std::string trusted;
  {
    Client client(port, "127.0.0.1", "127.0.0.2");
    trusted = client.LocalAddress();
    client.Send("no header\n");
    // Keeps the connection open a moment after sending, so the service meets the data before the
    // close.
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(service->WaitForLog("invalid PROXY protocol header from " + trusted));
  const std::string log = service->Log();
  EXPECT_EQ(CountOccurrences(log, ErrorLine("invalid PROXY protocol header from " + trusted +
                                            ": no PROXY protocol header")),
            1)
      << log;
  // This looks for the bytes that were sent. The refusal's own reason reads "no PROXY protocol
  // header", which does not contain "no header", so the count stays 0 unless the data was logged.
  EXPECT_EQ(CountOccurrences(log, "no header"), 0) << log;
  EXPECT_EQ(StoredText(dir.path()), header + "as data\n");
  EXPECT_EQ(service->Stop(), 0);
}

TEST(ProxyProtocol, ABadOrLateHeaderIsOneLineAndHoldsNoWorker) {
  TempDir dir;
  const int port = FreePort();
  const int metricsPort = FreePort();
  auto service = StartService(
      dir.path(), Settings(port) + "PROXY_PROTOCOL_FROM=127.0.0.1\n" +
                      "METRICS_ADDRESS=127.0.0.1:" + std::to_string(metricsPort) + "\n");
  ASSERT_TRUE(Started(*service));
  std::string oversized = ProxyV2For("192.0.2.7", 1);
  // Byte 14 is the high half of the big-endian length that follows the signature, the command and
  // the family. The announced block is never sent, so the refusal has to come from the length
  // alone.
  oversized[14] = 0x20;  // a block of 8 KiB
  struct Case {
    std::string name;
    std::string sent;
    std::string reason;
  };
  // Each entry breaks one rule: port 99999 is above 65535; the endless line has 14 + 200 = 214
  // bytes, past 107; the late one has 35 bytes, within the limit, so that time alone ends it.
  const std::vector<Case> cases = {
      {"malformed", "PROXY TCP4 192.0.2.7 198.51.100.1 99999 3000\r\nx\n",
       "a version 1 port that is no port"},
      {"oversized", oversized, "a version 2 header longer than 4096 bytes"},
      {"endless line", "PROXY UNKNOWN " + std::string(200, 'x'),
       "a version 1 header without its line end in 107 bytes"},
      {"late", "PROXY TCP4 192.0.2.7 198.51.100.1 1", "none complete within 5 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client stays open until the end of the round, so the refusal is the service's doing and
    // not a reaction to the client leaving.
    Client client(port);
    const std::string own = client.LocalAddress();
    client.Send(c.sent);
    if (c.name == "late") {
      // Waiting for the rest of its header, it holds no worker.
      std::this_thread::sleep_for(1s);
      const std::string page = HttpGet(metricsPort, "/metrics").body;
      // One open connection is this one: those refused in earlier rounds must already be counted
      // out.
      EXPECT_EQ(MetricValue(page, "logcollector_connections_open"), 1);
      EXPECT_EQ(MetricValue(page, "logcollector_workers_busy"), 0);
    }
    const std::string line =
        ErrorLine("invalid PROXY protocol header from " + own + ": " + c.reason);
    // The wait has to outlast the 5 s that the late case takes to be refused.
    EXPECT_TRUE(service->WaitForLog(line, 10s)) << service->Log();
  }
  const std::string page = HttpGet(metricsPort, "/metrics").body;
  EXPECT_EQ(MetricValue(page, R"(logcollector_connections_refused_total{reason="proxy"})"), 4);
  EXPECT_EQ(MetricValue(page, "logcollector_chunks_received_total"), 0);
  EXPECT_EQ(StoredText(dir.path()), "");
  EXPECT_EQ(CountOccurrences(service->Log(), "received length"), 0);
  EXPECT_EQ(service->Stop(), 0);
}

TEST(ProxyProtocol, TheAllowListAppliesToTheHeadersClientToo) {
  TempDir dir;
  const int port = FreePort();
  auto service = StartService(dir.path(), Settings(port) + "PROXY_PROTOCOL_FROM=127.0.0.1\n" +
                                              "ALLOWED_SENDERS=127.0.0.1, 192.0.2.0/24\n");
  ASSERT_TRUE(Started(*service));
  {
    Client client(port);
    client.Send(ProxyV1("192.0.2.7", 1) + "allowed\n");
  }
  ASSERT_TRUE(service->WaitForLog("connection is closed from client; 192.0.2.7:1"));
  std::string balancer;
  {
    Client client(port);
    balancer = client.LocalAddress();
    client.Send(ProxyV1("198.51.100.7", 2) + "refused\n");
  }
  // The line names the header's client and the balancer's own address, so the latter is saved
  // before its socket closes.
  ASSERT_TRUE(service->WaitForLog(ErrorLine("refused connection from 198.51.100.7:2 through " +
                                            balancer + ": not an allowed sender")))
      << service->Log();
  EXPECT_EQ(StoredText(dir.path()), "allowed\n");
  EXPECT_EQ(service->Stop(), 0);
}

// Whether the peer ended the stream within the time (the service never
// sends anything else).
bool EndedWithin(int fd, std::chrono::milliseconds time) {
  pollfd readable{fd, POLLIN, 0};
  // A timeout gives 0 and a failed poll -1; both count as not ended.
  if (::poll(&readable, 1, static_cast<int>(time.count())) != 1) return false;
  char byte;
  // Zero means the end of the stream. A byte received gives 1 and a reset -1, so neither passes
  // for an orderly end.
  return ::recv(fd, &byte, 1, 0) == 0;
}

TEST(ProxyProtocol, AStopDrainsABalancersConnectionUntilTheBalancerEndsIt) {
  TempDir dir;
  const int port = FreePort();
  auto service = StartService(dir.path(), Settings(port) + "PROXY_PROTOCOL_FROM=127.0.0.1\n");
  ASSERT_TRUE(Started(*service));
  const int balancer = ConnectWithRetry(port, "127.0.0.1");
  ASSERT_GE(balancer, 0);
  const std::string first = ProxyV1("192.0.2.7", 1) + "before the stop\n";
  ASSERT_EQ(::send(balancer, first.data(), first.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(first.size()));
  // The stop must come after the header and first chunk were read; earlier, the service might not
  // yet know this as a balancer's connection.
  ASSERT_TRUE(service->WaitForLog("before the stop"));
  // A client sending directly is not drained: its read ends at once.
  const int direct = ConnectWithRetry(port, "127.0.0.2");
  ASSERT_GE(direct, 0);
  service->RequestStop();
  // The balancer learns of the stop, and what it still sends is stored.
  EXPECT_TRUE(EndedWithin(balancer, 5s));
  const std::string last = "sent before the client learnt of it\n";
  EXPECT_EQ(::send(balancer, last.data(), last.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(last.size()));
  // Time enough for a service that did not wait for the balancer to exit, which the next check
  // would notice.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(service->WaitExit(0ms));  // still reading
  ::close(balancer);
  // Closing the balancer's socket is what lets the drain finish.
  EXPECT_EQ(service->WaitExit(10s), 0);
  ::close(direct);
  EXPECT_EQ(StoredText(dir.path()), "before the stop\n" + last);
}

// The balancer's socket is closed after the exit, so nothing but the service's own time limit can
// end the drain.
TEST(ProxyProtocol, ADrainEndsWithinItsBoundWhenTheBalancerNeverCloses) {
  TempDir dir;
  const int port = FreePort();
  auto service = StartService(dir.path(), Settings(port) + "PROXY_PROTOCOL_FROM=127.0.0.1\n");
  ASSERT_TRUE(Started(*service));
  const int balancer = ConnectWithRetry(port, "127.0.0.1");
  const std::string header = ProxyV2For("192.0.2.7", 1) + "held\n";
  ASSERT_EQ(::send(balancer, header.data(), header.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(header.size()));
  ASSERT_TRUE(service->WaitForLog("held"));
  const auto start = std::chrono::steady_clock::now();
  service->RequestStop();
  // The wait is longer than the 8 s allowed below, so a drain that is merely slow fails on its
  // time and still shows its exit status.
  EXPECT_EQ(service->WaitExit(15s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  ::close(balancer);
}

}  // namespace
