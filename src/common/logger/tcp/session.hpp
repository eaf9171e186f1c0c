#pragma once

// One client connection, from accept to close: a coroutine on the event
// loop waits until the client has sent something, then a blocking worker
// reads, logs and stores what is there, and the next read starts only once
// the sink has returned.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "common/logger/tcp/workers.hpp"
#include "platform/platform.hpp"

namespace common::logger::tcp {

inline constexpr std::size_t kReceiveBufferSize = 409600;

class ChunkSink;
class Connections;

// What a session uses besides its socket, shared by all of them.
struct ConnectionContext {
  ChunkSink& sink;
  BlockingWorkers workers;
  // When given, the connection is one of them (added by the caller) and is
  // forgotten by it before its socket closes; a stop ends the read it waits
  // in, without a log line.
  Connections* live = nullptr;
};

class Session {
 public:
  Session(asio::ip::tcp::socket socket, const ConnectionContext& context);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The connection's whole life, on the event loop; returns once it has
  // ended and its end has been logged. The coroutine owns its session, so
  // that an idle connection costs the session and one small frame: no
  // second copy of the socket, no frame nested in another.
  static asio::awaitable<void> Serve(std::unique_ptr<Session> session);

 private:
  // On a worker: reads, logs and stores chunk after chunk while more is
  // there, then gives the buffer's pages back.
  void ReadWaitingChunks();
  // Ends the session for the reason given.
  void End(std::error_code reason);
  // Logs why the connection ended: the client's end of the stream or a
  // failure; nothing when a stop ended it.
  void ReportEnd() const;
  bool Stopping() const;

  // Declared first, so that it closes last: the connection leaves the live
  // set in the destructor's body, before its handle can be reused.
  asio::ip::tcp::socket socket_;
  ConnectionContext context_;
  platform::LazyBuffer buffer_;
  std::string address_;      // the peer address text of every log line
  std::size_t touched_ = 0;  // bytes of the buffer written since its pages were given back
  bool ended_ = false;
  std::error_code endReason_;
};

// Serves one accepted connection until it ends: the receiver starts one per
// connection, as a coroutine of its own.
asio::awaitable<void> ConnHandler(asio::ip::tcp::socket conn, ConnectionContext context);

}  // namespace common::logger::tcp
