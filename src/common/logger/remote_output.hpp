#pragma once

// Forwards every log entry as one syslog-style line over plain TCP.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/logger/output.hpp"
#include "common/logger/syslog_format.hpp"
#include "common/util/endpoint.hpp"

namespace common::logger {

// No connect (its name lookup included) and no write toward the receiver
// waits longer than this: every log call waits for this output, so a
// receiver that stops reading, or whose host vanishes, or whose name server
// does not answer, must not stall the service.
inline constexpr std::chrono::milliseconds kForwardingBound{5000};

class RemoteOutput final : public LogOutput {
 public:
  struct Connection;

  // Connects to address:port; nullptr when the receiver cannot be reached.
  // An address in brackets ("[::1]") is the bracket-free IPv6 address.
  static std::shared_ptr<RemoteOutput> Create(const std::string& address, const std::string& port,
                                              std::chrono::milliseconds bound = kForwardingBound);

  ~RemoteOutput() override;
  void Write(const LogEntry& entry) override;

 private:
  RemoteOutput(std::string address, std::string port, std::chrono::milliseconds bound);
  std::shared_ptr<Connection> Connect();
  bool Send(Connection& connection, const LogEntry& entry) const;
  std::shared_ptr<Connection> Reconnect(const std::shared_ptr<Connection>& failed);

  util::BoundedResolver resolver_;  // the receiver's address and port
  std::chrono::milliseconds bound_;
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
void SetTCP(const std::string& address, const std::string& port);

}  // namespace common::logger
