#include "common/logger/tcp/session.hpp"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "common/logger/logger.hpp"
#include "common/logger/tcp/chunk_sink.hpp"
#include "common/logger/tcp/connections.hpp"
#include "common/util/endpoint.hpp"

namespace common::logger::tcp {
namespace {

using asio::ip::tcp;

// A connection that always has data hands its worker back after this many
// chunks, so that streaming clients cannot hold every worker.
constexpr int kChunksPerTurn = 64;

// A client that writes in quick succession has its next bytes here within
// moments: waiting that long costs less than leaving the worker and coming
// back through the event loop.
constexpr std::chrono::microseconds kLinger{200};

}  // namespace

Session::Session(Socket socket, const ConnectionContext& context)
    : socket_(std::move(socket)), context_(context), buffer_(kReceiveBufferSize) {}

Session::~Session() {
  if (context_.idle != nullptr) context_.idle->Resume(*this);
  if (context_.live != nullptr) context_.live->Forget(NativeHandle(socket_));
}

asio::awaitable<void> Session::Serve(std::unique_ptr<Session> session) {
  Session& self = *session;
  std::error_code ec;
  if (self.buffer_) self.socket_.non_blocking(true, ec);  // reads on a worker never wait
  if (!self.buffer_ || ec) {
    if (!ec) ec = std::make_error_code(std::errc::not_enough_memory);
    auto report = [ec] { Error("fail to receive data; err:", ec); };
    co_await RunBlocking(self.context_.workers, report);
    co_return;
  }
  const tcp::endpoint peer = self.socket_.remote_endpoint(ec);
  if (!ec) self.address_ = util::PeerAddressText(peer);

  // Waiting for data touches no memory of the connection's; once data
  // waits, a worker reads, logs and stores while more is there.
  auto readWaiting = [&self] { self.ReadWaitingChunks(); };
  while (!self.ended_ && !self.Stopping()) {
    co_await self.socket_.async_wait(tcp::socket::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (self.context_.idle != nullptr) self.context_.idle->Resume(self);
    // Its pages were given back while it waited and could not be committed
    // again (Windows): the buffer is gone, and with it the connection.
    if (!ec && !self.buffer_) ec = std::make_error_code(std::errc::not_enough_memory);
    if (ec) {
      self.End(ec);
      auto report = [&self] { self.ReportEnd(); };
      co_await RunBlocking(self.context_.workers, report);
      co_return;
    }
    if (!co_await RunBlocking(self.context_.workers, readWaiting)) co_return;  // it threw; logged
    if (self.context_.idle != nullptr && self.touched_ > 0 && !self.ended_) {
      self.context_.idle->Hold(self);
    }
  }
}

void Session::ReadWaitingChunks() {
  for (int chunks = 0; chunks < kChunksPerTurn; ++chunks) {
    if (Stopping()) {
      End({});
      return;
    }
    std::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buffer_.data(), buffer_.size()), ec);
    if (ec == asio::error::would_block) {
      if (platform::WaitReadable(NativeHandle(socket_), kLinger)) continue;
      // Waiting now. A client that pauses finds its pages still there; they
      // go back to the system once the connection has been idle for a
      // while, or at once when no sweep holds them.
      if (context_.idle != nullptr) return;
      // A buffer that cannot be used again ends the connection like a
      // failed read.
      ec = buffer_.Release(touched_);
      touched_ = 0;
      if (ec) {
        End(ec);
        ReportEnd();
      }
      return;
    }
    if (ec) {
      End(ec);
      ReportEnd();
      return;
    }
    if (n == 0) continue;
    touched_ = std::max(touched_, n);
    const std::string_view chunk(buffer_.data(), n);
    Infof("received length: %d from %s\n", n, address_);
    Info(chunk);
    context_.sink.Store(chunk, address_);
  }
}

void Session::GiveBackPages() {
  // A failure shows as a buffer that is gone (see Serve).
  (void)buffer_.Release(touched_);
  touched_ = 0;
}

void Session::End(std::error_code reason) {
  ended_ = true;
  endReason_ = reason;
}

void Session::ReportEnd() const {
  if (Stopping()) return;
  if (endReason_ == asio::error::eof) {
    Error("connection is closed from client; ", address_);
  } else {
    Error("fail to receive data; err:", endReason_);
  }
}

bool Session::Stopping() const { return context_.live != nullptr && context_.live->stopping(); }

void LogEscaped(const char* what) noexcept {
  try {
    Error("fail to receive data; err:", what);
  } catch (...) {
    // Logging failed too (out of memory, say): nothing more can be done.
  }
}

asio::awaitable<void> ConnHandler(Socket conn, ConnectionContext context) {
  return Session::Serve(std::make_unique<Session>(std::move(conn), context));
}

}  // namespace common::logger::tcp
