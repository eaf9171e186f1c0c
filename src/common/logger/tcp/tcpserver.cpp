#include "common/logger/tcp/tcpserver.hpp"

#include <algorithm>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/database/mongodb/mongodb.hpp"
#include "common/logger/logger.hpp"
#include "common/logger/tcp/connections.hpp"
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

// Serves one connection on a thread of its own. Whatever the task throws,
// allocation failure included, ends this connection only: it is logged, the
// connection is closed, and the service goes on.
void StartConnectionThread(tcp::socket conn, LogType saveType, Connections& connections) {
  const std::intptr_t handle = conn.native_handle();
  const auto id = connections.Add(handle);
  if (!id) return;  // stopping: closed unread
  std::thread thread;
  try {
    auto socket = std::make_unique<tcp::socket>(std::move(conn));
    thread = std::thread(
        [socket = std::move(socket), saveType, &connections, id = *id]() mutable noexcept {
          RunGuarded([&] { ConnHandler(std::move(*socket), saveType, &connections); });
          // Even a moved-from socket refers to the event loop of the listener,
          // which may end as soon as the last connection is done.
          socket.reset();
          connections.Done(id);
        });
    connections.Adopt(*id, thread);
  } catch (const std::exception& failure) {
    if (thread.joinable()) {
      // Started but not taken over: it serves its client and reports itself
      // done; only its join is lost.
      thread.detach();
    } else {
      // Out of threads or memory: this client is dropped, the listener goes
      // on. No stop can run meanwhile: it runs on this thread.
      connections.Forget(handle);
      connections.Done(*id);
    }
    try {
      Error("fail to accept; err:", failure.what());
    } catch (...) {
    }
  }
}

// Accepts without end until a stop signal closes the listener. A persistent
// accept failure (no descriptors left, say) is retried after a pause that
// grows to a bound, so that it cannot spin a core.
class AcceptLoop {
 public:
  AcceptLoop(tcp::acceptor& acceptor, LogType saveType, Connections& connections)
      : acceptor_(acceptor),
        saveType_(saveType),
        connections_(connections),
        pauseTimer_(acceptor.get_executor()) {}

  void Start() { AcceptNext(); }

  void Stop() {
    std::error_code ignored;
    acceptor_.close(ignored);
    pauseTimer_.cancel();
  }

 private:
  void AcceptNext() {
    acceptor_.async_accept([this](std::error_code ec, tcp::socket conn) {
      if (!acceptor_.is_open()) return;  // stopped
      if (ec) {
        Error("fail to accept; err:", ec);
        pause_ = std::clamp(pause_ * 2, kFirstAcceptPause, kLongestAcceptPause);
        pauseTimer_.expires_after(pause_);
        pauseTimer_.async_wait([this](std::error_code waited) {
          if (!waited) AcceptNext();
        });
        return;
      }
      pause_ = std::chrono::milliseconds{0};
      platform::SetKeepAlive(conn.native_handle(), kKeepAliveSeconds, kKeepAliveSeconds);
      StartConnectionThread(std::move(conn), saveType_, connections_);
      AcceptNext();
    });
  }

  tcp::acceptor& acceptor_;
  LogType saveType_;
  Connections& connections_;
  asio::steady_timer pauseTimer_;
  std::chrono::milliseconds pause_{0};
};

}  // namespace

void LogEscaped(const char* what) noexcept {
  try {
    Error("fail to receive data; err:", what);
  } catch (...) {
    // Logging failed too (out of memory, say): nothing more can be done.
  }
}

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
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  if (Failure error = OpenListener(acceptor, port)) {
    Error("fail to bind address to ", port, "\nerror : ", error);
    return;
  }

  Connections connections(io.get_executor());
  AcceptLoop accepting(acceptor, saveType, connections);
  // A service manager's stop, or Ctrl-C: no new connections, and every
  // connection finishes the chunk it holds before the process ends.
  std::thread stopWatch([&] {
    platform::WaitForStopRequest();
    asio::post(io, [&] { accepting.Stop(); });
  });
  accepting.Start();
  io.run();
  stopWatch.join();
  connections.StopAndWait();
}

void ConnHandler(tcp::socket conn, LogType saveType, Connections* live) {
  // Leaves the set of live connections before the socket closes (locals end
  // before parameters), so that a stop never touches a reused handle.
  struct Deregister {
    Connections* live;
    std::intptr_t handle;
    ~Deregister() {
      if (live != nullptr) live->Forget(handle);
    }
  } deregister{live, conn.native_handle()};
  auto stopped = [live] { return live != nullptr && live->stopping().load(); };
  platform::LazyBuffer buffer(kReceiveBufferSize);
  if (!buffer) {
    Error("fail to receive data; err:", std::make_error_code(std::errc::not_enough_memory));
    return;
  }
  std::error_code ec;
  const tcp::endpoint peer = conn.remote_endpoint(ec);
  const std::string address = ec ? std::string() : PeerAddressText(peer);

  while (!stopped()) {
    std::size_t n = conn.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    // A stop ends the read; that end is the service's, not the client's.
    if (ec && stopped()) return;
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
