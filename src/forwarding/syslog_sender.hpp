#pragma once

// The connection to the syslog receiver, used by one thread only (the
// forwarding output's sender): connects, sends one entry as one line, and
// connects again when a send fails. Every wait on the receiver is bounded.

#include <chrono>
#include <memory>
#include <string>

#include "base/outcome.hpp"
#include "forwarding/syslog_format.hpp"
#include "logger/output.hpp"
#include "metrics/meters.hpp"
#include "util/endpoint.hpp"

namespace asio::ssl {
class context;
}  // namespace asio::ssl

namespace logcollector::forwarding {

enum class SendResult {
  Sent,
  // This entry could not be sent, although the receiver was reached again.
  Dropped,
  // Not sent, and the receiver could not be reached again: entries that
  // waited meanwhile are dropped without an attempt of their own.
  Unreachable,
};

class SyslogSender {
 public:
  struct Connection;

  // Connects to address:port within the bound; the failure says why. An
  // address in brackets ("[::1]") is the bracket-free IPv6 address. With a
  // TLS context, the connection is TLS, and a receiver whose certificate
  // does not chain to its CAs or does not name the address is refused; the
  // handshake shares the connect's bound. Reconnects are counted in the
  // counters when they are given.
  static Outcome<std::unique_ptr<SyslogSender>> Connect(const std::string& address,
                                                        const std::string& port,
                                                        std::chrono::milliseconds bound,
                                                        std::shared_ptr<asio::ssl::context> tls,
                                                        metrics::Counter* reconnectSuccesses,
                                                        metrics::Counter* reconnectFailures);

  ~SyslogSender();
  SyslogSender(const SyslogSender&) = delete;
  SyslogSender& operator=(const SyslogSender&) = delete;

  // Sends the entry as one line, stamped with its own time. A failed write
  // closes the connection and connects again once, then sends the entry on
  // the new connection. No wait lasts past the deadline nor longer than the
  // bound.
  SendResult Send(const logger::LogEntry& entry, std::chrono::steady_clock::time_point deadline);

  // The TLS context of the connections made from now on; the open one goes
  // on with its own.
  void UseTls(std::shared_ptr<asio::ssl::context> tls) { tls_ = std::move(tls); }

 private:
  SyslogSender(std::string address, std::string port, std::chrono::milliseconds bound,
               std::shared_ptr<asio::ssl::context> tls);
  // A new connection; the failure says why.
  Outcome<std::unique_ptr<Connection>> Open(std::chrono::steady_clock::time_point deadline);
  Failure Handshake(Connection& connection, std::chrono::steady_clock::time_point deadline) const;
  bool Write(const logger::LogEntry& entry, std::chrono::steady_clock::time_point deadline);
  // What is left of the bound before the deadline.
  std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) const;

  util::BoundedResolver resolver_;  // the receiver's address and port
  std::string host_;                // the address its certificate must name
  std::chrono::milliseconds bound_;
  std::shared_ptr<asio::ssl::context> tls_;
  metrics::Counter* reconnectSuccesses_ = nullptr;
  metrics::Counter* reconnectFailures_ = nullptr;
  SyslogHeader header_;
  std::unique_ptr<Connection> connection_;  // none after a failed reconnect
};

}  // namespace logcollector::forwarding
