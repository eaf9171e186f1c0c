#include "intake/session.hpp"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "intake/connections.hpp"
#include "logger/logger.hpp"
#include "storage/chunk_sink.hpp"
#include "util/endpoint.hpp"

namespace logcollector::intake {
namespace {

using asio::ip::tcp;

// A connection that always has data hands its worker back after this many
// chunks, so that streaming clients cannot hold every worker.
constexpr int kChunksPerTurn = 64;

// A client that writes in quick succession has its next bytes here within
// moments: waiting that long costs less than leaving the worker and coming
// back through the event loop.
constexpr std::chrono::microseconds kLinger{200};

// A connection held for its sender's budget looks again at least this
// often, so that a stop finds it reading what its socket holds at once.
constexpr std::chrono::milliseconds kBudgetLook{100};

}  // namespace

Session::Session(Socket socket, SenderSeat seat, const ConnectionContext& context)
    : socket_(std::move(socket)),
      handle_(NativeHandle(socket_)),
      context_(context),
      buffer_(kReceiveBufferSize) {
  who_.seat = std::move(seat);
}

Session::~Session() {
  // Its sender's place first: a connection that the open connections no
  // longer count never still holds one.
  who_.seat = SenderSeat();
  context_.idle.Resume(*this);
  context_.live.Forget(handle_);
}

asio::awaitable<void> Session::Serve(std::unique_ptr<Session> session) {
  Session& self = *session;
  std::error_code ec;
  if (self.buffer_) self.socket_.non_blocking(true, ec);  // reads on a worker never wait
  if (!self.buffer_ || ec) {
    if (!ec) ec = std::make_error_code(std::errc::not_enough_memory);
    auto report = [ec] { logger::Error("fail to receive data; err:", ec); };
    co_await RunBlocking(self.context_.workers, report, self.context_.metrics);
    co_return;
  }
  // A peer gone before it could be named (reset at once) is admitted or
  // refused all the same, and its first read tells.
  const tcp::endpoint peer = self.socket_.remote_endpoint(ec);
  if (!ec) {
    self.who_.address = util::PeerAddressText(peer);
    self.who_.sender = peer.address();
  }
  const Verdict verdict = co_await self.context_.admission.Admit(self.socket_, peer, self.who_);
  if (!verdict.admitted) {
    if (verdict.ended) {
      self.End(verdict.ended);
      self.ReportEnd();
    }
    co_return;
  }
  // The client's first bytes may have come with its last handshake message,
  // read ahead with it: the socket will not report them.
  if (self.who_.tls && self.who_.tls->HasPending()) self.next_ = Next::AtOnce;

  // Waiting for data touches no memory of the connection's; once data
  // waits, a worker reads, logs and stores while more is there.
  auto readWaiting = [&self] { self.ReadWaitingChunks(); };
  while (!self.end_ && !self.PastStop()) {
    if (self.who_.seat.Limited()) co_await self.WaitForBudget();
    // Bytes that the TLS session has already taken from the socket are
    // never reported by it: a worker handed back with such bytes goes on
    // at once. At a stop, what the socket holds is read without a wait.
    ec = {};
    if (self.next_ != Next::AtOnce && !self.EndsOnceRead()) {
      co_await self.socket_.async_wait(
          self.next_ == Next::Writable ? tcp::socket::wait_write : tcp::socket::wait_read,
          asio::redirect_error(asio::use_awaitable, ec));
    }
    // A stop that cancelled the wait (Windows) leaves the data to be read.
    if (ec == asio::error::operation_aborted && self.EndsOnceRead()) ec = {};
    self.context_.idle.Resume(self);
    // Its pages were given back while it waited and could not be committed
    // again (Windows): the buffer is gone, and with it the connection.
    if (!ec && !self.buffer_) ec = std::make_error_code(std::errc::not_enough_memory);
    if (ec) {
      self.End(ec);
      auto report = [&self] { self.ReportEnd(); };
      co_await RunBlocking(self.context_.workers, report, self.context_.metrics);
      co_return;
    }
    bool read = false;
    {
      const PollerLeave away(self);
      if (!away.left()) {
        self.End(away.failure());
        auto report = [&self] { self.ReportEnd(); };
        co_await RunBlocking(self.context_.workers, report, self.context_.metrics);
        co_return;
      }
      read = co_await RunBlocking(self.context_.workers, readWaiting, self.context_.metrics);
    }
    if (!read) co_return;  // it threw; logged
    if ((self.touched_ > 0 || self.who_.tls) && !self.end_) self.context_.idle.Hold(self);
  }
}

asio::awaitable<void> Session::WaitForBudget() {
  using Clock = SenderSeat::Clock;
  Clock::time_point now = Clock::now();
  Clock::duration delay = BudgetWait(now);
  if (delay <= Clock::duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (delay > Clock::duration::zero()) {
    timer.expires_after(std::min<Clock::duration>(delay, kBudgetLook));
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // Counted as it passes, a look at a time: a scrape during a long hold
    // sees it grow, not only once the hold has ended.
    const Clock::time_point looked = Clock::now();
    if (context_.metrics != nullptr) {
      context_.metrics->rateLimitedNanoseconds.Add(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(looked - now).count()));
    }
    now = looked;
    delay = BudgetWait(now);
  }
}

SenderSeat::Clock::duration Session::BudgetWait(SenderSeat::Clock::time_point now) const {
  if (!who_.seat.Limited() || Stopping()) return SenderSeat::Clock::duration::zero();
  return who_.seat.Delay(now);
}

Session::PollerLeave::PollerLeave(Session& session) : session_(session) {
  if (!platform::kPollerWakesOnEveryArrival) return;
  std::error_code ec;
  protocol_ = session_.socket_.local_endpoint(ec).protocol();
  if (!ec) session_.socket_.release(ec);
  failure_ = ec;
  released_ = !ec;
}

Session::PollerLeave::~PollerLeave() {
  if (!released_) return;
  std::error_code ec;
  session_.socket_.assign(protocol_, static_cast<Socket::native_handle_type>(session_.handle_), ec);
  if (!ec) session_.socket_.non_blocking(true, ec);
  // Back in the poller, or the connection ends: a socket that cannot be
  // watched again cannot be served.
  if (ec && !session_.end_) session_.End(ec);
  if (ec && !session_.socket_.is_open()) platform::CloseSocket(session_.handle_);
}

std::size_t Session::Receive(std::error_code& ec) {
  if (!who_.tls) {
    std::error_code failed;
    const std::size_t n = platform::ReceiveSome(handle_, buffer_.data(), buffer_.size(), failed);
    // In Asio's own category, as its reads report them (would_block).
    if (failed) ec = std::error_code(failed.value(), asio::error::get_system_category());
    if (!failed && n == 0) ec = asio::error::eof;
    return n;
  }
  const tls::ReadResult result = who_.tls->Read(buffer_.data(), buffer_.size());
  switch (result.want) {
    case tls::Want::Nothing:
      return result.bytes;
    case tls::Want::Writable:
      next_ = Next::Writable;
      ec = asio::error::would_block;
      return 0;
    case tls::Want::Readable:
      ec = asio::error::would_block;
      return 0;
    case tls::Want::Failed:
      break;
  }
  if (who_.tls->EndedByPeer()) {
    ec = asio::error::eof;
  } else {
    ec = std::make_error_code(std::errc::protocol_error);
    endText_ = who_.tls->FailureText();
  }
  return 0;
}

void Session::ReadWaitingChunks() {
  next_ = Next::Readable;
  for (int chunks = 0; chunks < kChunksPerTurn; ++chunks) {
    if (PastStop()) {
      End({});
      return;
    }
    // Spent by this read or by another connection of its sender: the
    // session waits on the event loop, without a worker.
    if (BudgetWait(SenderSeat::Clock::now()) > SenderSeat::Clock::duration::zero()) break;
    std::error_code ec;
    const std::size_t n = Receive(ec);
    if (ec == asio::error::would_block) {
      if (next_ != Next::Writable && platform::WaitReadable(handle_, kLinger)) continue;
      if (EndsOnceRead()) {  // all that it held is stored
        End({});
        return;
      }
      // Waiting now. A client that pauses finds its pages still there; they
      // go back to the system once the connection has been idle for a
      // while.
      return;
    }
    if (ec) {
      End(ec);
      ReportEnd();
      return;
    }
    if (n == 0) continue;
    if (who_.seat.Limited()) who_.seat.Spend(n, SenderSeat::Clock::now());
    touched_ = std::max(touched_, n);
    const std::string_view chunk(buffer_.data(), n);
    logger::Infof("received length: %d from %s\n", n, who_.address);
    logger::Info(chunk);
    if (context_.metrics == nullptr) {
      context_.sink.Store(chunk, who_.address);
      continue;
    }
    context_.metrics->Received(n);
    const auto start = std::chrono::steady_clock::now();
    const LoggedCode result = context_.sink.Store(chunk, who_.address);
    context_.metrics->Stored(result, std::chrono::steady_clock::now() - start);
  }
  if (who_.tls && who_.tls->HasPending()) next_ = Next::AtOnce;
}

void Session::GiveBackPages() {
  // A failure shows as a buffer that is gone (see Serve).
  (void)buffer_.Release(touched_);
  touched_ = 0;
  if (who_.tls) who_.tls->ReleaseBuffers();
}

void Session::End(std::error_code reason) { end_ = reason; }

void Session::ReportEnd() const {
  if (Stopping()) return;
  if (end_ == asio::error::eof) {
    logger::Error("connection is closed from client; ", who_.address);
  } else if (!endText_.empty()) {
    logger::Error("fail to receive data; err:", endText_);
  } else {
    logger::Error("fail to receive data; err:", end_.value_or(std::error_code()));
  }
}

bool Session::Stopping() const { return context_.live.stopping(); }

bool Session::EndsOnceRead() const { return Stopping() && !who_.draining; }

bool Session::PastStop() const { return Stopping() && context_.live.PastDeadline(); }

std::string EscapedText(std::exception_ptr escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogEscaped(std::exception_ptr escaped) noexcept {
  try {
    logger::Error("fail to receive data; err:", EscapedText(escaped));
  } catch (...) {
    // Logging failed too (out of memory, say): nothing more can be done.
  }
}

asio::awaitable<void> ConnHandler(Socket conn, SenderSeat seat, ConnectionContext context) {
  return Session::Serve(std::make_unique<Session>(std::move(conn), std::move(seat), context));
}

}  // namespace logcollector::intake
