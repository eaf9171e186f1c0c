#pragma once

// Admission: whether an accepted connection is served, and as whom, apart
// from the read loop that serves it. A connection meets up to five checks,
// each only when its setting is on, in this order:
//   1. at its accept, before anything is read from it: the allow-list, the
//      cap on all connections, and its sender's cap (a direct peer's);
//   2. the PROXY protocol header, when the connection comes from a trusted
//      balancer: read on the event loop within a bound, and its client is
//      held to the allow-list and to its sender's cap too;
//   3. the TLS handshake: on the event loop, within a bound.
// Every refusal is reported in one place (Refusals): counted, and said in
// an ERROR line.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <system_error>

#include "intake/intake.hpp"
#include "intake/refusals.hpp"
#include "intake/senders.hpp"
#include "intake/service_metrics.hpp"
#include "intake/socket.hpp"
#include "logger/logger.hpp"
#include "tls/connection.hpp"

namespace logcollector::util {
struct ProxyHeader;
}  // namespace logcollector::util

namespace logcollector::intake {

class Connections;

// Who a connection is, as admission found it.
struct Admitted {
  // The address of every log line and every stored chunk: the peer's, or
  // the client's that a balancer's PROXY header names.
  std::string address;
  // Its sender's address: the one its refusal lines and its limits go by;
  // none when it could not be read.
  SenderAddress sender;
  // Its place among its sender's connections, held until it ends.
  SenderSeat seat;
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
  Admission(const IntakeOptions& rules, Refusals refusals, Connections& live, Senders& senders)
      : rules_(rules), refusals_(refusals), live_(live), senders_(senders) {}

  // At accept, on the listener's strand: whether the peer may be served at
  // all, and its seat among its sender's connections (a direct peer's). A
  // refused connection is closed unread; its line is said on the event loop.
  bool AtAccept(Socket& connection, asio::io_context::executor_type loop, SenderSeat& seat) const;

  // On the event loop, before the first read: the PROXY header and the TLS
  // handshake, as the settings ask; `who` comes with the peer's address.
  asio::awaitable<Verdict> Admit(Socket& socket, const asio::ip::tcp::endpoint& peer,
                                 Admitted& who) const;

  const Refusals& refusals() const { return refusals_; }

 private:
  asio::awaitable<Verdict> ReadProxyHeader(Socket& socket, const asio::ip::address& balancer,
                                           Admitted& who) const;
  // Takes what the header says; false when its client is not an allowed
  // sender, or its sender holds its most connections (reported).
  bool TakeProxyHeader(const util::ProxyHeader& header, Socket& socket,
                       const asio::ip::address& balancer, Admitted& who) const;
  asio::awaitable<Verdict> Handshake(Socket& socket, Admitted& who) const;
  bool Stopping() const;
  // Whether the peer is a trusted balancer, whose connections begin with a
  // PROXY header.
  bool FromBalancer(const asio::ip::address& peer) const;
  // The end of a refusal line for a sender at its cap.
  std::string SenderFull() const;

  const IntakeOptions& rules_;
  const Refusals refusals_;
  Connections& live_;  // a connection through a balancer is marked there for a stop to drain
  Senders& senders_;
};

}  // namespace logcollector::intake
