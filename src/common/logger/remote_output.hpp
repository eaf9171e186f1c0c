#pragma once

// Forwards every log entry as one syslog-style line over TCP, or over TLS
// when a CA bundle for the receiver is given.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/logger/output.hpp"
#include "common/metrics/meters.hpp"

namespace asio::ssl {
class context;
}  // namespace asio::ssl

#include "common/logger/syslog_format.hpp"
#include "common/util/endpoint.hpp"

namespace common::logger {

// No connect (its name lookup included) and no write toward the receiver
// waits longer than this: every log call waits for this output, so a
// receiver that stops reading, or whose host vanishes, or whose name server
// does not answer, must not stall the service.
inline constexpr std::chrono::milliseconds kForwardingBound{5000};

// What forwarding did, for the metrics page: every log entry is either sent
// or dropped, and every attempt to connect again succeeds or fails.
struct ForwardingCounters {
  metrics::Counter linesSent;
  metrics::Counter linesDropped;
  metrics::Counter reconnectSuccesses;
  metrics::Counter reconnectFailures;
  // Whether a receiver was reached at start: forwarding is on.
  std::atomic<bool> enabled{false};
};

class RemoteOutput final : public LogOutput {
 public:
  struct Connection;

  // Connects to address:port; nullptr when the receiver cannot be reached.
  // An address in brackets ("[::1]") is the bracket-free IPv6 address. With
  // a TLS context, every connection is TLS, and a receiver whose certificate
  // does not chain to its CAs or does not name the address counts as one
  // that cannot be reached; the handshake shares the connect's bound.
  // Counters, when given, count what it does.
  static std::shared_ptr<RemoteOutput> Create(
      const std::string& address, const std::string& port,
      std::chrono::milliseconds bound = kForwardingBound,
      std::shared_ptr<asio::ssl::context> tls = nullptr,
      std::shared_ptr<ForwardingCounters> counters = nullptr);

  ~RemoteOutput() override;
  void Write(const LogEntry& entry) override;

 private:
  RemoteOutput(std::string address, std::string port, std::chrono::milliseconds bound,
               std::shared_ptr<asio::ssl::context> tls,
               std::shared_ptr<ForwardingCounters> counters);
  std::shared_ptr<Connection> Connect();
  // The TLS handshake on a connected socket, within what is left of the
  // connect's bound.
  bool Handshake(Connection& connection, std::chrono::steady_clock::time_point deadline) const;
  bool Send(Connection& connection, const LogEntry& entry) const;
  std::shared_ptr<Connection> Reconnect(const std::shared_ptr<Connection>& failed);

  util::BoundedResolver resolver_;  // the receiver's address and port
  std::string host_;                // the address its certificate must name
  std::chrono::milliseconds bound_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<ForwardingCounters> counters_;
  SyslogHeader header_;

  std::shared_mutex connectionMutex_;  // guards connection_
  std::shared_ptr<Connection> connection_;
  std::mutex reconnectMutex_;  // one reconnect at a time
  // Reconnect attempts ended so far: a thread that waited behind one gives
  // its entry up instead of trying again in turn.
  std::atomic<std::uint64_t> reconnectsEnded_{0};
};

// Creates the remote output toward address:port and registers it for every
// level if the receiver can be reached now; otherwise does nothing, for good.
// Returns whether it did.
bool SetTCP(const std::string& address, const std::string& port,
            std::shared_ptr<asio::ssl::context> tls = nullptr,
            std::shared_ptr<ForwardingCounters> counters = nullptr);

}  // namespace common::logger
