#include "common/logger/tcp/tcpserver.hpp"

#include <algorithm>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/database/mongodb/mongodb.hpp"
#include "common/logger/logger.hpp"
#include "common/logger/tcp/filesink.hpp"
#include "platform/platform.hpp"

namespace common::logger::tcp {
namespace {

using asio::ip::tcp;

constexpr int kKeepAliveSeconds = 15;

// A persistent accept failure (no descriptors left, say) is retried after a
// pause that grows to this bound, so that it cannot spin a core.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

Failure ListenError(const std::string& port, std::string_view step, std::error_code ec) {
  return Failure::FromCode(std::string("listen tcp :").append(port).append(": ").append(step), ec);
}

// Opens a listener on every local address: IPv6 accepting IPv4 too where the
// host has IPv6, plain IPv4 otherwise.
Failure OpenListener(tcp::acceptor& acceptor, const std::string& portText) {
  PortResult port = ResolvePort(portText);
  if (port.error) return Failure("listen tcp :" + portText + ": " + port.error.Text());

  std::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), port.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    endpoint = tcp::endpoint(tcp::v4(), port.port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return ListenError(portText, "socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return ListenError(portText, "bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenError(portText, "listen", ec);
  return {};
}

void StartConnectionThread(tcp::socket conn, LogType saveType) {
  try {
    std::thread(ConnHandler, std::move(conn), saveType).detach();
  } catch (const std::system_error& failure) {
    // Out of threads: this client is dropped, the listener keeps going.
    Error("fail to accept; err:", failure.code());
  }
}

}  // namespace

PortResult ResolvePort(const std::string& text) {
  if (text.empty()) return {};
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return {0, Failure("invalid port " + text)};
    }
    return {static_cast<std::uint16_t>(value), {}};
  }
  asio::io_context io;
  tcp::resolver resolver(io);
  std::error_code ec;
  auto results = resolver.resolve(tcp::v4(), "", text, tcp::resolver::passive, ec);
  if (ec || results.empty()) return {0, Failure("unknown port " + text)};
  return {results.begin()->endpoint().port(), {}};
}

std::string PeerAddressText(const tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text;
  if (address.is_v6()) {
    text = "[" + address.to_string() + "]";
  } else {
    text = address.to_string();
  }
  text += ':';
  text += std::to_string(peer.port());
  return text;
}

void Run(const std::string& port, LogType saveType) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  if (Failure error = OpenListener(acceptor, port)) {
    Error("fail to bind address to ", port, "\nerror : ", error);
    return;
  }

  std::chrono::milliseconds pause{0};
  for (;;) {
    tcp::socket conn(io);
    std::error_code ec;
    acceptor.accept(conn, ec);
    if (ec) {
      Error("fail to accept; err:", ec);
      pause = std::clamp(pause * 2, kFirstAcceptPause, kLongestAcceptPause);
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = std::chrono::milliseconds{0};
    platform::SetKeepAlive(conn.native_handle(), kKeepAliveSeconds, kKeepAliveSeconds);
    StartConnectionThread(std::move(conn), saveType);
  }
}

void ConnHandler(tcp::socket conn, LogType saveType) {
  platform::LazyBuffer buffer(kReceiveBufferSize);
  if (!buffer) {
    Error("fail to receive data; err:", std::make_error_code(std::errc::not_enough_memory));
    return;
  }
  std::error_code ec;
  const tcp::endpoint peer = conn.remote_endpoint(ec);
  const std::string address = ec ? std::string() : PeerAddressText(peer);

  for (;;) {
    std::size_t n = conn.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (ec == asio::error::eof) {
      Error("connection is closed from client; ", address);
      return;
    }
    if (ec) {
      Error("fail to receive data; err:", ec);
      return;
    }
    if (n == 0) continue;

    const std::string_view chunk(buffer.data(), n);
    Infof("received length: %d from %s\n", n, address);
    Info(chunk);
    switch (saveType) {
      case LogTypeFile:
        saveLog(chunk);
        break;
      case LogTypeDatabase:
        database::mongodb::Insert(chunk, address);
        break;
      default:
        break;
    }
  }
}

}  // namespace common::logger::tcp
