// What one sender may take: caps on connections, for all senders and for
// each, refused at once and said in few lines however many come; and a rate
// per sender that slows that sender alone and drops nothing.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/service.hpp"
#include "support/store_watcher.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

std::string StoredText(const fs::path& workdir) {
  return fs::exists(workdir / "log") ? ReadLogDirectory(workdir / "log") : "";
}

std::string Metrics(int metricsPort) { return HttpGet(metricsPort, "/metrics").body; }

double Refused(int metricsPort, std::string_view reason) {
  const std::string series =
      "logcollector_connections_refused_total{reason=\"" + std::string(reason) + "\"}";
  return MetricValue(Metrics(metricsPort), series).value_or(-1);
}

// Whether the service has ended the connection: it was refused.
bool EndedByService(int fd, std::chrono::milliseconds timeout) {
  pollfd readable{fd, POLLIN | POLLRDHUP, static_cast<short>(0)};
  if (::poll(&readable, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// HAProxy in front of the service, sending each connection's PROXY header,
// listening on loopback for both families. It does not try again where the
// service closed a connection at once: each refusal is then one of the
// client's connections.
class Balancer {
 public:
  explicit Balancer(int servicePort) : front_(FreePort()) {
    const std::string front = std::to_string(front_);
    WriteFile(dir_.path() / "haproxy.cfg",
              "defaults\n"
              "    mode tcp\n"
              "    timeout connect 2s\n"
              "    timeout client 30s\n"
              "    timeout server 30s\n"
              "    retries 0\n"
              "frontend intake\n"
              "    bind 127.0.0.1:" +
                  front + "\n    bind [::1]:" + front +
                  "\n"
                  "    default_backend collector\n"
                  "backend collector\n"
                  "    server c1 127.0.0.1:" +
                  std::to_string(servicePort) + " send-proxy-v2\n");
    haproxy_ = std::make_unique<Service>(
        dir_.path(),
        ServiceOptions{.launcher = {},
                       .binary = "/usr/sbin/haproxy",
                       .arguments = {"-db", "-f", (dir_.path() / "haproxy.cfg").string()}});
  }
  int port() const { return front_; }
  std::string Log() const { return haproxy_->Log(); }

 private:
  TempDir dir_;
  int front_;
  std::unique_ptr<Service> haproxy_;
};

// A client of the service from the source address, directly or through the
// balancer, that has sent a line the service has stored.
struct Held {
  std::unique_ptr<Client> client;
  std::string line;
};

std::string HostFor(const std::string& source) {
  return source.find(':') != std::string::npos ? "::1" : "127.0.0.1";
}

TEST(SenderLimits, CapsRefuseBeforeAnyReadAndCountTheClientNotTheBalancer) {
  struct Case {
    std::string name;
    std::string limit;              // the settings line
    bool throughBalancer;           // connections go through HAProxy
    std::vector<std::string> held;  // sources of the connections served and held open
    std::string refused;            // the source refused next
    std::string reason;             // its counter's label
    std::string lineEnd;            // its refusal line's reason
    std::string refusedSender;      // the sender its line names
    std::string stillServed;        // a source served all the same; empty: none
  };
  const std::string global = ": the service holds its most connections (MAX_CONNECTIONS=2)";
  const std::string perSender =
      ": its sender holds its most connections (MAX_CONNECTIONS_PER_SENDER=2)";
  const std::vector<Case> cases = {
      {"all senders, direct, IPv4",
       "MAX_CONNECTIONS=2",
       false,
       {"127.0.0.2", "127.0.0.3"},
       "127.0.0.4",
       "connection_limit",
       global,
       "127.0.0.4",
       ""},
      {"all senders, direct, IPv6",
       "MAX_CONNECTIONS=2",
       false,
       {"::1", "127.0.0.3"},
       "::1",
       "connection_limit",
       global,
       "::1",
       ""},
      {"all senders, through the balancer",
       "MAX_CONNECTIONS=2",
       true,
       {"127.0.0.2", "::1"},
       "127.0.0.4",
       "connection_limit",
       global,
       "127.0.0.1",
       ""},
      {"per sender, direct, IPv4",
       "MAX_CONNECTIONS_PER_SENDER=2",
       false,
       {"127.0.0.2", "127.0.0.2"},
       "127.0.0.2",
       "sender_connection_limit",
       perSender,
       "127.0.0.2",
       "127.0.0.3"},
      {"per sender, direct, IPv6",
       "MAX_CONNECTIONS_PER_SENDER=2",
       false,
       {"::1", "::1"},
       "::1",
       "sender_connection_limit",
       perSender,
       "::1",
       "127.0.0.3"},
      {"per sender, through the balancer, IPv4",
       "MAX_CONNECTIONS_PER_SENDER=2",
       true,
       {"127.0.0.2", "127.0.0.2"},
       "127.0.0.2",
       "sender_connection_limit",
       perSender,
       "127.0.0.2",
       "127.0.0.3"},
      {"per sender, through the balancer, IPv6",
       "MAX_CONNECTIONS_PER_SENDER=2",
       true,
       {"::1", "::1"},
       "::1",
       "sender_connection_limit",
       perSender,
       "::1",
       "127.0.0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const int port = FreePort();
    const int metricsPort = FreePort();
    std::string settings = Settings(port) + c.limit +
                           "\nMETRICS_ADDRESS=127.0.0.1:" + std::to_string(metricsPort) + "\n";
    if (c.throughBalancer) settings += "PROXY_PROTOCOL_FROM=127.0.0.1\n";
    auto service = StartService(dir.path(), settings);
    ASSERT_TRUE(Started(*service));
    std::unique_ptr<Balancer> balancer;
    if (c.throughBalancer) balancer = std::make_unique<Balancer>(port);
    const int target = c.throughBalancer ? balancer->port() : port;

    auto connect = [&](const std::string& source) {
      return std::make_unique<Client>(target, HostFor(source), source);
    };
    std::vector<Held> held;
    for (const std::string& source : c.held) {
      held.push_back({connect(source), "held-" + std::to_string(held.size()) + "\n"});
      ASSERT_TRUE(held.back().client->connected()) << (balancer ? balancer->Log() : "");
      held.back().client->Send(held.back().line);
      ASSERT_TRUE(WaitUntil(
          [&] { return StoredText(dir.path()).find(held.back().line) != std::string::npos; }, 10s))
          << service->Log();
    }

    auto refused = connect(c.refused);
    ASSERT_TRUE(refused->connected());
    refused->Send("refused\n");
    EXPECT_TRUE(EndedByService(refused->fd(), 10s));
    ASSERT_TRUE(service->WaitForLog("refused connection from ")) << service->Log();
    std::string log = service->Log();
    const std::string counted = " (" + c.refusedSender + ": 1 refusal since its last line)";
    if (c.throughBalancer && c.reason == "sender_connection_limit") {
      EXPECT_EQ(CountOccurrences(log, "refused connection from " + refused->LocalAddress() +
                                          " through 127.0.0.1:"),
                1)
          << log;
    } else if (!c.throughBalancer) {
      EXPECT_EQ(CountOccurrences(log, ErrorLine("refused connection from " +
                                                refused->LocalAddress() + c.lineEnd + counted)),
                1)
          << log;
    }
    EXPECT_EQ(CountOccurrences(log, c.lineEnd + counted + "\n"), 1) << log;
    EXPECT_EQ(CountOccurrences(log, "refused connection from "), 1) << log;
    EXPECT_EQ(Refused(metricsPort, c.reason), 1);

    if (!c.stillServed.empty()) {
      auto other = connect(c.stillServed);
      other->Send("another sender\n");
      EXPECT_TRUE(WaitUntil(
          [&] { return StoredText(dir.path()).find("another sender\n") != std::string::npos; },
          10s))
          << service->Log();
    }
    // A connection that ends gives its place back.
    const std::string closedFrom = held.back().client->LocalAddress();
    held.back().client->Close();
    // Through the balancer too the line names the client: its own close,
    // not another connection's that ended before it.
    ASSERT_TRUE(service->WaitForLog("connection is closed from client; " + closedFrom))
        << service->Log();
    // The line comes before the session's end, which gives the place back:
    // the open connections count it no longer once it has.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return MetricValue(Metrics(metricsPort), "logcollector_connections_open") ==
                 static_cast<double>(held.size() - 1);
        },
        10s))
        << Metrics(metricsPort);
    auto again = connect(c.refused);
    again->Send("served again\n");
    EXPECT_TRUE(WaitUntil(
        [&] { return StoredText(dir.path()).find("served again\n") != std::string::npos; }, 10s))
        << service->Log();
    const std::string stored = StoredText(dir.path());
    EXPECT_EQ(stored.find("refused\n"), std::string::npos) << stored;
    EXPECT_EQ(Refused(metricsPort, c.reason), 1);
    held.clear();
    EXPECT_EQ(service->Stop(), 0);
  }
}

// A refused connection, from the source: connects, waits until the service
// ends it, and says whether it did.
bool RefusedConnection(int port, const std::string& source) {
  const int fd = ConnectWithRetry(port, "127.0.0.1", source);
  if (fd < 0) return false;
  const bool ended = EndedByService(fd, 5s);
  ::close(fd);
  return ended;
}

TEST(SenderLimits, AFloodOfRefusalsIsCountedExactlyAndSaidOncePerSenderPerTenSeconds) {
  TempDir dir;
  const int port = FreePort();
  const int metricsPort = FreePort();
  auto service = StartService(dir.path(), Settings(port) +
                                              "MAX_CONNECTIONS_PER_SENDER=1\nMETRICS_ADDRESS=127."
                                              "0.0.1:" +
                                              std::to_string(metricsPort) + "\n");
  ASSERT_TRUE(Started(*service));
  constexpr int kSenders = 4;
  constexpr int kPerSender = 2500;
  auto source = [](int sender) { return "127.0.0." + std::to_string(sender + 2); };
  // Each sender holds its one connection: every further one is refused.
  std::vector<std::unique_ptr<Client>> held;
  for (int sender = 0; sender < kSenders; ++sender) {
    held.push_back(std::make_unique<Client>(port, "127.0.0.1", source(sender)));
    held.back()->Send("held " + std::to_string(sender) + "\n");
  }
  ASSERT_TRUE(service->WaitForLog("received length: ", 10s, kSenders));

  const auto floodStart = std::chrono::steady_clock::now();
  std::atomic<int> refused{0};
  std::vector<std::thread> flooders;
  for (int sender = 0; sender < kSenders; ++sender) {
    flooders.emplace_back([&, sender] {
      // One that is served ends the flood: it would wait for each.
      for (int i = 0; i < kPerSender && RefusedConnection(port, source(sender)); ++i) ++refused;
    });
  }
  for (auto& flooder : flooders) flooder.join();
  const auto flooded = std::chrono::steady_clock::now() - floodStart;
  ASSERT_EQ(refused.load(), kSenders * kPerSender);

  // Every refusal is in a line's count once the window of each sender's
  // last line has passed.
  static const std::regex line(
      "refused connection from (127\\.0\\.0\\.[0-9]+):[0-9]+: its sender holds its most "
      "connections \\(MAX_CONNECTIONS_PER_SENDER=1\\) \\((127\\.0\\.0\\.[0-9]+): ([0-9]+) "
      "refusals? since its last line\\)\n");
  std::map<std::string, int> lines;
  std::map<std::string, int> counted;
  auto countLines = [&] {
    lines.clear();
    counted.clear();
    const std::string log = service->Log();
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
      EXPECT_EQ((*it)[1], (*it)[2]);
      ++lines[(*it)[2]];
      counted[(*it)[2]] += std::stoi((*it)[3]);
    }
    int total = 0;
    for (const auto& [sender, count] : counted) total += count;
    return total == kSenders * kPerSender;
  };
  EXPECT_TRUE(WaitUntil(countLines, 30s));
  const std::string log = service->Log();
  const int mostLines =
      2 + static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(flooded).count() / 10);
  for (int sender = 0; sender < kSenders; ++sender) {
    SCOPED_TRACE(source(sender));
    EXPECT_EQ(counted[source(sender)], kPerSender);
    EXPECT_GE(lines[source(sender)], 1);
    EXPECT_LE(lines[source(sender)], mostLines);
  }
  EXPECT_EQ(CountOccurrences(log, "refused connection from "), [&] {
    int all = 0;
    for (const auto& [sender, count] : lines) all += count;
    return all;
  }());
  EXPECT_EQ(Refused(metricsPort, "sender_connection_limit"), kSenders * kPerSender);
  EXPECT_EQ(Refused(metricsPort, "connection_limit"), 0);

  // The senders' own connections are served on.
  for (int sender = 0; sender < kSenders; ++sender) held[sender]->Send("after the flood\n");
  EXPECT_TRUE(service->WaitForLog("received length: ", 10s, 2 * kSenders));
  held.clear();
  EXPECT_EQ(service->Stop(), 0);
  std::printf("[ flood    ] %d refused connections in %.1f s; %zu refusal lines\n",
              kSenders * kPerSender, std::chrono::duration<double>(flooded).count(),
              static_cast<std::size_t>(CountOccurrences(log, "refused connection from ")));
}

TEST(SenderLimitSettings, OneThatCannotBeHonouredStopsTheServiceBeforeItListens) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"MAX_CONNECTIONS=0",
       "invalid setting MAX_CONNECTIONS: \"0\" is not a count: it is zero (a whole number above "
       "zero)"},
      {"MAX_CONNECTIONS=1k",
       "invalid setting MAX_CONNECTIONS: \"1k\" is not a count: something follows the digits (a "
       "whole number above zero)"},
      {"MAX_CONNECTIONS_PER_SENDER=-4",
       "invalid setting MAX_CONNECTIONS_PER_SENDER: \"-4\" is not a count: it does not start with "
       "digits (a whole number above zero)"},
      {"SENDER_RATE_LIMIT=10MB",
       "invalid setting SENDER_RATE_LIMIT: \"10MB\" is not a size: unknown unit (a byte count, or "
       "one with KiB, MiB or GiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    WriteSettings(dir.path(), Settings(FreePort()) + c.line + "\n");
    Service service(dir.path());
    EXPECT_EQ(service.WaitExit(10s), 1);
    const std::string log = service.Log();
    EXPECT_EQ(CountOccurrences(log, ErrorLine(c.error + "; the service does not start")), 1) << log;
    EXPECT_EQ(CountOccurrences(log, "Debugger Start"), 0) << log;
  }
}

// The time a held sender waits is counted while it waits: a scrape during
// a long hold sees it grow, not only once the hold ends.
TEST(SenderRateLimit, TheTimeHeldIsCountedWhileTheSenderIsHeld) {
  TempDir dir;
  const int port = FreePort();
  const int metricsPort = FreePort();
  WriteSettings(dir.path(), Settings(port) + "SENDER_RATE_LIMIT=1KiB\nMETRICS_ADDRESS=127.0.0.1:" +
                                std::to_string(metricsPort) + "\n");
  Service service(dir.path());
  ASSERT_TRUE(Started(service));
  Client client(port);
  // Far past the budget: a read of more than 2 KiB holds the sender for
  // over a second per KiB beyond the burst.
  client.Send(std::string(200 * 1024, 'x'));
  ASSERT_TRUE(WaitUntil(
      [&] { return MetricValue(Metrics(metricsPort), "logcollector_senders_rate_limited") == 1; },
      10s));
  double counted = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        counted = MetricValue(Metrics(metricsPort), "logcollector_rate_limited_seconds_total")
                      .value_or(0);
        return counted >= 1.0;
      },
      30s))
      << counted << " s counted";
  // Still held: what was counted is of a wait that goes on.
  EXPECT_EQ(MetricValue(Metrics(metricsPort), "logcollector_senders_rate_limited"), 1);
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPacedSenders = 50;  // from 127.0.0.10 to 127.0.0.59
constexpr auto kPace = 20ms;
constexpr int kFloodConnections = 8;  // all from 127.0.0.2
constexpr std::uint64_t kRateLimit = 4 << 20;
// Below this, a 99th percentile is the noise of what runs beside the test
// (in the test command: other tests, and builds at a lower priority), not
// the flood's: measured up to 14 ms there with the limit, against 101 ms
// without it.
constexpr std::chrono::microseconds kLatencyFloor = 10ms;
// The flood's bound, far above what the limit lets through while it lasts.
constexpr std::uint64_t kMostFlood = std::uint64_t{256} << 20;

// The 99th percentile of the paced lines' time from send to stored, of
// those sent between the two moments.
std::chrono::microseconds P99(const std::vector<StoreWatcher::Arrival>& arrivals,
                              const std::vector<std::vector<Clock::time_point>>& sent,
                              Clock::time_point from, Clock::time_point to) {
  std::vector<Clock::duration> latencies;
  for (const auto& arrival : arrivals) {
    const Clock::time_point at = sent[arrival.sender][arrival.number];
    if (at >= from && at < to) latencies.push_back(arrival.at - at);
  }
  if (latencies.empty()) return std::chrono::microseconds::max();
  std::sort(latencies.begin(), latencies.end());
  return std::chrono::duration_cast<std::chrono::microseconds>(
      latencies[latencies.size() * 99 / 100]);
}

}  // namespace

TEST(SenderRateLimit, AFloodingSenderIsSlowedAloneAndLosesNothing) {
  TempDir dir;
  const int port = FreePort();
  const int metricsPort = FreePort();
  auto service = StartService(dir.path(), Settings(port) +
                                              "SENDER_RATE_LIMIT=4MiB\nMETRICS_ADDRESS=127.0.0.1:" +
                                              std::to_string(metricsPort) + "\n");
  ASSERT_TRUE(Started(*service));
  std::vector<std::unique_ptr<Client>> paced;
  for (int i = 0; i < kPacedSenders; ++i) {
    paced.push_back(
        std::make_unique<Client>(port, "127.0.0.1", "127.0.0." + std::to_string(10 + i)));
    ASSERT_TRUE(paced.back()->connected());
  }
  StoreWatcher watcher(dir.path() / "log");

  // The paced senders, one line each every 20 ms, from start to the end of
  // the flood; the flood begins after a baseline without it.
  const Clock::time_point start = Clock::now() + 100ms;
  const Clock::time_point floodFrom = start + 3s;
  const Clock::time_point measuredFrom = floodFrom + 1500ms;  // its first second's burst is spent
  const Clock::time_point end = floodFrom + 6s;
  std::vector<std::vector<Clock::time_point>> sent(kPacedSenders + 10);
  std::thread pacer([&] {
    for (int number = 0;; ++number) {
      const Clock::time_point round = start + number * kPace;
      if (round >= end) break;
      for (int i = 0; i < kPacedSenders; ++i) {
        std::this_thread::sleep_until(round + i * kPace / kPacedSenders);
        sent[10 + i].push_back(Clock::now());
        paced[i]->Send("p" + std::to_string(10 + i) + "-" + std::to_string(number) + "\n");
      }
    }
  });
  std::atomic<std::uint64_t> floodSent{0};
  std::vector<std::thread> flooders;
  for (int c = 0; c < kFloodConnections; ++c) {
    flooders.emplace_back([&] {
      const int fd = ConnectWithRetry(port, "127.0.0.1", "127.0.0.2");
      if (fd < 0) return;
      // What waits unread on the flood's side is the drain at the end.
      const int sendBuffer = 64 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
      std::this_thread::sleep_until(floodFrom);
      std::string block(64 * 1024, 'F');
      for (std::size_t at = 99; at < block.size(); at += 100) block[at] = '\n';
      while (Clock::now() < end && floodSent.load() < kMostFlood) {
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, 50) <= 0) continue;
        const ssize_t n = ::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) floodSent += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    });
  }
  // The gauge says whether the flooder's budget is spent at the moment of
  // the scrape: between two of its reads, on a busy machine, it may have
  // refilled a little. It must be seen spent within the flood.
  std::this_thread::sleep_until(measuredFrom + 2s);
  std::string during = Metrics(metricsPort);
  while (MetricValue(during, "logcollector_senders_rate_limited") != 1 &&
         Clock::now() < end - 500ms) {
    std::this_thread::sleep_for(50ms);
    during = Metrics(metricsPort);
  }
  pacer.join();
  for (auto& flooder : flooders) flooder.join();

  // Every byte is stored: the flood's once its backlog has been read at the
  // limit.
  const int lines = static_cast<int>(sent[10].size()) * kPacedSenders;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return watcher.FloodBytes() == floodSent.load() &&
               static_cast<int>(watcher.Arrivals().size()) == lines;
      },
      60s))
      << watcher.FloodBytes() << " of " << floodSent.load() << " flood bytes, "
      << watcher.Arrivals().size() << " of " << lines << " lines";
  const auto arrivals = watcher.Arrivals();
  std::set<std::pair<int, int>> seen;
  for (const auto& arrival : arrivals) {
    EXPECT_TRUE(seen.insert({arrival.sender, arrival.number}).second)
        << "p" << arrival.sender << "-" << arrival.number << " stored twice";
  }

  // The baseline leaves out the first half second: each connection's first
  // chunk faults its buffer's pages in.
  const auto baseline = P99(arrivals, sent, start + 500ms, floodFrom);
  const auto flooded = P99(arrivals, sent, measuredFrom, end);
  const double rate = RateBetween(watcher.FloodSamples(), measuredFrom, end);
  std::printf(
      "[ fairness ] paced p99 %.2f ms alone, %.2f ms beside the flood; flood stored at "
      "%.3f MiB/s (limit 4 MiB/s), %.1f MiB sent\n",
      static_cast<double>(baseline.count()) / 1000, static_cast<double>(flooded.count()) / 1000,
      rate / (1 << 20), static_cast<double>(floodSent.load()) / (1 << 20));
  EXPECT_LE(flooded, 2 * std::max<std::chrono::microseconds>(baseline, kLatencyFloor));
  EXPECT_NEAR(rate, static_cast<double>(kRateLimit), 0.1 * kRateLimit);
  EXPECT_EQ(MetricValue(during, "logcollector_senders_rate_limited"), 1) << during;
  EXPECT_GT(MetricValue(during, "logcollector_rate_limited_seconds_total").value_or(0), 1.0)
      << during;
  paced.clear();
  EXPECT_EQ(service->Stop(), 0);
}
