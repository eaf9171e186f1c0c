/*
 * Tests the receiving side from a single guarded task up to the whole service. Exceptions thrown
 * in a connection task must be logged and go no further, while a failure that ends the accept loop
 * must end intake::Run with ListenerFailed. For the latter, the service runs on a second thread of
 * this process, so using up the process's descriptors makes its accept fail. The remaining tests
 * are tables for file names, peer addresses and port texts.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "intake/tcpserver.hpp"
#include "intake/workers.hpp"
#include "platform/platform.hpp"
#include "storage/files/file_sink.hpp"
#include "support/log_capture.hpp"
#include "support/service.hpp"
#include "util/endpoint.hpp"

namespace logcollector::intake {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

const logger::LogLevel kErrors[] = {logger::LogLevel::Error};

// Neither exception leaves RunGuarded, so the second task still runs after the first has thrown. A
// standard exception is logged with its what() text, and the thrown 42, which has none, as an
// unknown exception.
TEST(ConnectionTask, WhatItThrowsEndsThatTaskOnlyAndIsLoggedAsAReceiveFailure) {
  LogCapture errors(kErrors);
  // Its destructor sets the flag, which proves that the task's objects were destroyed while the
  // exception passed through.
  struct Resource {
    bool* released;
    ~Resource() { *released = true; }
  };
  bool released = false;
  RunGuarded([&] {
    Resource connection{&released};
    throw std::bad_alloc();
  });
  RunGuarded([] { throw 42; });
  EXPECT_TRUE(released);
  EXPECT_EQ(errors.Messages(),
            (std::vector<std::string>{"fail to receive data; err:std::bad_alloc",
                                      "fail to receive data; err:unknown exception"}));
}

// Takes every descriptor number that is still free, so that the next
// accept fails; gives them back, and the limit as it was, when it goes.
class UsedUpDescriptors {
 public:
  // Lowers the soft limit to just above the highest number in use, then fills the gaps below it.
  // With 0, 1, 2 and 7 in use the limit becomes 8, the opens take 3 to 6, and the next one fails
  // with EMFILE. The number the directory listing itself used is counted too and is filled again
  // afterwards.
  UsedUpDescriptors() {
    std::set<int> used;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      used.insert(std::stoi(entry.path().filename().string()));
    }
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before_), 0);
    rlimit limit = before_;
    limit.rlim_cur = static_cast<rlim_t>(*used.rbegin() + 1);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  // A copy would close the same descriptors a second time.
  UsedUpDescriptors(const UsedUpDescriptors&) = delete;
  UsedUpDescriptors& operator=(const UsedUpDescriptors&) = delete;
  ~UsedUpDescriptors() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before_);
  }

 private:
  // Only the soft limit is changed, so putting this back needs no privilege.
  rlimit before_{};
  std::vector<int> taken_;
};

TEST(Listener, WhateverEndsTheAcceptLoopEndsTheServiceWithAFailure) {
  // Run waits for stop requests; this process holds them back for it, as
  // the service does.
  platform::HoldStopRequests();
  // Logging the accept failure throws, as it does when memory runs out.
  std::atomic<bool> thrown{false};
  // exchange returns false just once, so only the first accept failure throws. The later message
  // that the service stops has the same beginning and must get through to be captured.
  LogCapture errors(kErrors, [&](std::string_view message) {
    if (message.starts_with("fail to accept; err:") && !thrown.exchange(true)) {
      throw std::bad_alloc();
    }
  });
  const int port = testsupport::FreePort();
  // Run blocks until the service ends, hence a thread of its own.
  auto served = std::async(std::launch::async, [port] {
    return intake::Run(std::to_string(port), logger::LogTypeConsole);
  });
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto connect = [&](int client) {
    return ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  };
  // Each attempt uses a new socket and closes it at once. The attempt that succeeds leaves a
  // session that ends by itself, which the next wait relies on.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool listening = connect(probe);
    ::close(probe);
    return listening;
  }));
  // The probe's session has ended and given its descriptor back: none may
  // come free after the descriptors have run out, or the client would be
  // accepted with it.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    const auto messages = errors.Messages();
    return std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
      return message.starts_with("connection is closed from client");
    });
  }));
  std::this_thread::sleep_for(100ms);  // its socket is closed just after that line
  // The client's own descriptor is made before the service's run out.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // Closes the client on each way out, including the return of a failed ASSERT.
  struct Closed {
    int fd;
    ~Closed() { ::close(fd); }
  } closed{client};
  const UsedUpDescriptors usedUp;
  // This succeeds although accept fails: the kernel completes the handshake for a listening socket
  // before the service accepts it.
  ASSERT_TRUE(connect(client));

  // The wait is bounded because get() below would otherwise block for good if the service kept
  // running.
  const bool ended = served.wait_for(10s) == std::future_status::ready;
  if (!ended) platform::RequestStop();  // so that the test itself ends
  EXPECT_TRUE(ended) << "the service lives on without accepting";
  EXPECT_EQ(served.get(), logcollector::Ending::ListenerFailed);
  const auto messages = errors.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "fail to accept; err:std::bad_alloc; the service stops"),
            messages.end());
}

// The name stops at the minute, and nothing is rounded: 23:59:59 with 999999999 in the next field
// still gives 2359.
TEST(FileStem, ZeroPadsEveryField) {
  EXPECT_EQ(storage::FileStem({2023, 1, 3, 9, 5, 59, 0, 0}), "20230103-0905");
  EXPECT_EQ(storage::FileStem({2022, 10, 17, 23, 59, 59, 999999999, 3600}), "20221017-2359");
  EXPECT_EQ(storage::FileStem({2024, 12, 31, 0, 0, 0, 0, 0}), "20241231-0000");
}

// An IPv4 address mapped into IPv6, the form a dual-stack socket reports for an IPv4 client, is
// shown as plain IPv4. A scope is written as the interface's name.
TEST(PeerAddress, ShowsIpv4DottedAndIpv6InBrackets) {
  using asio::ip::make_address;
  using Endpoint = asio::ip::tcp::endpoint;
  EXPECT_EQ(util::PeerAddressText(Endpoint(make_address("192.0.2.7"), 51544)), "192.0.2.7:51544");
  EXPECT_EQ(util::PeerAddressText(Endpoint(make_address("::ffff:192.0.2.7"), 80)), "192.0.2.7:80");
  EXPECT_EQ(util::PeerAddressText(Endpoint(make_address("2001:db8::5"), 51544)),
            "[2001:db8::5]:51544");
  EXPECT_EQ(util::PeerAddressText(Endpoint(make_address("::1"), 1)), "[::1]:1");
  auto scoped = make_address("fe80::1").to_v6();
  scoped.scope_id(1);  // the loopback interface's index
  EXPECT_EQ(util::PeerAddressText(Endpoint(scoped, 7)), "[fe80::1%lo]:7");
}

// An empty text and "0" both give port 0. 65536 is the first number too large, and the last case
// does not even fit in 64 bits.
TEST(ListenPort, AcceptsNumbersAndServiceNamesOnly) {
  struct Case {
    std::string text;
    bool ok;
    std::uint16_t port;
  } cases[] = {
      {"", true, 0},
      {"0", true, 0},
      {"3000", true, 3000},
      {"65535", true, 65535},
      {"65536", false, 0},
      {"-1", false, 0},
      {"30 00", false, 0},
      {"no-such-service", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    auto result = util::ResolvePort(c.text);
    EXPECT_EQ(!result.error, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(result.value, c.port) << c.text;
    }
  }
}

}  // namespace
}  // namespace logcollector::intake
