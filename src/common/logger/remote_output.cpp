#include "common/logger/remote_output.hpp"

#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <mutex>

#include "common/logger/registry.hpp"
#include "common/logger/tcp/tcpserver.hpp"

namespace common::logger {

using Tcp = asio::ip::tcp;

struct RemoteOutput::Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}
  Tcp::socket socket;
  std::mutex writeMutex;  // whole messages, never interleaved on the wire
};

namespace {

// Facility 0 (kernel), as the base priority carries no other.
constexpr int kFacility = 0;

}  // namespace

RemoteOutput::RemoteOutput(std::string address, std::string port)
    : address_(std::move(address)), port_(std::move(port)) {
  header_.facility = kFacility;
  header_.host = platform::HostName();
  header_.tag = platform::ProgramName();
  header_.pid = platform::ProcessId();
}

RemoteOutput::~RemoteOutput() = default;

std::shared_ptr<RemoteOutput::Connection> RemoteOutput::Connect() const {
  auto connection = std::make_shared<Connection>(io_);
  std::error_code ec;
  Tcp::resolver resolver(io_);
  auto endpoints = resolver.resolve(address_, port_, ec);
  if (ec) return nullptr;
  asio::connect(connection->socket, endpoints, ec);
  if (ec) return nullptr;
  return connection;
}

std::shared_ptr<RemoteOutput> RemoteOutput::Create(const std::string& address,
                                                   const std::string& port) {
  std::shared_ptr<RemoteOutput> output(new RemoteOutput(address, port));
  auto connection = output->Connect();
  if (!connection) return nullptr;
  if (output->header_.host.empty()) {
    std::error_code ec;
    auto local = connection->socket.local_endpoint(ec);
    if (!ec) output->header_.host = tcp::PeerAddressText(local);
  }
  output->connection_ = std::move(connection);
  return output;
}

bool RemoteOutput::Send(Connection& connection, const LogEntry& entry) const {
  // The message goes out from where it lies, gathered with its head and line
  // end into one write, so a large chunk is never copied.
  fmt::memory_buffer head;
  FormatSyslogHead(head, header_, entry.level, platform::Now());
  const std::array<asio::const_buffer, 3> line = {asio::buffer(head.data(), head.size()),
                                                  asio::buffer(entry.message),
                                                  asio::buffer(SyslogLineEnd(entry.message))};
  std::error_code ec;
  std::lock_guard lock(connection.writeMutex);
  asio::write(connection.socket, line, ec);
  return !ec;
}

std::shared_ptr<RemoteOutput::Connection> RemoteOutput::Reconnect(
    const std::shared_ptr<Connection>& failed) {
  std::lock_guard reconnecting(reconnectMutex_);
  {
    // Another thread may have replaced the failed connection meanwhile.
    std::shared_lock lock(connectionMutex_);
    if (connection_ && connection_ != failed) return connection_;
  }
  {
    std::unique_lock lock(connectionMutex_);
    if (connection_) {
      std::lock_guard writing(connection_->writeMutex);
      std::error_code ignored;
      connection_->socket.close(ignored);
      connection_.reset();
    }
  }
  auto fresh = Connect();
  if (!fresh) return nullptr;
  std::unique_lock lock(connectionMutex_);
  connection_ = fresh;
  return fresh;
}

void RemoteOutput::Write(const LogEntry& entry) {
  std::shared_ptr<Connection> current;
  {
    std::shared_lock lock(connectionMutex_);
    current = connection_;
  }
  if (current && Send(*current, entry)) return;
  if (auto fresh = Reconnect(current)) Send(*fresh, entry);
}

void SetTCP(const std::string& address, const std::string& port) {
  if (auto output = RemoteOutput::Create(address, port)) AddOutput(std::move(output), kAllLevels);
}

}  // namespace common::logger
