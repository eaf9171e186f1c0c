#pragma once

// Admission: whether an accepted connection is served, and as whom, apart
// from the read loop that serves it. A connection meets up to three checks,
// each only when its setting is on, in this order:
//   1. the allow-list, at its accept, before anything is read from it;
//   2. the PROXY protocol header, when the connection comes from a trusted
//      balancer: read on the event loop within a bound, and its client is
//      held to the allow-list too;
//   3. the TLS handshake: on the event loop, within a bound.
// Every refusal is reported in one place (Refusals): counted, and said in
// one ERROR line.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <system_error>

#include "common/logger/logger.hpp"
#include "common/logger/tcp/intake.hpp"
#include "common/logger/tcp/service_metrics.hpp"
#include "common/logger/tcp/socket.hpp"
#include "common/tls/connection.hpp"

namespace common::util {
struct ProxyHeader;
}  // namespace common::util

namespace common::logger::tcp {

class Connections;

// Where refusals go: the metrics page's count (when counting is on) and the
// console's ERROR line.
class Refusals {
 public:
  // No metrics: counting is off (no METRICS_ADDRESS), the lines remain.
  explicit Refusals(ReceiverMetrics* metrics) : metrics_(metrics) {}

  template <class... Parts>
  void Report(Refusal reason, const Parts&... line) const {
    if (metrics_ != nullptr) metrics_->Refused(reason);
    Error(line...);
  }

 private:
  ReceiverMetrics* metrics_;
};

// Who a connection is, as admission found it.
struct Admitted {
  // The address of every log line and every stored chunk: the peer's, or
  // the client's that a balancer's PROXY header names.
  std::string address;
  // Its TLS session, when the listener speaks TLS.
  std::unique_ptr<tls::Connection> tls;
  // It came through a balancer: a stop drains it.
  bool draining = false;
};

// How admission ended.
struct Verdict {
  bool admitted = false;
  // Not admitted because the connection itself ended (the client closed, a
  // read failed): reported like any end of a connection. Otherwise a
  // connection that is not admitted was refused (reported) or met a stop.
  std::error_code ended;
};

class Admission {
 public:
  Admission(const IntakeOptions& rules, Refusals refusals, Connections& live)
      : rules_(rules), refusals_(refusals), live_(live) {}

  // At accept, on the listener's strand: whether the peer may be served at
  // all. A refused connection is closed unread; its line is said on the
  // event loop.
  bool AtAccept(Socket& connection, asio::io_context::executor_type loop) const;

  // On the event loop, before the first read: the PROXY header and the TLS
  // handshake, as the settings ask; `who` comes with the peer's address.
  asio::awaitable<Verdict> Admit(Socket& socket, const asio::ip::tcp::endpoint& peer,
                                 Admitted& who) const;

  const Refusals& refusals() const { return refusals_; }

 private:
  asio::awaitable<Verdict> ReadProxyHeader(Socket& socket, Admitted& who) const;
  // Takes what the header says; false when its client is not an allowed
  // sender (reported).
  bool TakeProxyHeader(const util::ProxyHeader& header, Socket& socket, Admitted& who) const;
  asio::awaitable<Verdict> Handshake(Socket& socket, Admitted& who) const;
  bool Stopping() const;

  const IntakeOptions& rules_;
  const Refusals refusals_;
  Connections& live_;  // a connection through a balancer is marked there for a stop to drain
};

}  // namespace common::logger::tcp
