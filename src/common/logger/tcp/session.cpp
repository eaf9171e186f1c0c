#include "common/logger/tcp/session.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "common/logger/logger.hpp"
#include "common/logger/tcp/chunk_sink.hpp"
#include "common/logger/tcp/connections.hpp"
#include "common/tls/server_context.hpp"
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

// A client has this long to complete its TLS handshake; one that opens and
// never speaks holds nothing once it has passed.
constexpr std::chrono::seconds kHandshakeBound{10};

// A balancer sends its PROXY header with the connection's first bytes.
constexpr std::chrono::seconds kProxyHeaderBound{5};

// How a wait for the socket ended.
struct Waited {
  bool late = false;       // the deadline passed first
  std::error_code failed;  // the wait itself failed
};

// Waits until the socket is ready as wanted, or until the deadline.
asio::awaitable<Waited> WaitWithin(Socket& socket, tcp::socket::wait_type want,
                                   asio::steady_timer& deadline) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
  auto waited = co_await (socket.async_wait(want, kNoThrow) || deadline.async_wait(kNoThrow));
  if (waited.index() == 1) co_return Waited{true, {}};
  co_return Waited{false, std::get<0>(std::get<0>(waited))};
}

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
    co_await RunBlocking(self.context_.workers, report, self.context_.metrics);
    co_return;
  }
  const tcp::endpoint peer = self.socket_.remote_endpoint(ec);
  if (!ec) self.address_ = util::PeerAddressText(peer);
  if (!ec && self.context_.proxyFrom != nullptr &&
      util::AnyContains(*self.context_.proxyFrom, peer.address())) {
    if (!co_await self.ReadProxyHeader()) co_return;
  }
  if (self.context_.tls != nullptr) {
    if (!co_await self.Handshake()) co_return;
    // The client's first bytes may have come with its last handshake
    // message, read ahead with it: the socket will not report them.
    self.moreWaiting_ = self.tls_->HasPending();
  }

  // Waiting for data touches no memory of the connection's; once data
  // waits, a worker reads, logs and stores while more is there.
  auto readWaiting = [&self] { self.ReadWaitingChunks(); };
  while (!self.ended_ && !self.PastStop()) {
    // Bytes that the TLS session has already taken from the socket are
    // never reported by it: a worker handed back with such bytes goes on
    // at once. At a stop, what the socket holds is read without a wait.
    ec = {};
    if (!self.moreWaiting_ && !self.EndsOnceRead()) {
      co_await self.socket_.async_wait(
          self.wantWritable_ ? tcp::socket::wait_write : tcp::socket::wait_read,
          asio::redirect_error(asio::use_awaitable, ec));
    }
    // A stop that cancelled the wait (Windows) leaves the data to be read.
    if (ec == asio::error::operation_aborted && self.EndsOnceRead()) ec = {};
    if (self.context_.idle != nullptr) self.context_.idle->Resume(self);
    // Its pages were given back while it waited and could not be committed
    // again (Windows): the buffer is gone, and with it the connection.
    if (!ec && !self.buffer_) ec = std::make_error_code(std::errc::not_enough_memory);
    if (ec) {
      self.End(ec);
      auto report = [&self] { self.ReportEnd(); };
      co_await RunBlocking(self.context_.workers, report, self.context_.metrics);
      co_return;
    }
    if (!co_await RunBlocking(self.context_.workers, readWaiting, self.context_.metrics))
      co_return;  // it threw; logged
    if (self.context_.idle != nullptr && (self.touched_ > 0 || self.tls_) && !self.ended_) {
      self.context_.idle->Hold(self);
    }
  }
}

asio::awaitable<bool> Session::ReadProxyHeader() {
  asio::steady_timer deadline(socket_.get_executor());
  deadline.expires_after(kProxyHeaderBound);
  // The header's bytes are taken as they come, and never one more: what
  // follows is the client's (its first chunk, or its TLS handshake). A
  // look without taking tells where the header ends.
  std::string header(util::kMaxProxyHeaderBytes, '\0');
  std::size_t taken = 0;
  for (;;) {
    std::error_code ec;
    const std::size_t seen = socket_.receive(
        asio::buffer(header.data() + taken, header.size() - taken), tcp::socket::message_peek, ec);
    if (!ec && seen == 0) ec = asio::error::eof;
    if (!ec) {
      const util::ProxyHeader parsed =
          util::ParseProxyHeader(std::string_view(header.data(), taken + seen));
      if (parsed.state == util::ProxyHeader::State::Malformed) {
        CountRefusal(Refusal::Proxy);
        Error("invalid PROXY protocol header from ", address_, ": ", parsed.reason);
        co_return false;
      }
      const bool complete = parsed.state == util::ProxyHeader::State::Complete;
      const std::size_t wanted = complete ? parsed.length - taken : seen;
      taken += socket_.receive(asio::buffer(header.data() + taken, wanted), 0, ec);
      if (!ec && complete) {
        // What was seen is there to take; anything else would leave header
        // bytes to be read as data.
        if (taken == parsed.length) co_return TakeProxyHeader(parsed);
        ec = std::make_error_code(std::errc::io_error);
      }
    }
    if (ec && ec != asio::error::would_block) {
      End(ec);
      ReportEnd();
      co_return false;
    }
    if (Stopping()) co_return false;
    const Waited waited = co_await WaitWithin(socket_, tcp::socket::wait_read, deadline);
    if (Stopping()) co_return false;
    if (waited.late) {
      CountRefusal(Refusal::Proxy);
      Error("invalid PROXY protocol header from ", address_, ": none complete within ",
            kProxyHeaderBound.count(), " s");
      co_return false;
    }
    if (waited.failed) {
      End(waited.failed);
      ReportEnd();
      co_return false;
    }
  }
}

bool Session::TakeProxyHeader(const util::ProxyHeader& header) {
  // A stop drains it: the balancer passes the end on to its client.
  if (context_.live != nullptr) draining_ = context_.live->MarkDraining(NativeHandle(socket_));
  // The balancer's own connection keeps the balancer's address.
  if (!header.source) return true;
  const std::string client = util::PeerAddressText(*header.source);
  if (context_.allowedSenders != nullptr &&
      !util::AnyContains(*context_.allowedSenders, header.source->address())) {
    CountRefusal(Refusal::AllowList);
    Error("refused connection from ", client, " through ", address_, ": not an allowed sender");
    return false;
  }
  address_ = client;
  return true;
}

asio::awaitable<bool> Session::Handshake() {
  tls_ = context_.tls->Get()->Accept(NativeHandle(socket_));
  if (!tls_) {
    CountRefusal(Refusal::Tls);
    Error("TLS handshake failed from ", address_, ": out of memory");
    co_return false;
  }
  asio::steady_timer deadline(socket_.get_executor());
  deadline.expires_after(kHandshakeBound);
  for (;;) {
    const tls::Want want = tls_->Handshake();
    if (want == tls::Want::Nothing) {
      // The handshake's buffers are not needed until the client writes.
      tls_->ReleaseBuffers();
      co_return true;
    }
    if (want == tls::Want::Failed) break;
    const Waited waited = co_await WaitWithin(
        socket_, want == tls::Want::Readable ? tcp::socket::wait_read : tcp::socket::wait_write,
        deadline);
    if (Stopping()) co_return false;
    if (waited.late) {
      CountRefusal(Refusal::Tls);
      Error("TLS handshake failed from ", address_, ": no handshake within ",
            kHandshakeBound.count(), " s");
      co_return false;
    }
    if (waited.failed) {
      CountRefusal(Refusal::Tls);
      Error("TLS handshake failed from ", address_, ": ", waited.failed);
      co_return false;
    }
  }
  if (Stopping()) co_return false;
  if (tls_->EndedByPeer()) {
    Error("connection is closed from client; ", address_);
  } else {
    CountRefusal(Refusal::Tls);
    Error("TLS handshake failed from ", address_, ": ", tls_->FailureText());
  }
  co_return false;
}

std::size_t Session::Receive(std::error_code& ec) {
  if (!tls_) return socket_.read_some(asio::buffer(buffer_.data(), buffer_.size()), ec);
  const tls::ReadResult result = tls_->Read(buffer_.data(), buffer_.size());
  switch (result.want) {
    case tls::Want::Nothing:
      return result.bytes;
    case tls::Want::Writable:
      wantWritable_ = true;
      ec = asio::error::would_block;
      return 0;
    case tls::Want::Readable:
      ec = asio::error::would_block;
      return 0;
    case tls::Want::Failed:
      break;
  }
  if (tls_->EndedByPeer()) {
    ec = asio::error::eof;
  } else {
    ec = std::make_error_code(std::errc::protocol_error);
    endText_ = tls_->FailureText();
  }
  return 0;
}

void Session::ReadWaitingChunks() {
  moreWaiting_ = false;
  wantWritable_ = false;
  for (int chunks = 0; chunks < kChunksPerTurn; ++chunks) {
    if (PastStop()) {
      End({});
      return;
    }
    std::error_code ec;
    const std::size_t n = Receive(ec);
    if (ec == asio::error::would_block) {
      if (!wantWritable_ && platform::WaitReadable(NativeHandle(socket_), kLinger)) continue;
      if (EndsOnceRead()) {  // all that it held is stored
        End({});
        return;
      }
      // Waiting now. A client that pauses finds its pages still there; they
      // go back to the system once the connection has been idle for a
      // while, or at once when no sweep holds them.
      if (context_.idle != nullptr) return;
      // A buffer that cannot be used again ends the connection like a
      // failed read.
      ec = buffer_.Release(touched_);
      touched_ = 0;
      if (tls_) tls_->ReleaseBuffers();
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
    if (context_.metrics == nullptr) {
      context_.sink.Store(chunk, address_);
      continue;
    }
    context_.metrics->Received(n);
    const auto start = std::chrono::steady_clock::now();
    const LoggedCode result = context_.sink.Store(chunk, address_);
    context_.metrics->Stored(result, std::chrono::steady_clock::now() - start);
  }
  moreWaiting_ = tls_ && tls_->HasPending();
}

void Session::GiveBackPages() {
  // A failure shows as a buffer that is gone (see Serve).
  (void)buffer_.Release(touched_);
  touched_ = 0;
  if (tls_) tls_->ReleaseBuffers();
}

void Session::End(std::error_code reason) {
  ended_ = true;
  endReason_ = reason;
}

void Session::ReportEnd() const {
  if (Stopping()) return;
  if (endReason_ == asio::error::eof) {
    Error("connection is closed from client; ", address_);
  } else if (!endText_.empty()) {
    Error("fail to receive data; err:", endText_);
  } else {
    Error("fail to receive data; err:", endReason_);
  }
}

void Session::CountRefusal(Refusal reason) const {
  if (context_.metrics != nullptr) context_.metrics->Refused(reason);
}

bool Session::Stopping() const { return context_.live != nullptr && context_.live->stopping(); }

bool Session::EndsOnceRead() const { return Stopping() && !draining_; }

bool Session::PastStop() const { return Stopping() && context_.live->PastDeadline(); }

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
