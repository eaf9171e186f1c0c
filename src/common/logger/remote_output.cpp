#include "common/logger/remote_output.hpp"

#include <fmt/format.h>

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

int Severity(LogLevel level) {
  static constexpr std::array<int, kLevelCount> kSeverities = {7, 6, 5, 4, 3, 1, 1, 2};
  return kSeverities[Index(level)];
}

void FormatSyslogLine(std::string& out, const SyslogHeader& header, LogLevel level,
                      const platform::LocalTime& t, std::string_view message) {
  auto inserter = std::back_inserter(out);
  fmt::format_to(inserter, "<{}> {:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 header.facility * 8 + Severity(level), t.year, t.month, t.day, t.hour, t.minute,
                 t.second);
  if (t.utcOffsetSeconds == 0) {
    out += 'Z';
  } else {
    int minutes = std::abs(t.utcOffsetSeconds) / 60;
    fmt::format_to(inserter, "{}{:02}:{:02}", t.utcOffsetSeconds < 0 ? '-' : '+', minutes / 60,
                   minutes % 60);
  }
  fmt::format_to(inserter, " {} {}[{}]: ", header.host, header.tag, header.pid);
  out += message;
  if (!message.ends_with('\n')) out += '\n';
}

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
  thread_local std::string line;
  line.clear();
  FormatSyslogLine(line, header_, entry.level, platform::Now(), entry.message);
  std::error_code ec;
  std::lock_guard lock(connection.writeMutex);
  asio::write(connection.socket, asio::buffer(line), ec);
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
