// The metrics endpoint: what it counts, what it answers, what it costs a
// hostile scraper, and the settings it refuses; the service manager's
// notifications.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/mongo.hpp"
#include "support/service.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

std::string MetricsSetting(int metricsPort) {
  return "METRICS_ADDRESS=127.0.0.1:" + std::to_string(metricsPort) + "\n";
}

// The sum of the lengths of the "received length" lines, and their number.
std::pair<double, double> ReceivedInLog(const std::string& log) {
  static const std::regex line("received length: ([0-9]+) from");
  double bytes = 0;
  double chunks = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    bytes += std::stod((*it)[1]);
    ++chunks;
  }
  return {bytes, chunks};
}

// Scrapes until the series has the value (counters lag the log line that
// the test waited for by moments), then returns the page.
std::string ScrapeWhen(int metricsPort, std::string_view series, double value) {
  std::string page;
  WaitUntil(
      [&] {
        page = HttpGet(metricsPort, "/metrics").body;
        return MetricValue(page, series) == value;
      },
      10s);
  return page;
}

TEST(Metrics, CountsAreExactAfterAKnownWorkload) {
  TempDir dir;
  const int port = FreePort();
  const int metricsPort = FreePort();
  auto service = StartService(
      dir.path(), Settings(port) + MetricsSetting(metricsPort) + "ALLOWED_SENDERS=127.0.0.1\n");
  ASSERT_TRUE(Started(*service));

  // Stored: chunks of several sizes, each on a connection of its own.
  const std::vector<std::size_t> sizes = {1, 100, 4096, 30000, 7};
  std::size_t sent = 0;
  int closed = 0;
  for (std::size_t size : sizes) {
    {
      Client client(port);
      client.Send(std::string(size - 1, 'x') + "\n");
    }
    sent += size;
    ASSERT_TRUE(service->WaitForLog("connection is closed from client", 10s, ++closed));
  }
  const auto [storedBytes, storedChunks] = ReceivedInLog(service->Log());
  ASSERT_EQ(storedBytes, static_cast<double>(sent));
  // Refused by the allow-list.
  { Client refused(port, "127.0.0.1", "127.0.0.2"); }
  ASSERT_TRUE(service->WaitForLog("not an allowed sender"));
  // Not stored: the log directory is a file.
  fs::remove_all(dir.path() / "log");
  WriteFile(dir.path() / "log", "");
  for (int i = 0; i < 2; ++i) {
    {
      Client client(port);
      client.Send("lost\n");
    }
    ASSERT_TRUE(service->WaitForLog("connection is closed from client", 10s, ++closed));
  }
  // Open and silent.
  Client waiting(port);
  ASSERT_TRUE(waiting.connected());

  ScrapeWhen(metricsPort, R"(logcollector_store_results_total{sink="file",result="error"})", 2);
  // Connected is not yet accepted: the service takes it in moments.
  const std::string page = ScrapeWhen(metricsPort, "logcollector_connections_open", 1);
  const auto [bytes, chunks] = ReceivedInLog(service->Log());
  EXPECT_EQ(chunks, storedChunks + 2);
  const std::vector<std::pair<std::string, double>> expected = {
      {"logcollector_connections_accepted_total", sizes.size() + 1 + 2 + 1},
      {R"(logcollector_connections_refused_total{reason="allow_list"})", 1},
      {R"(logcollector_connections_refused_total{reason="tls"})", 0},
      {"logcollector_accept_failures_total", 0},
      {"logcollector_connections_open", 1},
      {"logcollector_chunks_received_total", chunks},
      {"logcollector_received_bytes_total", bytes},
      {R"(logcollector_store_results_total{sink="file",result="success"})", storedChunks},
      {R"(logcollector_store_results_total{sink="file",result="001"})", 0},
      {R"(logcollector_store_results_total{sink="file",result="error"})", 2},
      {R"(logcollector_store_duration_seconds_count{sink="file"})", chunks},
      {R"(logcollector_store_duration_seconds_bucket{sink="file",le="+Inf"})", chunks},
      {"logcollector_workers_busy", 0},
      {"logcollector_workers", 32},
      {R"(logcollector_build_info{version="1.0.0"})", 1},
      {"logcollector_forwarding_enabled", 0},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(MetricValue(page, series), value) << series << "\n" << page;
  }
  // Every connection's work went through a worker.
  EXPECT_GE(MetricValue(page, "logcollector_worker_wait_seconds_count").value_or(0), chunks);
  // Under Wine, which keeps no handle count, the open count is left out.
  const auto open = MetricValue(page, "process_open_fds");
  if (open || ServiceLauncher().empty()) {
    EXPECT_GE(open.value_or(0), 1);
  }
  EXPECT_GE(MetricValue(page, "process_max_fds"), open);
  EXPECT_GT(MetricValue(page, "process_start_time_seconds").value_or(0), 1.7e9);
  EXPECT_EQ(service->Stop(), 0);
}

TEST(Metrics, PromtoolAcceptsALiveScrape) {
  TempDir dir;
  const int port = FreePort();
  const int metricsPort = FreePort();
  auto service = StartService(dir.path(), Settings(port) + MetricsSetting(metricsPort));
  ASSERT_TRUE(Started(*service));
  {
    Client client(port);
    client.Send("checked\n");
  }
  ASSERT_TRUE(service->WaitForLog("connection is closed from client"));
  const std::string page = ScrapeWhen(
      metricsPort, R"(logcollector_store_results_total{sink="file",result="success"})", 1);
  const fs::path scrape = dir.path() / "scrape.txt";
  WriteFile(scrape, page);
  const std::string command = "promtool check metrics < '" + scrape.string() + "' 2>&1";
  FILE* promtool = ::popen(command.c_str(), "r");
  ASSERT_NE(promtool, nullptr);
  std::string said;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, promtool)) said.append(buffer, n);
  const int status = ::pclose(promtool);
  // Exit status 0 and nothing said: no error and no lint warning.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_EQ(said, "") << page;
  EXPECT_EQ(service->Stop(), 0);
}

TEST(MetricsEndpoint, AnswersItsTwoPagesOnlyAndWritesNoConsoleLine) {
  TempDir dir;
  const int port = FreePort();
  const int metricsPort = FreePort();
  auto service = StartService(dir.path(), Settings(port) + MetricsSetting(metricsPort));
  ASSERT_TRUE(Started(*service));
  const std::string logBefore = service->Log();
  struct Case {
    std::string request;
    int status;
    std::string bodyStart;
    std::string inHead;
  };
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, "# HELP ",
       "Content-Type: text/plain; version=0.0.4; charset=utf-8"},
      {"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", 200, "# HELP ", "Connection: close"},
      {"GET /healthz HTTP/1.1\r\n\r\n", 200, "ok\n", "Content-Length: 3"},
      {"HEAD /healthz HTTP/1.1\r\n\r\n", 200, "", "Content-Length: 3"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, "", "Allow: GET, HEAD"},
      {"DELETE /healthz HTTP/1.1\r\n\r\n", 405, "", "Allow: GET, HEAD"},
      {"GET / HTTP/1.1\r\n\r\n", 404, "", ""},
      {"GET /metrics/../x HTTP/1.1\r\n\r\n", 404, "", ""},
      {"GET /metricsx HTTP/1.1\r\n\r\n", 404, "", ""},
      {"hello\r\n\r\n", 400, "", ""},
      {"GET /metrics SPDY/3\r\n\r\n", 400, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const HttpResponse response = HttpExchange(metricsPort, c.request);
    EXPECT_EQ(response.status, c.status) << response.head;
    EXPECT_TRUE(response.body.starts_with(c.bodyStart)) << response.body;
    EXPECT_NE(response.head.find(c.inHead), std::string::npos) << response.head;
  }
  // The endpoint's connections are not data connections, and leave no line.
  const std::string page = HttpGet(metricsPort, "/metrics").body;
  EXPECT_EQ(MetricValue(page, "logcollector_connections_accepted_total"), 0);
  EXPECT_EQ(MetricValue(page, "logcollector_connections_open"), 0);
  EXPECT_EQ(service->Log(), logBefore);
  EXPECT_EQ(service->Stop(), 0);
}

TEST(MetricsEndpoint, SlowAndOversizedRequestsAreBoundedWhileChunksFlow) {
  TempDir dir;
  const int port = FreePort();
  const int metricsPort = FreePort();
  auto service = StartService(dir.path(), Settings(port) + MetricsSetting(metricsPort));
  ASSERT_TRUE(Started(*service));

  // A head larger than the endpoint reads is answered at once, and closed.
  const auto oversized = HttpExchange(
      metricsPort, "GET /metrics HTTP/1.1\r\nX: " + std::string(65536, 'a'), "127.0.0.1", 5s);
  EXPECT_EQ(oversized.status, 431);

  // More slow scrapers than the endpoint serves at once: each sends half a
  // request and waits.
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(ConnectWithRetry(metricsPort, "127.0.0.1"));
    ASSERT_GE(slow.back(), 0);
    ASSERT_GT(::send(slow.back(), "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL), 0);
  }
  // Chunks are stored meanwhile, as if nothing happened.
  for (int i = 0; i < 20; ++i) {
    Client client(port);
    client.Send("chunk " + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        return fs::exists(dir.path() / "log") &&
               CountOccurrences(ReadLogDirectory(dir.path() / "log"), "chunk ") == 20;
      },
      3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // A scrape waits its turn and is answered once the slow ones are cut off.
  EXPECT_EQ(HttpGet(metricsPort, "/healthz").status, 200);
  // Every slow one was closed by the endpoint: the first ones after the
  // bound, those that waited for room after it again.
  for (int fd : slow) {
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 14s);
  EXPECT_EQ(service->Stop(), 0);
}

// Connections that never send a complete request, however many, do not
// keep a health check or a scrape waiting: a balancer that checks every
// 200 ms would otherwise take the instance out.
TEST(MetricsEndpoint, SilentAndTricklingConnectionsDoNotDelayHealthOrScrapes) {
  TempDir dir;
  const int port = FreePort();
  const int metricsPort = FreePort();
  auto service = StartService(dir.path(), Settings(port) + MetricsSetting(metricsPort));
  ASSERT_TRUE(Started(*service));
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(ConnectWithRetry(metricsPort, "127.0.0.1"));
    ASSERT_GE(idle.back(), 0);
    // Every other one sends the start of a request, as a trickle would.
    if (i % 2 == 1) {
      ASSERT_GT(::send(idle.back(), "GET /healthz HT", 15, MSG_NOSIGNAL), 0);
    }
  }
  for (int round = 0; round < 5; ++round) {
    for (const char* path : {"/healthz", "/metrics"}) {
      SCOPED_TRACE(path);
      const auto start = std::chrono::steady_clock::now();
      const auto answer = HttpGet(metricsPort, path);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(answer.status, 200);
      // A slot that waits for its request holds it for 5 s.
      EXPECT_LT(took, 2s) << std::chrono::duration<double>(took).count() << " s";
    }
    // More silent ones keep coming.
    idle.push_back(ConnectWithRetry(metricsPort, "127.0.0.1"));
    std::this_thread::sleep_for(200ms);
  }
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(service->Stop(), 0);
}

TEST(MetricsSettings, AnAddressItCannotServeStopsTheServiceBeforeItListens) {
  const int taken = FreePort();
  Listener occupant(taken);
  ASSERT_TRUE(occupant.listening());
  struct Case {
    std::string value;
    std::string error;        // the whole message, or its start when systemError is set
    std::string systemError;  // Linux's text for the failure that ends the line
  };
  const std::string tail = "; the service does not start";
  const std::vector<Case> cases = {
      {"127.0.0.1",
       "invalid setting METRICS_ADDRESS: \"127.0.0.1\" is not host:port: no port" + tail},
      {"localhost:9464",
       "invalid setting METRICS_ADDRESS: \"localhost:9464\" is not host:port: the host is not an "
       "IPv4 address or an IPv6 address in brackets" +
           tail},
      {"::1:9464",
       "invalid setting METRICS_ADDRESS: \"::1:9464\" is not host:port: the host is not an IPv4 "
       "address or an IPv6 address in brackets" +
           tail},
      {"127.0.0.1:0",
       "invalid setting METRICS_ADDRESS: \"127.0.0.1:0\" is not host:port: the port is not a "
       "number from 1 to 65535" +
           tail},
      {"127.0.0.1:http",
       "invalid setting METRICS_ADDRESS: \"127.0.0.1:http\" is not host:port: the port is not a "
       "number from 1 to 65535" +
           tail},
      {"127.0.0.1:" + std::to_string(taken),
       "invalid setting METRICS_ADDRESS 127.0.0.1:" + std::to_string(taken) + ": bind: ",
       "Address already in use" + tail},
      {"192.0.2.1:9464", "invalid setting METRICS_ADDRESS 192.0.2.1:9464: bind: ",
       "Cannot assign requested address" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    const int port = FreePort();
    WriteSettings(dir.path(), Settings(port) + "METRICS_ADDRESS=" + c.value + "\n");
    Service service(dir.path());
    EXPECT_EQ(service.WaitExit(10s), 1);
    const std::string log = service.Log();
    if (c.systemError.empty()) {
      EXPECT_EQ(CountOccurrences(log, ErrorLine(c.error)), 1) << log;
      EXPECT_EQ(CountOccurrences(log, "Debugger Start"), 0) << log;
    } else {
      EXPECT_TRUE(HasLineEndingInSystemError(log, ErrorStart(c.error), c.systemError)) << log;
    }
    // Nothing listened on the data port.
    EXPECT_EQ(CountOccurrences(log, "fail to bind"), 0) << log;
    Listener free(port);
    EXPECT_TRUE(free.listening());
  }
}

// A service manager's notification socket of the test's own.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval wait{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The messages that come within the time.
  std::vector<std::string> Receive(std::chrono::milliseconds within) {
    std::vector<std::string> messages;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (auto message = Next(deadline)) messages.push_back(std::move(*message));
    return messages;
  }

  // The first message, within the time; empty when none came.
  std::string First(std::chrono::milliseconds within) {
    return Next(std::chrono::steady_clock::now() + within).value_or("");
  }

  // Waits for the message, passing over the ones before it.
  bool WaitFor(std::string_view message, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (auto next = Next(deadline)) {
      if (*next == message) return true;
    }
    return false;
  }

 private:
  // The next message before the deadline (each receive waits 100 ms at most).
  std::optional<std::string> Next(std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      char buffer[512];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceManager, IsToldReadyAliveAndStopping) {
  TempDir dir;
  NotifySocket manager(dir.path() / "notify");
  ASSERT_TRUE(manager.bound());
  const int port = FreePort();
  auto service =
      StartService(dir.path(), Settings(port),
                   {.env = {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "100000"}}});
  // Starting may take a while on a loaded machine, under a sanitizer.
  const std::string first = manager.First(10s);
  ASSERT_FALSE(first.empty()) << service->Log();
  EXPECT_EQ(first, "READY=1");
  // Ready means listening: a client connects at the first try.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(client);
  // Every 50 ms, half the watchdog's interval, from the event loop: about
  // 20 in a second, fewer when a loaded machine runs the loop late.
  int pings = 0;
  for (const std::string& message : manager.Receive(1s)) pings += message == "WATCHDOG=1";
  EXPECT_GE(pings, 5);
  EXPECT_LE(pings, 25);
  service->RequestStop();
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", 5s));
  EXPECT_EQ(service->WaitExit(10s), 0);
}

TEST(ServiceManager, AWatchdogMeantForAnotherProcessIsNotFed) {
  TempDir dir;
  NotifySocket manager(dir.path() / "notify");
  ASSERT_TRUE(manager.bound());
  auto service = StartService(
      dir.path(), Settings(FreePort()),
      {.env = {
           {"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "100000"}, {"WATCHDOG_PID", "1"}}});
  EXPECT_EQ(manager.First(10s), "READY=1") << service->Log();
  // Pings would come every 50 ms.
  EXPECT_EQ(manager.Receive(1s), std::vector<std::string>{});
  EXPECT_EQ(service->Stop(), 0);
}

}  // namespace

namespace {

// Results by their code, against the session's FerretDB (the "Database"
// prefix makes the database tests take turns).
TEST(DatabaseMetrics, ResultsAreCountedByTheCodeTheyWereLoggedWith) {
  MongoServer server;
  ASSERT_TRUE(TestServer(server));
  DropLogCollection(server);
  TempDir dir;
  const int port = FreePort();
  const int metricsPort = FreePort();
  const fs::path credentials = dir.path() / "common" / "database" / "mongodb" / "mongodb_auth.json";
  WriteFile(credentials, CredentialsJson(server, server.password));
  auto service = StartService(dir.path(), Settings(port, 2) + MetricsSetting(metricsPort));
  ASSERT_TRUE(Started(*service));
  int closed = 0;
  auto send = [&](const std::string& chunk) {
    {
      Client client(port);
      client.Send(chunk);
    }
    ASSERT_TRUE(service->WaitForLog("connection is closed from client", 15s, ++closed));
  };
  for (int i = 0; i < 3; ++i) send("stored " + std::to_string(i) + "\n");
  // The credentials file is read for every chunk: the server now refuses.
  WriteFile(credentials, CredentialsJson(server, "not-the-password"));
  for (int i = 0; i < 2; ++i) send("refused " + std::to_string(i) + "\n");

  const std::string page = ScrapeWhen(
      metricsPort, R"(logcollector_store_results_total{sink="database",result="100"})", 2);
  const std::vector<std::pair<std::string, double>> expected = {
      {R"(logcollector_store_results_total{sink="database",result="success"})", 3},
      {R"(logcollector_store_results_total{sink="database",result="100"})", 2},
      {R"(logcollector_store_results_total{sink="database",result="104"})", 0},
      {R"(logcollector_store_results_total{sink="database",result="001"})", 0},
      {R"(logcollector_store_duration_seconds_count{sink="database"})", 5},
      {"logcollector_chunks_received_total", 5},
  };
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(MetricValue(page, series), value) << series << "\n" << page;
  }
  EXPECT_EQ(StoredDocuments(server).size(), 3u);
  EXPECT_EQ(service->Stop(), 0);
}

}  // namespace
