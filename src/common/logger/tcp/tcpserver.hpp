#pragma once

// The service's only inbound interface: a TCP listener on every local
// address, one thread per connection, no framing and no replies.

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/logger/log_type.hpp"

namespace common::logger::tcp {

inline constexpr std::size_t kReceiveBufferSize = 409600;

// Listens on ":" + port and serves every client until the process is told
// to stop (SIGINT, SIGTERM): then it accepts no more, lets every connection
// finish the chunk it holds, and returns. Returns at once when the listening
// socket cannot be opened.
void Run(const std::string& port, LogType saveType);

class Connections;

// Logs what escaped a connection's task like a receive failure.
void LogEscaped(const char* what) noexcept;

// Runs a connection's task so that whatever it throws, allocation failure
// included, ends that connection only (its socket closes as the task's
// stack unwinds) instead of the whole service.
template <class Task>
void RunGuarded(Task&& task) noexcept {
  try {
    task();
  } catch (const std::exception& failure) {
    LogEscaped(failure.what());
  } catch (...) {
    LogEscaped("unknown exception");
  }
}

// Reads, logs and stores the chunks of one connection until it ends. When
// live is given, the connection is one of them (added by the caller) and is
// forgotten by it before its socket closes; a stop ends the read it waits
// in, without a log line.
void ConnHandler(asio::ip::tcp::socket conn, LogType saveType, Connections* live = nullptr);

// "192.0.2.7:51544", or "[2001:db8::5%eth0]:51544" for an IPv6 peer.
std::string PeerAddressText(const asio::ip::tcp::endpoint& peer);

struct PortResult {
  std::uint16_t port = 0;
  Failure error;
};

// The port number named by the text: empty means 0 (the system chooses),
// decimal digits a number up to 65535, anything else a service name.
PortResult ResolvePort(const std::string& text);

}  // namespace common::logger::tcp
