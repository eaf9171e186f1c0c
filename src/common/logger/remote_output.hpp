#pragma once

// Forwards every log entry as one syslog-style line over plain TCP.

#include <asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/logger/output.hpp"
#include "common/logger/syslog_format.hpp"

namespace common::logger {

class RemoteOutput final : public LogOutput {
 public:
  struct Connection;

  // Connects to address:port; nullptr when the receiver cannot be reached.
  static std::shared_ptr<RemoteOutput> Create(const std::string& address, const std::string& port);

  ~RemoteOutput() override;
  void Write(const LogEntry& entry) override;

 private:
  RemoteOutput(std::string address, std::string port);
  std::shared_ptr<Connection> Connect() const;
  bool Send(Connection& connection, const LogEntry& entry) const;
  std::shared_ptr<Connection> Reconnect(const std::shared_ptr<Connection>& failed);

  mutable asio::io_context io_;  // its sockets are only used synchronously
  std::string address_;
  std::string port_;
  SyslogHeader header_;

  std::shared_mutex connectionMutex_;  // guards connection_
  std::shared_ptr<Connection> connection_;
  std::mutex reconnectMutex_;  // one reconnect at a time
};

// Creates the remote output toward address:port and registers it for every
// level if the receiver can be reached now; otherwise does nothing, for good.
void SetTCP(const std::string& address, const std::string& port);

}  // namespace common::logger
