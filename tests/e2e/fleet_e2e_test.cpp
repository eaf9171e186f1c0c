// Two instances behind HAProxy, which sends each connection's PROXY header:
// every line is stored exactly once with its own sender's address, also
// when one instance is stopped in the middle.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/mongo.hpp"
#include "support/service.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

constexpr int kClients = 8;  // from 127.0.0.2 to 127.0.0.9
constexpr auto kSending = 4s;

// The configuration the README shows, on loopback ports.
std::string HaproxyConfiguration(int front, const std::vector<std::pair<int, int>>& instances) {
  std::string text =
      "global\n"
      "    maxconn 2000\n"
      "defaults\n"
      "    mode tcp\n"
      "    timeout connect 2s\n"
      "    timeout client 30s\n"
      "    timeout server 30s\n"
      "    retries 3\n"
      "    option redispatch\n"
      "frontend intake\n"
      "    bind 127.0.0.1:" +
      std::to_string(front) +
      "\n"
      "    default_backend collectors\n"
      "backend collectors\n"
      "    balance leastconn\n"
      "    option httpchk GET /healthz\n"
      "    http-check expect status 200\n"
      "    default-server send-proxy-v2 check inter 200ms fall 1 rise 1\n";
  for (std::size_t i = 0; i < instances.size(); ++i) {
    text += "    server c" + std::to_string(i + 1) +
            " 127.0.0.1:" + std::to_string(instances[i].first) + " check port " +
            std::to_string(instances[i].second) + "\n";
  }
  return text;
}

// Whether the peer has ended the connection (HAProxy passes on an
// instance's end).
bool Ended(int fd) {
  pollfd readable{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&readable, 1, 0) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// A client that sends numbered lines, one write each, and connects again
// when its connection ends; returns the numbers it sent.
struct SendingClient {
  int index;
  std::chrono::milliseconds pause;
  std::vector<int> sent;
  int connections = 0;

  std::string Source() const { return "127.0.0." + std::to_string(index + 2); }

  void Run(int front, std::chrono::steady_clock::time_point until) {
    int fd = -1;
    for (int number = 0; std::chrono::steady_clock::now() < until;) {
      if (fd >= 0 && Ended(fd)) {
        ::close(fd);
        fd = -1;
      }
      if (fd < 0) {
        fd = ConnectWithRetry(front, "127.0.0.1", Source());
        if (fd < 0) continue;
        ++connections;
      }
      // Without spaces: a document's data is then the whole chunk, however
      // many lines one read took.
      const std::string line =
          "client-" + std::to_string(index) + "-line-" + std::to_string(number) + "\n";
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        sent.push_back(number++);
      }
      std::this_thread::sleep_for(pause);
    }
    if (fd >= 0) ::close(fd);
  }
};

class Fleet : public ::testing::Test {
 protected:
  void Start(int saveType, const std::string& credentials = "") {
    for (Instance& instance : instances) {
      instance.port = FreePort();
      instance.metricsPort = FreePort();
      if (!credentials.empty()) {
        WriteFile(instance.dir.path() / "common" / "database" / "mongodb" / "mongodb_auth.json",
                  credentials);
      }
      instance.service = StartService(
          instance.dir.path(), Settings(instance.port, saveType) +
                                   "PROXY_PROTOCOL_FROM=127.0.0.1\nMETRICS_ADDRESS=127.0.0.1:" +
                                   std::to_string(instance.metricsPort) + "\n");
      ASSERT_TRUE(Started(*instance.service));
    }
    front = FreePort();
    WriteFile(balancerDir.path() / "haproxy.cfg",
              HaproxyConfiguration(front, {{instances[0].port, instances[0].metricsPort},
                                           {instances[1].port, instances[1].metricsPort}}));
    haproxy = std::make_unique<Service>(
        balancerDir.path(),
        ServiceOptions{.launcher = {},
                       .binary = "/usr/sbin/haproxy",
                       .arguments = {"-db", "-f", (balancerDir.path() / "haproxy.cfg").string()}});
    ASSERT_TRUE(PeerListens(front)) << haproxy->Log();
  }

  // Eight clients send for a few seconds; the first instance is stopped
  // (SIGTERM) in the middle. Returns what each client sent.
  std::vector<SendingClient> SendWithAStopInTheMiddle(std::chrono::milliseconds pause) {
    std::vector<SendingClient> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back({i, pause, {}, 0});
    const auto until = std::chrono::steady_clock::now() + kSending;
    std::vector<std::thread> threads;
    for (auto& client : clients) threads.emplace_back([&] { client.Run(front, until); });
    std::this_thread::sleep_for(kSending / 2);
    EXPECT_EQ(instances[0].service->Stop(), 0);
    for (auto& thread : threads) thread.join();
    // The clients of the stopped instance learnt of it and connected again.
    int connections = 0;
    for (const auto& client : clients) connections += client.connections;
    EXPECT_GT(connections, kClients);
    return clients;
  }

  struct Instance {
    TempDir dir;
    int port = 0;
    int metricsPort = 0;
    std::unique_ptr<Service> service;
  };
  std::array<Instance, 2> instances;
  TempDir balancerDir;
  int front = 0;
  std::unique_ptr<Service> haproxy;
};

// How many times each line is stored, by client and number.
using LineCounts = std::map<std::pair<int, int>, int>;

// Counts every "client-C-line-N" of the text, by client and number.
void CountLines(const std::string& text, LineCounts& counts) {
  static const std::regex line("client-([0-9]+)-line-([0-9]+)\n");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    ++counts[{std::stoi((*it)[1]), std::stoi((*it)[2])}];
  }
}

// What is stored, counted by reading it again until every line sent is
// there or the time has passed (then the check tells what is missing).
LineCounts CountStored(const std::vector<SendingClient>& clients,
                       const std::function<void(LineCounts&)>& count,
                       std::chrono::milliseconds timeout) {
  std::size_t sent = 0;
  for (const auto& client : clients) sent += client.sent.size();
  LineCounts counts;
  WaitUntil(
      [&] {
        counts.clear();
        count(counts);
        std::size_t stored = 0;
        for (const auto& [key, times] : counts) stored += times;
        return stored >= sent;
      },
      timeout);
  return counts;
}

// Every line sent stored exactly once, nothing stored that was not sent.
void ExpectEachLineOnce(const std::vector<SendingClient>& clients, const LineCounts& counts) {
  std::size_t sent = 0;
  int missing = 0;
  int duplicated = 0;
  for (const auto& client : clients) {
    sent += client.sent.size();
    for (int number : client.sent) {
      auto found = counts.find({client.index, number});
      if (found == counts.end()) {
        ++missing;
      } else if (found->second > 1) {
        ++duplicated;
      }
    }
  }
  std::size_t stored = 0;
  for (const auto& [key, count] : counts) stored += count;
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(stored, sent);
  int connections = 0;
  for (const auto& client : clients) connections += client.connections;
  std::cout << "fleet: " << sent << " lines sent by " << clients.size() << " clients on "
            << connections << " connections, " << stored << " stored, " << missing << " missing, "
            << duplicated << " duplicated\n";
}

TEST_F(Fleet, InFileModeTheInstancesTogetherStoreEveryLineOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(1));
  // Lines close together, so that some are on their way when the stop
  // comes.
  const auto clients = SendWithAStopInTheMiddle(2ms);
  const LineCounts counts = CountStored(
      clients,
      [&](LineCounts& stored) {
        for (const auto& instance : instances) {
          if (fs::exists(instance.dir.path() / "log")) {
            CountLines(ReadLogDirectory(instance.dir.path() / "log"), stored);
          }
        }
      },
      15s);
  ExpectEachLineOnce(clients, counts);
  // Both instances stored, and every chunk came from its own client's
  // address, never from the balancer's.
  for (const auto& instance : instances) {
    const std::string log = instance.service->Log();
    EXPECT_GT(CountOccurrences(log, "received length"), 0);
    EXPECT_EQ(CountOccurrences(log, " from 127.0.0.1:"), 0);
  }
  for (const auto& client : clients) {
    EXPECT_GT(CountOccurrences(instances[1].service->Log(), " from " + client.Source() + ":"), 0);
  }
  EXPECT_EQ(instances[1].service->Stop(), 0);
}

// The same into one database (the "Database" prefix makes the database
// tests take turns): each document's address is its own client's.
class DatabaseFleet : public Fleet {};

TEST_F(DatabaseFleet, EveryLineIsStoredOnceWithItsSendersAddress) {
  MongoServer server;
  ASSERT_TRUE(TestServer(server));
  DropLogCollection(server);
  ASSERT_NO_FATAL_FAILURE(Start(2, CredentialsJson(server, server.password)));
  // As many lines as the database takes in the time.
  const auto clients = SendWithAStopInTheMiddle(25ms);
  std::vector<StoredDocument> documents;
  const LineCounts counts = CountStored(
      clients,
      [&](LineCounts& stored) {
        documents = StoredDocuments(server);
        for (const auto& document : documents) CountLines(FieldOf(document, "data"), stored);
      },
      30s);
  ExpectEachLineOnce(clients, counts);
  static const std::regex client("client-([0-9]+)-line");
  int wrongAddress = 0;
  for (const auto& document : documents) {
    const std::string data = FieldOf(document, "data");
    const std::string address = FieldOf(document, "address");
    std::smatch match;
    if (!std::regex_search(data, match, client)) continue;
    const std::string expected = "127.0.0." + std::to_string(std::stoi(match[1]) + 2) + ":";
    wrongAddress += !address.starts_with(expected);
  }
  EXPECT_EQ(wrongAddress, 0);
  EXPECT_EQ(instances[1].service->Stop(), 0);
}

}  // namespace
