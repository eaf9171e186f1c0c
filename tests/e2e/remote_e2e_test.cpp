#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "support/http.hpp"
#include "support/netns.hpp"
#include "support/service.hpp"
#include "support/tls.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

std::string ShortHostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  std::string host(name);
  return host.substr(0, host.find('.'));
}

// Checks the wire lines of one service run: priority, a timestamp, then
// host, tag, process id and message. The id is the service's own natively;
// under Wine it is the Windows one, which the test cannot see from outside,
// so the run's first line fixes it and every later line must carry the same.
class WireSender {
 public:
  explicit WireSender(pid_t pid) : pid_(ServiceLauncher().empty() ? std::to_string(pid) : "") {}

  void ExpectLine(const std::string& line, int priority, const std::string& message) {
    static const std::regex kTimestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
    const std::string head = "<" + std::to_string(priority) + "> ";
    ASSERT_TRUE(line.starts_with(head)) << line;
    const std::size_t stampEnd = line.find(' ', head.size());
    EXPECT_TRUE(std::regex_match(line.substr(head.size(), stampEnd - head.size()), kTimestamp))
        << line;
    const std::string rest = line.substr(stampEnd);
    const std::string sender = " " + ShortHostName() + " " + ServiceProgramName() + "[";
    ASSERT_TRUE(rest.starts_with(sender)) << line;
    const std::size_t pidEnd = rest.find("]: ", sender.size());
    ASSERT_NE(pidEnd, std::string::npos) << line;
    const std::string pid = rest.substr(sender.size(), pidEnd - sender.size());
    if (pid_.empty() && std::regex_match(pid, std::regex("[1-9][0-9]*"))) pid_ = pid;
    EXPECT_EQ(pid, pid_) << line;
    EXPECT_EQ(rest.substr(pidEnd + 3), message) << line;
  }

 private:
  std::string pid_;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

// The file's text once it holds the number of lines, or when the timeout
// has passed; empty while the file does not exist.
std::string WaitForLines(const std::string& file, int lines, std::chrono::milliseconds timeout) {
  std::string text;
  WaitUntil(
      [&] {
        text = fs::exists(file) ? ReadFile(file) : "";
        return CountOccurrences(text, "\n") >= lines;
      },
      timeout);
  return text;
}

// The service on one host, its syslog receiver on another, both using the
// same port number as the settings demand.
class RemoteForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hosts.ok()) << "cannot create network namespaces (root needed)";
  }

  void ListenForSyslog() {
    hosts.receiver.Run(
        [&] { receiver = std::make_unique<Listener>(port, TwoHosts::kReceiverAddress); });
    ASSERT_TRUE(receiver->listening());
  }

  void StartService(std::string_view receiverAddress = TwoHosts::kReceiverAddress,
                    const std::string& moreSettings = "",
                    std::chrono::milliseconds startTimeout = kStartGuard) {
    service = testsupport::StartService(dir.path(),
                                        "SAVE_TYPE=1\nIP_ADDRESS=" + std::string(receiverAddress) +
                                            "\nPORT=" + std::to_string(port) + "\n" + moreSettings,
                                        {.launcher = hosts.service.ServiceLauncher()});
    sender.emplace(service->pid());
    ASSERT_TRUE(Started(*service, startTimeout));
  }

  std::unique_ptr<Client> ConnectClient() {
    std::unique_ptr<Client> client;
    hosts.service.Run([&] { client = std::make_unique<Client>(port); });
    return client;
  }

  // Waits until an rsyslog started on the receiver's host listens on the
  // port (the probe connections send nothing).
  ::testing::AssertionResult RsyslogListens(const Service& rsyslog) {
    bool listening = false;
    hosts.receiver.Run([&] { listening = PeerListens(port, TwoHosts::kReceiverAddress); });
    if (listening) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "rsyslog does not listen; its output:\n"
                                         << rsyslog.Log();
  }

  TwoHosts hosts;
  TempDir dir;
  int port = FreePort();
  std::unique_ptr<Listener> receiver;
  std::unique_ptr<Service> service;
  std::optional<WireSender> sender;
};

TEST_F(RemoteForwarding, EveryEntryGoesOutAsOneSyslogLine) {
  ListenForSyslog();
  StartService();
  const int connection = receiver->Accept();
  ASSERT_GE(connection, 0);
  auto startup = SplitLines(ReadLines(connection, 2));
  ASSERT_EQ(startup.size(), 2u);
  sender->ExpectLine(startup[0], 6, "LogType [file]\n");
  sender->ExpectLine(startup[1], 6, "Debugger Start - port " + std::to_string(port) + ", type 1\n");

  std::string address;
  {
    auto client = ConnectClient();
    address = client->LocalAddress();
    client->Send("hello");
  }
  auto lines = SplitLines(ReadLines(connection, 3));
  ASSERT_EQ(lines.size(), 3u);
  // The length message ends in a line feed already and gets no second one.
  sender->ExpectLine(lines[0], 6, "received length: 5 from " + address + "\n");
  sender->ExpectLine(lines[1], 6, "hello\n");
  sender->ExpectLine(lines[2], 3, "connection is closed from client; " + address + "\n");
  ::close(connection);
}

// What the spool's opening found is said once forwarding has started, so
// that the receiver hears it too.
TEST_F(RemoteForwarding, TheSpoolsStartLinesReachTheReceiver) {
  ListenForSyslog();
  // A segment that is no spool's: set aside whole at the opening.
  WriteFile(dir.path() / "spool" / "00000000000000000001.spool", "not a spool");
  service = testsupport::StartService(
      dir.path(),
      "SAVE_TYPE=2\nIP_ADDRESS=" + std::string(TwoHosts::kReceiverAddress) +
          "\nPORT=" + std::to_string(port) + "\nSPOOL_DIR=spool\n",
      {.launcher = hosts.service.ServiceLauncher()});
  sender.emplace(service->pid());
  ASSERT_TRUE(Started(*service));
  const int connection = receiver->Accept();
  ASSERT_GE(connection, 0);
  auto startup = SplitLines(ReadLines(connection, 3));
  ASSERT_EQ(startup.size(), 3u);
  sender->ExpectLine(startup[0], 6, "LogType [database]\n");
  // The path as the service's system writes it.
  const std::string quarantine =
      ServiceLauncher().empty() ? "spool/quarantine" : "spool\\quarantine";
  sender->ExpectLine(startup[1], 3,
                     "spool: 1 damaged region(s) of 11 bytes failed their check; kept in \"" +
                         quarantine + "\", the records around them are replayed\n");
  sender->ExpectLine(startup[2], 6, "Debugger Start - port " + std::to_string(port) + ", type 2\n");
  ::close(connection);
}

TEST_F(RemoteForwarding, BracketedIpv6AddressReachesTheReceiver) {
  hosts.receiver.Run(
      [&] { receiver = std::make_unique<Listener>(port, TwoHosts::kReceiverAddress6); });
  ASSERT_TRUE(receiver->listening());
  StartService("[" + std::string(TwoHosts::kReceiverAddress6) + "]");
  const int connection = receiver->Accept(5s);
  ASSERT_GE(connection, 0);
  auto startup = SplitLines(ReadLines(connection, 2));
  ASSERT_EQ(startup.size(), 2u);
  sender->ExpectLine(startup[0], 6, "LogType [file]\n");
  ::close(connection);
}

TEST_F(RemoteForwarding, ReconnectsOnceTheReceiverDroppedTheConnection) {
  ListenForSyslog();
  StartService();
  const int first = receiver->Accept();
  ASSERT_GE(first, 0);
  ReadLines(first, 2);
  ::close(first);

  auto client = ConnectClient();
  const std::string address = client->LocalAddress();
  client->Send("after the drop");
  client->Close();
  ASSERT_TRUE(service->WaitForLog("connection is closed from client; " + address));
  // The first write after the drop may vanish; the failure shows at a later
  // write, which reconnects and sends its entries again. Which write that is
  // depends on how the sender thread found the lines queued: one write for
  // all three, or one each (under Wine, often), when the chunk's own line
  // comes first on the new connection.
  const int second = receiver->Accept(5s);
  ASSERT_GE(second, 0);
  const std::string text = ReadLines(second, 2, 2s);
  EXPECT_NE(text.find("connection is closed from client; " + address + "\n"), std::string::npos)
      << text;
  ::close(second);
}

// Every log entry is counted once, as sent or dropped, and every attempt
// to connect again as a success or a failure: exactly, as the receiver and
// the console see them.
TEST_F(RemoteForwarding, SentAndDroppedLinesAreCountedExactly) {
  ListenForSyslog();
  const int metricsPort = FreePort();
  StartService(TwoHosts::kReceiverAddress,
               "METRICS_ADDRESS=127.0.0.1:" + std::to_string(metricsPort) + "\n");
  auto scrape = [&] {
    std::string page;
    hosts.service.Run([&] { page = HttpGet(metricsPort, "/metrics").body; });
    return page;
  };
  auto counted = [&](const std::string& page) {
    return std::vector<std::optional<double>>{
        MetricValue(page, R"(logcollector_forward_lines_total{result="sent"})"),
        MetricValue(page, R"(logcollector_forward_lines_total{result="dropped"})"),
        MetricValue(page, R"(logcollector_forward_reconnects_total{result="success"})"),
        MetricValue(page, R"(logcollector_forward_reconnects_total{result="failure"})")};
  };
  using Counts = std::vector<std::optional<double>>;
  // An entry is counted once its write toward the receiver has ended, a
  // moment after the console line and the receiver's read: the counts are
  // read again until they are the expected ones, or for 5 s.
  auto countedOnceSettled = [&](const Counts& expected) {
    Counts counts;
    WaitUntil([&] { return (counts = counted(scrape())) == expected; });
    return counts;
  };
  // Each one-line chunk on a connection of its own is three entries: its
  // length, the chunk, and the connection's end.
  int closed = 0;
  auto sendChunk = [&](const std::string& chunk) {
    auto client = ConnectClient();
    client->Send(chunk);
    client->Close();
    ASSERT_TRUE(service->WaitForLog("connection is closed from client", 10s, ++closed));
  };

  int connection = receiver->Accept();
  ASSERT_GE(connection, 0);
  sendChunk("one\n");
  EXPECT_EQ(SplitLines(ReadLines(connection, 5)).size(), 5u);  // two at start, three
  EXPECT_EQ(countedOnceSettled(Counts{5, 0, 0, 0}), (Counts{5, 0, 0, 0}));
  EXPECT_EQ(MetricValue(scrape(), "logcollector_forwarding_enabled"), 1);

  // The receiver goes away with a reset: the next entry fails at once,
  // tries to connect again, fails and is dropped, and so is every entry
  // that waited behind that attempt; a later one tries again. How many of
  // the three waited depends on the moment, so the failed attempts number
  // one to three, and the three entries are dropped either way.
  receiver->Close();
  const linger abort{1, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(connection);
  std::this_thread::sleep_for(200ms);
  sendChunk("two\n");
  Counts counts;
  WaitUntil([&] {
    counts = counted(scrape());
    return counts[1] == 3;
  });
  ASSERT_EQ((Counts{counts[0], counts[1], counts[2]}), (Counts{5, 3, 0}));
  const std::optional<double> failedAttempts = counts[3];
  ASSERT_TRUE(failedAttempts && *failedAttempts >= 1 && *failedAttempts <= 3);

  // Back: the first entry connects again and goes out, and so do the rest.
  ListenForSyslog();
  sendChunk("three\n");
  connection = receiver->Accept();
  ASSERT_GE(connection, 0);
  const auto lines = SplitLines(ReadLines(connection, 3));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("three"), std::string::npos) << lines[1];
  EXPECT_EQ(countedOnceSettled(Counts{8, 3, 1, failedAttempts}), (Counts{8, 3, 1, failedAttempts}));
  ::close(connection);
}

TEST_F(RemoteForwarding, ReceiverAbsentAtStartIsNeverUsed) {
  StartService();
  ListenForSyslog();
  {
    auto client = ConnectClient();
    client->Send("console only");
  }
  ASSERT_TRUE(service->WaitForLog("connection is closed from client"));
  EXPECT_EQ(receiver->Accept(1s), -1);
  EXPECT_NE(service->Log().find(InfoLine("console only")), std::string::npos);
}

// A name server on the receiver's host that takes every query and answers
// none, as the service's host's resolver: "ip netns exec" shows the
// namespace's own resolv.conf to the programs it starts.
class SilentNameServer {
 public:
  explicit SilentNameServer(const TwoHosts& hosts)
      : resolvConf_(fs::path("/etc/netns") / hosts.service.name()) {
    hosts.receiver.Run([&] {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(53);
      ::inet_pton(AF_INET, TwoHosts::kReceiverAddress, &address.sin_addr);
      bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    });
    fs::create_directories(resolvConf_);
    WriteFile(resolvConf_ / "resolv.conf", std::string("nameserver ") + TwoHosts::kReceiverAddress +
                                               "\noptions timeout:30 attempts:1\n");
  }
  ~SilentNameServer() {
    std::error_code ignored;
    fs::remove_all(resolvConf_, ignored);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return bound_; }

 private:
  fs::path resolvConf_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(RemoteForwarding, AResolverThatNeverAnswersHoldsTheStartNoLongerThanTheForwardingBound) {
  // How long a start takes when the receiver refuses at once: the program's
  // own start, which under Wine on a busy machine can take seconds.
  const auto timedStart = [&](std::string_view receiverAddress) {
    const auto start = std::chrono::steady_clock::now();
    // Long enough to see a start that the resolver's 30 seconds held.
    StartService(receiverAddress, "", 45s);
    return std::chrono::steady_clock::now() - start;
  };
  const auto refusedAtOnce = timedStart(TwoHosts::kReceiverAddress);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(service->Stop(), 0);

  SilentNameServer nameServer(hosts);
  ASSERT_TRUE(nameServer.ok());
  // A name the host's files do not know: only the silent server is asked.
  const auto waited = timedStart("syslog.example");
  ASSERT_FALSE(HasFailure());
  // The bound is 5 s; the margin is for two starts on a busy machine.
  EXPECT_LT(waited - refusedAtOnce, 9s)
      << "the name lookup held the start for the resolver's 30 seconds";
  // The receiver counts as unreachable: the service logs on without it.
  {
    auto client = ConnectClient();
    client->Send("console only");
  }
  ASSERT_TRUE(service->WaitForLog("connection is closed from client"));
  EXPECT_NE(service->Log().find(InfoLine("console only")), std::string::npos);
}

TEST_F(RemoteForwarding, FailedSettingsLoadAimsAtLocalPort3000) {
  // Without settings the service both forwards to and listens on port 3000,
  // so a receiver there makes the listener fail, after forwarding began.
  std::unique_ptr<Listener> fallback;
  hosts.service.Run([&] { fallback = std::make_unique<Listener>(3000, "127.0.0.1"); });
  ASSERT_TRUE(fallback->listening());
  Service failing(dir.path(), {.launcher = hosts.service.ServiceLauncher()});
  WireSender failingSender(failing.pid());
  EXPECT_EQ(failing.WaitExit(10s), 0);
  const int connection = fallback->Accept(1s);
  ASSERT_GE(connection, 0);
  auto lines = SplitLines(ReadLines(connection, 4, 2s));
  ASSERT_GE(lines.size(), 3u);
  failingSender.ExpectLine(lines[0], 6, "Debugger Start - default\n");
  failingSender.ExpectLine(lines[1], 6, "Debugger Start - port 3000, type 1\n");
  failingSender.ExpectLine(lines[2], 3, "fail to bind address to 3000\n");
  ::close(connection);
}

TEST_F(RemoteForwarding, RsyslogStoresTheForwardedLines) {
  const std::string conf = (dir.path() / "rsyslog.conf").string();
  const std::string received = (dir.path() / "received.log").string();
  WriteFile(conf, "global(workDirectory=\"" + dir.path().string() +
                      "\")\n"
                      "module(load=\"imtcp\")\n"
                      "input(type=\"imtcp\" address=\"" +
                      TwoHosts::kReceiverAddress + "\" port=\"" + std::to_string(port) +
                      "\")\n"
                      "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
                      "action(type=\"omfile\" file=\"" +
                      received + "\" template=\"raw\")\n");
  TempDir rsyslogDir;
  Service rsyslog(rsyslogDir.path(), {.launcher = hosts.receiver.Launcher(),
                                      .binary = "/usr/sbin/rsyslogd",
                                      .arguments = {"-n", "-iNONE", "-f", conf}});
  ASSERT_TRUE(RsyslogListens(rsyslog));

  StartService();
  std::string address;
  {
    auto client = ConnectClient();
    address = client->LocalAddress();
    client->Send("one chunk for rsyslog");
  }
  ASSERT_TRUE(service->WaitForLog("connection is closed from client"));
  const std::string stored = WaitForLines(received, 5, 5s);
  auto lines = SplitLines(stored);
  ASSERT_EQ(lines.size(), 5u) << stored << rsyslog.Log();
  sender->ExpectLine(lines[0], 6, "LogType [file]\n");
  sender->ExpectLine(lines[2], 6, "received length: 21 from " + address + "\n");
  sender->ExpectLine(lines[3], 6, "one chunk for rsyslog\n");
  sender->ExpectLine(lines[4], 3, "connection is closed from client; " + address + "\n");
  std::cout << "rsyslog stored:\n" << stored;
}

}  // namespace

namespace {

TEST_F(RemoteForwarding, ForwardingResumesAfterTheReceiverRestarts) {
  ListenForSyslog();
  StartService();
  const int first = receiver->Accept();
  ASSERT_GE(first, 0);
  ReadLines(first, 2);
  const int descriptors = service->SettledDescriptors();

  // Stopped for good: every entry now costs one failed connection attempt.
  ::close(first);
  receiver.reset();
  {
    auto client = ConnectClient();
    client->Send("while the receiver is away");
  }
  ASSERT_TRUE(service->WaitForLog("connection is closed from client"));

  ListenForSyslog();
  std::string address;
  {
    auto client = ConnectClient();
    address = client->LocalAddress();
    client->Send("back again");
  }
  const int second = receiver->Accept(5s);
  ASSERT_GE(second, 0);
  // The entries of the chunk sent while it was away come first when the
  // sender thread reached them only once the receiver listened again (on a
  // busy machine, and under Wine): the chunk sent since must follow.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (text.find("]: back again\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    text += ReadLines(second, 1, 500ms);
  }
  EXPECT_NE(text.find("]: back again\n"), std::string::npos) << text;
  ASSERT_TRUE(service->WaitForLog("connection is closed from client; " + address));
  EXPECT_TRUE(WaitUntil([&] { return service->OpenDescriptors() == descriptors; }))
      << service->OpenDescriptors() << " descriptors, " << descriptors << " before";
  ::close(second);
}

}  // namespace

namespace {

// Forwarding toward a receiver that stops taking data: storage goes on,
// each forwarding step bounded. Small send buffers on the service's host and
// a small receive buffer at the receiver make the buffers fill at once.
// The bytes stored in a log directory so far; 0 before it exists.
std::size_t StoredSize(const std::filesystem::path& log) {
  return std::filesystem::exists(log) ? ReadLogDirectory(log).size() : 0;
}

class StalledReceiver : public RemoteForwarding {
 protected:
  void SetUp() override {
    RemoteForwarding::SetUp();
    ASSERT_TRUE(hosts.service.Sysctl("net.ipv4.tcp_wmem", "4096 8192 16384"));
  }

  // Starts the service toward a receiver that accepts its connection and
  // never reads from it, with buffers small enough to fill at once.
  void StartWithAReceiverThatNeverReads(const std::string& moreSettings = "") {
    hosts.receiver.Run(
        [&] { receiver = std::make_unique<Listener>(port, TwoHosts::kReceiverAddress, 4096); });
    ASSERT_TRUE(receiver->listening());
    StartService(TwoHosts::kReceiverAddress, moreSettings);
    connection = receiver->Accept();
    ASSERT_GE(connection, 0);
  }

  // Starts the service toward a receiver that reads the start-up lines, then
  // takes the receiver's link down.
  void SilenceTheReceiverOnceStarted() {
    ListenForSyslog();
    StartService();
    connection = receiver->Accept();
    ASSERT_GE(connection, 0);
    ASSERT_EQ(CountOccurrences(ReadLines(connection, 2), "\n"), 2);
    ASSERT_TRUE(hosts.SilenceReceiver());
  }

  void TearDown() override {
    if (connection >= 0) ::close(connection);
  }

  int connection = -1;

  // Sends one chunk larger than every buffer on the way, then a small one,
  // each from a client of its own; both must be stored.
  void ExpectChunksStored() {
    const std::string large(60000, 'L');
    for (const std::string& chunk : {large, std::string("small")}) {
      auto client = ConnectClient();
      ASSERT_TRUE(client->connected());
      client->Send(chunk);
    }
    const auto stored = [&] {
      const auto log = dir.path() / "log";
      return std::filesystem::exists(log) && ReadLogDirectory(log).size() == large.size() + 5;
    };
    EXPECT_TRUE(WaitUntil(stored, 60s)) << "the service stopped storing";
  }
};

TEST_F(StalledReceiver, ReceiverThatNeverReadsDoesNotStopStorage) {
  ASSERT_NO_FATAL_FAILURE(StartWithAReceiverThatNeverReads());
  ExpectChunksStored();
}

// With the receiver's buffers full, chunks are stored at once: no thread
// that serves connections waits for the receiver.
TEST_F(StalledReceiver, ChunksAreStoredAtOnceWhileTheReceiverReadsNothing) {
  ASSERT_NO_FATAL_FAILURE(StartWithAReceiverThatNeverReads());
  const std::string large(60000, 'L');  // more than every buffer on the way
  {
    auto client = ConnectClient();
    client->Send(large);
  }
  const auto log = dir.path() / "log";
  ASSERT_TRUE(WaitUntil([&] { return StoredSize(log) == large.size(); }, 60s));
  constexpr int kClients = 16;
  const auto start = std::chrono::steady_clock::now();
  // Each chunk is also more than the buffers on the way hold.
  const std::string chunk(20000, 'c');
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(ConnectClient());
    clients.back()->Send(chunk);
  }
  ASSERT_TRUE(
      WaitUntil([&] { return StoredSize(log) == large.size() + kClients * chunk.size(); }, 120s));
  const auto took = std::chrono::steady_clock::now() - start;
  // Each line waiting for the receiver took up to 5 s.
  EXPECT_LT(took, 2s) << std::chrono::duration<double>(took).count() << " s";
}

// Refusals are logged on the event loop's threads: with the receiver's
// buffers full, a flood of them must not hold up a new client's handshake,
// its chunk or a health check.
TEST_F(StalledReceiver, RefusedPeersDoNotHoldUpHandshakesOrHealth) {
  TempDir pkiDir;
  TestPki pki(pkiDir.path());
  ASSERT_TRUE(pki.made);
  const int metricsPort = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartWithAReceiverThatNeverReads(
      "ALLOWED_SENDERS=127.0.0.1\nTLS_CERT_FILE=" + ServicePath(pki.serverCertificate) +
      "\nTLS_KEY_FILE=" + ServicePath(pki.serverKey) +
      "\nMETRICS_ADDRESS=127.0.0.1:" + std::to_string(metricsPort) + "\n"));
  const TlsClientOptions options = {.trusted = pki.caCertificate};
  // Two clients send more than every buffer on the way holds, and sixteen
  // refused peers follow at once: their lines come while a forwarding
  // write waits for the receiver.
  const std::string large(60000, 'L');
  std::vector<std::unique_ptr<TlsClient>> senders;
  std::vector<std::unique_ptr<Client>> refused;
  hosts.service.Run([&] {
    for (int i = 0; i < 2; ++i) {
      senders.push_back(std::make_unique<TlsClient>(port, options));
      ASSERT_TRUE(senders.back()->Send(large));
    }
    for (int i = 0; i < 16; ++i) {
      refused.push_back(std::make_unique<Client>(port, "127.0.0.1", "127.0.0.3"));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration handshake{}, health{};
  hosts.service.Run([&] {
    TlsClient client(port, options);
    handshake = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(client.handshaken()) << client.failure();
    ASSERT_TRUE(client.Send("after the refusals\n"));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(HttpGet(metricsPort, "/healthz").status, 200);
    health = std::chrono::steady_clock::now() - asked;
  });
  const auto log = dir.path() / "log";
  ASSERT_TRUE(WaitUntil([&] { return StoredSize(log) == 2 * large.size() + 19; }, 60s));
  const auto stored = std::chrono::steady_clock::now() - start;
  const auto seconds = [](auto took) { return std::chrono::duration<double>(took).count(); };
  // Each line that waited for the receiver took up to 5 s.
  EXPECT_LT(handshake, 2s) << seconds(handshake) << " s";
  EXPECT_LT(health, 2s) << seconds(health) << " s";
  EXPECT_LT(stored, 2s) << seconds(stored) << " s";
}

TEST_F(StalledReceiver, ReceiverWhoseLinkFallsSilentDoesNotStopStorage) {
  SilenceTheReceiverOnceStarted();
  ExpectChunksStored();
}

TEST_F(StalledReceiver, ClientsWaitingBehindAFailedReconnectDoNotEachTryAgain) {
  SilenceTheReceiverOnceStarted();
  // Every log line now waits for one bounded attempt toward the silent
  // receiver; lines that waited behind an attempt that failed are dropped
  // for that output, so the clients together pay for one attempt at a time,
  // not one each.
  constexpr int kClients = 6;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(ConnectClient());
  const std::string chunk(20000, 'c');  // more than the send buffer holds
  for (auto& client : clients) client->Send(chunk);
  const auto stored = [&] {
    const auto log = dir.path() / "log";
    return std::filesystem::exists(log) && ReadLogDirectory(log).size() == chunk.size() * kClients;
  };
  // About 14 s here; each client trying in turn took about 26 s.
  EXPECT_TRUE(WaitUntil(stored, 20s)) << "the clients' chunks took their turns";
}

}  // namespace

namespace {

// rsyslog receiving over TLS with the certificate and key given, storing
// each line as it came.
// GnuTLS's priority string, when given, limits what it offers.
std::string RsyslogTlsConfiguration(const fs::path& dir, const TestPki& pki,
                                    const std::string& name, int port, const std::string& received,
                                    const std::string& priority = "") {
  const fs::path pkiDir = pki.caCertificate.parent_path();
  return "global(workDirectory=\"" + dir.string() +
         "\" DefaultNetstreamDriver=\"gtls\" DefaultNetstreamDriverCAFile=\"" +
         pki.caCertificate.string() + "\" DefaultNetstreamDriverCertFile=\"" +
         (pkiDir / (name + ".pem")).string() + "\" DefaultNetstreamDriverKeyFile=\"" +
         (pkiDir / (name + ".key")).string() +
         "\")\n"
         "module(load=\"imtcp\" StreamDriver.Name=\"gtls\" StreamDriver.Mode=\"1\" "
         "StreamDriver.AuthMode=\"anon\")\n"
         "input(type=\"imtcp\" address=\"" +
         TwoHosts::kReceiverAddress + "\" port=\"" + std::to_string(port) + "\"" +
         (priority.empty() ? "" : " gnutlsPriorityString=\"" + priority + "\"") +
         ")\n"
         "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
         "action(type=\"omfile\" file=\"" +
         received + "\" template=\"raw\")\n";
}

TEST_F(RemoteForwarding, OverTlsRsyslogStoresTheLinesAndAnUntrustedReceiverGetsNothing) {
  TempDir pkiDir;
  TestPki pki(pkiDir.path());
  ASSERT_TRUE(pki.made);
  ASSERT_TRUE(pki.IssueServerCertificate("receiver", TwoHosts::kReceiverAddress));
  ASSERT_TRUE(pki.IssueServerCertificate("impostor", TwoHosts::kReceiverAddress, true));
  ASSERT_TRUE(pki.IssueServerCertificate("elsewhere", "192.0.2.1"));
  struct Case {
    std::string certificate;
    bool trusted;
    std::string priority;  // what the receiver offers, when not its defaults
  };
  // Only TLS 1.2 with CBC suites: no authenticated encryption.
  const std::string cbcOnly =
      "NORMAL:-VERS-ALL:+VERS-TLS1.2:-AES-128-GCM:-AES-256-GCM:-CHACHA20-POLY1305:-AES-128-CCM:"
      "-AES-256-CCM";
  // The right CA and address; another CA; the right CA, another address;
  // the right certificate, suites the listener would refuse too.
  for (const Case& c : {Case{"receiver", true, ""}, Case{"impostor", false, ""},
                        Case{"elsewhere", false, ""}, Case{"receiver", false, cbcOnly}}) {
    SCOPED_TRACE(c.certificate + " " + c.priority);
    TempDir rsyslogDir;
    const std::string conf = (rsyslogDir.path() / "rsyslog.conf").string();
    const std::string received = (rsyslogDir.path() / "received.log").string();
    WriteFile(conf, RsyslogTlsConfiguration(rsyslogDir.path(), pki, c.certificate, port, received,
                                            c.priority));
    Service rsyslog(rsyslogDir.path(), {.launcher = hosts.receiver.Launcher(),
                                        .binary = "/usr/sbin/rsyslogd",
                                        .arguments = {"-n", "-iNONE", "-f", conf}});
    ASSERT_TRUE(RsyslogListens(rsyslog));

    // Under the fixture's directory, which outlives the fixture's service.
    const fs::path serviceDir = dir.path() / (c.certificate + (c.priority.empty() ? "" : "-cbc"));
    fs::create_directories(serviceDir);
    service = testsupport::StartService(
        serviceDir,
        "SAVE_TYPE=1\nIP_ADDRESS=" + std::string(TwoHosts::kReceiverAddress) + "\nPORT=" +
            std::to_string(port) + "\nREMOTE_TLS_CA_FILE=" + ServicePath(pki.caCertificate) + "\n",
        {.launcher = hosts.service.ServiceLauncher()});
    sender.emplace(service->pid());
    ASSERT_TRUE(Started(*service));
    std::string address;
    {
      auto client = ConnectClient();
      address = client->LocalAddress();
      client->Send("one chunk over tls");
    }
    ASSERT_TRUE(service->WaitForLog("connection is closed from client"));
    // Stored by the service either way: an untrusted receiver is one that
    // cannot be reached.
    EXPECT_EQ(ReadLogDirectory(serviceDir / "log"), "one chunk over tls");
    const std::string stored = WaitForLines(received, 5, 2s);
    // A receiver that fails the check at start is said once, with why.
    const std::string off = ErrorStart("forwarding to " + std::string(TwoHosts::kReceiverAddress) +
                                       ":" + std::to_string(port) + " is off: TLS handshake: ");
    EXPECT_EQ(CountOccurrences(service->Log(), off), c.trusted ? 0 : 1) << service->Log();
    if (!c.trusted) {
      EXPECT_EQ(stored, "");
      EXPECT_EQ(service->Stop(), 0);
      continue;
    }
    auto lines = SplitLines(stored);
    ASSERT_EQ(lines.size(), 5u) << stored << rsyslog.Log();
    sender->ExpectLine(lines[0], 6, "LogType [file]\n");
    sender->ExpectLine(lines[2], 6, "received length: 18 from " + address + "\n");
    sender->ExpectLine(lines[3], 6, "one chunk over tls\n");
    sender->ExpectLine(lines[4], 3, "connection is closed from client; " + address + "\n");
    EXPECT_EQ(service->Stop(), 0);
  }
}

}  // namespace
