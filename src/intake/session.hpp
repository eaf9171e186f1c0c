#pragma once

// One client connection, from accept to close: once admitted
// (admission.hpp), a coroutine on the event loop waits until the client has
// sent something, then a blocking worker reads, logs and stores what is
// there, and the next read starts only once the sink has returned.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "intake/admission.hpp"
#include "intake/idle_pages.hpp"
#include "intake/service_metrics.hpp"
#include "intake/socket.hpp"
#include "intake/workers.hpp"
#include "platform/platform.hpp"

namespace logcollector::storage {
class ChunkSink;
}  // namespace logcollector::storage

namespace logcollector::intake {

inline constexpr std::size_t kReceiveBufferSize = 409600;

class Connections;

// What a session uses besides its socket, shared by all of them.
struct ConnectionContext {
  storage::ChunkSink& sink;
  BlockingWorkers workers;
  // The connection is one of them (added by the caller) and is forgotten by
  // it before its socket closes; a stop ends the read it waits in, without a
  // log line.
  Connections& live;
  // A waiting connection keeps its pages until this sweep finds it idle.
  IdlePages& idle;
  // Whether the connection is served, and as whom.
  const Admission& admission;
  // What the connection does is counted; none: counting is off (no
  // METRICS_ADDRESS).
  ReceiverMetrics* metrics = nullptr;
};

class Session final : private IdlePages::Waiter {
 public:
  // The seat is the connection's place among its sender's, when admission
  // took it at accept.
  Session(Socket socket, SenderSeat seat, const ConnectionContext& context);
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
  // there; then the session waits, its pages held or given back.
  void ReadWaitingChunks();
  // On the event loop: waits until the sender's budget allows a read, or a
  // stop; the wait is counted.
  asio::awaitable<void> WaitForBudget();
  // How long the session must wait before its next read: while its
  // sender's budget is spent, it is not read until it has refilled; at a
  // stop, what the socket holds is read regardless.
  SenderSeat::Clock::duration BudgetWait(SenderSeat::Clock::time_point now) const;
  // One read without waiting: what the socket (or the TLS session) holds.
  std::size_t Receive(std::error_code& ec);
  // While the session waits: its buffer's written pages go back to the
  // system. A buffer that cannot be used again is given up, which the
  // session finds when it resumes.
  void GiveBackPages() override;
  // Ends the session for the reason given.
  void End(std::error_code reason);
  // Logs why the connection ended: the client's end of the stream or a
  // failure; nothing when a stop ended it.
  void ReportEnd() const;
  // Whether the service is stopping; the session's end then goes unlogged.
  bool Stopping() const;
  // Whether the session ends once it has read what its socket holds: the
  // service is stopping and the session is not one to drain.
  bool EndsOnceRead() const;
  // Whether the session ends now: the stop's deadline has passed.
  bool PastStop() const;

  // While a worker reads, the socket is out of the event loop's poller where
  // that poller wakes for every arrival of data (epoll): a waking thread
  // would wake another, and both find nothing to do, for every chunk. Back
  // in it when the turn ends, or the connection ends.
  class PollerLeave {
   public:
    explicit PollerLeave(Session& session);
    ~PollerLeave();
    PollerLeave(const PollerLeave&) = delete;
    PollerLeave& operator=(const PollerLeave&) = delete;
    bool left() const { return !failure_; }
    std::error_code failure() const { return failure_; }

   private:
    Session& session_;
    asio::ip::tcp protocol_ = asio::ip::tcp::v4();
    bool released_ = false;
    std::error_code failure_;
  };

  // Declared first, so that it closes last: the connection leaves the live
  // set in the destructor's body, before its handle can be reused.
  Socket socket_;
  const std::intptr_t handle_;  // the socket's, also while out of the poller
  ConnectionContext context_;
  platform::LazyBuffer buffer_;
  Admitted who_;             // its address, TLS session, and whether a stop drains it
  std::size_t touched_ = 0;  // bytes of the buffer written since its pages were given back
  // What the next turn waits for: data on the socket, room to write (the
  // TLS session asked to), or nothing (the TLS session holds bytes already
  // taken from the socket, which will never report them).
  enum class Next { Readable, Writable, AtOnce };
  Next next_ = Next::Readable;
  // Why the session ended, once it has.
  std::optional<std::error_code> end_;
  std::string endText_;  // a TLS session's failure, which no error code names
};

// Serves one accepted connection until it ends: the receiver starts one per
// connection, as a coroutine of its own.
asio::awaitable<void> ConnHandler(Socket conn, SenderSeat seat, ConnectionContext context);

}  // namespace logcollector::intake
