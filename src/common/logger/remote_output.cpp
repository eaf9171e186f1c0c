#include "common/logger/remote_output.hpp"

#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>
#include <optional>

#include "common/logger/registry.hpp"
#include "common/util/endpoint.hpp"
#include "platform/platform.hpp"

namespace common::logger {

using Tcp = asio::ip::tcp;

// A connection with an event loop of its own, so that its operations can be
// bounded in time; only the thread holding writeMutex (or the one creating
// it) runs that loop.
struct RemoteOutput::Connection {
  asio::io_context io{1};
  Tcp::socket socket{io};
  std::optional<asio::ssl::stream<Tcp::socket&>> tls;  // over the socket, when forwarding is TLS
  std::mutex writeMutex;  // whole messages, never interleaved on the wire
};

namespace {

// Facility 0 (kernel), as the base priority carries no other.
constexpr int kFacility = 0;

// Runs the operation that start begins until it completes or the bound
// passes. An operation still running then is aborted and the socket closed:
// a line cut off part-way must never be continued on the same connection.
// The abort is asked for explicitly before the close, because closing alone
// leaves an overlapped send pending under Wine, and the loop would then wait
// for it forever.
template <class Start>
std::error_code RunBounded(RemoteOutput::Connection& connection, std::chrono::milliseconds bound,
                           Start start) {
  std::optional<std::error_code> result;
  connection.io.restart();
  start([&](std::error_code ec, auto&&...) { result = ec; });
  connection.io.run_for(bound);
  if (result) return *result;
  std::error_code ignored;
  connection.socket.cancel(ignored);
  connection.socket.close(ignored);
  connection.io.restart();
  connection.io.run();  // the aborted handler
  return asio::error::timed_out;
}

std::string WithoutBrackets(const std::string& address) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    return address.substr(1, address.size() - 2);
  }
  return address;
}

}  // namespace

RemoteOutput::RemoteOutput(std::string address, std::string port, std::chrono::milliseconds bound,
                           std::shared_ptr<asio::ssl::context> tls,
                           std::shared_ptr<ForwardingCounters> counters)
    : resolver_(WithoutBrackets(address), std::move(port)),
      host_(WithoutBrackets(address)),
      bound_(bound),
      tls_(std::move(tls)),
      counters_(std::move(counters)) {
  header_.facility = kFacility;
  header_.host = platform::HostName();
  header_.tag = platform::ProgramName();
  header_.pid = platform::ProcessId();
}

RemoteOutput::~RemoteOutput() = default;

std::shared_ptr<RemoteOutput::Connection> RemoteOutput::Connect() {
  // Looking the name up and connecting share one bound: a slow resolver
  // must not hold the callers (every thread that logs) any longer than a
  // silent receiver may.
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  auto [endpoints, unresolved] = resolver_.Resolve(bound_);
  if (unresolved) return nullptr;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) return nullptr;
  auto connection = std::make_shared<Connection>();
  std::error_code ec = RunBounded(*connection, left, [&](auto handler) {
    asio::async_connect(connection->socket, endpoints, std::move(handler));
  });
  if (ec) return nullptr;
  if (tls_ && !Handshake(*connection, deadline)) return nullptr;
  // Data that the receiver's host stops acknowledging fails the connection
  // within the same bound, instead of after the system's long retries.
  platform::SetUserTimeout(connection->socket.native_handle(), bound_);
  return connection;
}

bool RemoteOutput::Handshake(Connection& connection,
                             std::chrono::steady_clock::time_point deadline) const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) return false;
  auto& stream = connection.tls.emplace(connection.socket, *tls_);
  std::error_code ec;
  stream.set_verify_callback(asio::ssl::host_name_verification(host_), ec);
  if (ec) return false;
  // A name, not an address, is also sent for the receiver to choose its
  // certificate by.
  asio::ip::make_address(host_, ec);
  if (ec) SSL_set_tlsext_host_name(stream.native_handle(), host_.c_str());
  return !RunBounded(connection, left, [&](auto handler) {
    stream.async_handshake(asio::ssl::stream_base::client, std::move(handler));
  });
}

std::shared_ptr<RemoteOutput> RemoteOutput::Create(const std::string& address,
                                                   const std::string& port,
                                                   std::chrono::milliseconds bound,
                                                   std::shared_ptr<asio::ssl::context> tls,
                                                   std::shared_ptr<ForwardingCounters> counters) {
  std::shared_ptr<RemoteOutput> output(
      new RemoteOutput(address, port, bound, std::move(tls), std::move(counters)));
  auto connection = output->Connect();
  if (!connection) return nullptr;
  if (output->header_.host.empty()) {
    std::error_code ec;
    auto local = connection->socket.local_endpoint(ec);
    if (!ec) output->header_.host = util::PeerAddressText(local);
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
  std::lock_guard lock(connection.writeMutex);
  if (!connection.socket.is_open()) return false;
  return !RunBounded(connection, bound_, [&](auto handler) {
    if (connection.tls) {
      asio::async_write(*connection.tls, line, std::move(handler));
    } else {
      asio::async_write(connection.socket, line, std::move(handler));
    }
  });
}

std::shared_ptr<RemoteOutput::Connection> RemoteOutput::Reconnect(
    const std::shared_ptr<Connection>& failed) {
  const std::uint64_t endedBefore = reconnectsEnded_.load();
  std::lock_guard reconnecting(reconnectMutex_);
  {
    // Another thread may have replaced the failed connection meanwhile, or
    // tried and failed just now: then this entry is dropped, not retried.
    std::shared_lock lock(connectionMutex_);
    if (connection_ && connection_ != failed) return connection_;
    if (reconnectsEnded_.load() != endedBefore) return nullptr;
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
  if (counters_) (fresh ? counters_->reconnectSuccesses : counters_->reconnectFailures).Add();
  std::unique_lock lock(connectionMutex_);
  connection_ = fresh;
  ++reconnectsEnded_;
  return fresh;
}

void RemoteOutput::Write(const LogEntry& entry) {
  std::shared_ptr<Connection> current;
  {
    std::shared_lock lock(connectionMutex_);
    current = connection_;
  }
  bool sent = current && Send(*current, entry);
  if (!sent) {
    auto fresh = Reconnect(current);
    sent = fresh && Send(*fresh, entry);
  }
  if (counters_) (sent ? counters_->linesSent : counters_->linesDropped).Add();
}

bool SetTCP(const std::string& address, const std::string& port,
            std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<ForwardingCounters> counters) {
  auto output = RemoteOutput::Create(address, port, kForwardingBound, std::move(tls), counters);
  if (!output) return false;
  if (counters) counters->enabled = true;
  AddOutput(std::move(output), kAllLevels);
  return true;
}

}  // namespace common::logger
