#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/logger/registry.hpp"
#include "common/logger/tcp/filesink.hpp"
#include "common/logger/tcp/tcpserver.hpp"

namespace common::logger::tcp {
namespace {

// Keeps every ERROR message that this test program logs.
class ErrorCapture final : public LogOutput {
 public:
  void Write(const LogEntry& entry) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(entry.message);
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

TEST(ConnectionTask, WhatItThrowsEndsThatTaskOnlyAndIsLoggedAsAReceiveFailure) {
  auto errors = std::make_shared<ErrorCapture>();
  const LogLevel error[] = {LogLevel::Error};
  AddOutput(errors, error);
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
  EXPECT_EQ(errors->Messages(),
            (std::vector<std::string>{"fail to receive data; err:std::bad_alloc",
                                      "fail to receive data; err:unknown exception"}));
}

TEST(FileStem, ZeroPadsEveryField) {
  EXPECT_EQ(FileStem({2023, 1, 3, 9, 5, 59, 0, 0}), "20230103-0905");
  EXPECT_EQ(FileStem({2022, 10, 17, 23, 59, 59, 999999999, 3600}), "20221017-2359");
  EXPECT_EQ(FileStem({2024, 12, 31, 0, 0, 0, 0, 0}), "20241231-0000");
}

TEST(PeerAddress, ShowsIpv4DottedAndIpv6InBrackets) {
  using asio::ip::make_address;
  using Endpoint = asio::ip::tcp::endpoint;
  EXPECT_EQ(PeerAddressText(Endpoint(make_address("192.0.2.7"), 51544)), "192.0.2.7:51544");
  EXPECT_EQ(PeerAddressText(Endpoint(make_address("::ffff:192.0.2.7"), 80)), "192.0.2.7:80");
  EXPECT_EQ(PeerAddressText(Endpoint(make_address("2001:db8::5"), 51544)), "[2001:db8::5]:51544");
  EXPECT_EQ(PeerAddressText(Endpoint(make_address("::1"), 1)), "[::1]:1");
  auto scoped = make_address("fe80::1").to_v6();
  scoped.scope_id(1);  // the loopback interface's index
  EXPECT_EQ(PeerAddressText(Endpoint(scoped, 7)), "[fe80::1%lo]:7");
}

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
    PortResult result = ResolvePort(c.text);
    EXPECT_EQ(!result.error, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(result.port, c.port) << c.text;
    }
  }
}

}  // namespace
}  // namespace common::logger::tcp
