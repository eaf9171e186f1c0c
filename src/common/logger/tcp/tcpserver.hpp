#pragma once

// The service's only inbound interface: a TCP listener on every local
// address and one coroutine per connection, on a small pool of event-loop
// threads; no framing and no replies.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/logger/log_type.hpp"
#include "common/logger/tcp/blocking.hpp"

namespace common::logger::tcp {

inline constexpr std::size_t kReceiveBufferSize = 409600;

// Listens on ":" + port and serves every client until the process is told
// to stop (SIGINT, SIGTERM): then it accepts no more, lets every connection
// finish the chunk it holds, and returns. Returns at once when the listening
// socket cannot be opened.
void Run(const std::string& port, LogType saveType);

class ChunkSink;
class Connections;

// What a connection's task uses besides its socket.
struct ConnectionContext {
  ChunkSink& sink;
  BlockingWorkers workers;
  // When given, the connection is one of them (added by the caller) and is
  // forgotten by it before its socket closes; a stop ends the read it waits
  // in, without a log line.
  Connections* live = nullptr;
};

// Reads, logs and stores the chunks of one connection until it ends: each
// chunk is logged and handed to the sink on a blocking worker, and the next
// read starts once the sink has returned. While nothing waits to be read,
// the receive buffer's pages are given back to the system.
asio::awaitable<void> ConnHandler(asio::ip::tcp::socket conn, ConnectionContext context);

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
