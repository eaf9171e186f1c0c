#include "forwarding/syslog_sender.hpp"

#include <openssl/x509.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

#include "platform/platform.hpp"

namespace logcollector::forwarding {

using Tcp = asio::ip::tcp;

// A connection with an event loop of its own, so that its operations can be
// bounded in time.
struct SyslogSender::Connection {
  asio::io_context io{1};
  Tcp::socket socket{io};
  std::optional<asio::ssl::stream<Tcp::socket&>> tls;  // over the socket, when forwarding is TLS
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
std::error_code RunBounded(SyslogSender::Connection& connection, std::chrono::milliseconds bound,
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

SyslogSender::SyslogSender(std::string address, std::string port, std::chrono::milliseconds bound,
                           std::shared_ptr<asio::ssl::context> tls)
    : resolver_(WithoutBrackets(address), std::move(port)),
      host_(WithoutBrackets(address)),
      bound_(bound),
      tls_(std::move(tls)) {
  header_.facility = kFacility;
  header_.host = platform::HostName();
  header_.tag = platform::ProgramName();
  header_.pid = platform::ProcessId();
}

SyslogSender::~SyslogSender() = default;

std::chrono::milliseconds SyslogSender::Left(std::chrono::steady_clock::time_point deadline) const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return std::min(left, bound_);
}

Outcome<std::unique_ptr<SyslogSender::Connection>> SyslogSender::Open(
    std::chrono::steady_clock::time_point deadline) {
  using Result = Outcome<std::unique_ptr<Connection>>;
  // Looking the name up and connecting share one bound: a slow resolver
  // must not hold the sender any longer than a silent receiver may.
  deadline = std::min(deadline, std::chrono::steady_clock::now() + bound_);
  const Failure late("no connection within the bound");
  if (Left(deadline) <= std::chrono::milliseconds::zero()) return Result::Failed(late);
  auto [endpoints, unresolved] = resolver_.Resolve(Left(deadline));
  if (unresolved) return Result::Failed(unresolved);
  const auto left = Left(deadline);
  if (left <= std::chrono::milliseconds::zero()) return Result::Failed(late);
  auto connection = std::make_unique<Connection>();
  std::error_code ec = RunBounded(*connection, left, [&](auto handler) {
    asio::async_connect(connection->socket, endpoints, std::move(handler));
  });
  if (ec) return Result::Failed(Failure::FromCode("connect", ec));
  if (tls_) {
    if (Failure refused = Handshake(*connection, deadline)) return Result::Failed(refused);
  }
  // Data that the receiver's host stops acknowledging fails the connection
  // within the same bound, instead of after the system's long retries.
  platform::SetUserTimeout(connection->socket.native_handle(), bound_);
  return {std::move(connection), {}};
}

Failure SyslogSender::Handshake(Connection& connection,
                                std::chrono::steady_clock::time_point deadline) const {
  const auto left = Left(deadline);
  if (left <= std::chrono::milliseconds::zero()) {
    return Failure("TLS handshake: no handshake within the bound");
  }
  auto& stream = connection.tls.emplace(connection.socket, *tls_);
  std::error_code ec;
  stream.set_verify_callback(asio::ssl::host_name_verification(host_), ec);
  if (ec) return Failure::FromCode("TLS handshake", ec);
  // A name, not an address, is also sent for the receiver to choose its
  // certificate by.
  asio::ip::make_address(host_, ec);
  if (ec) SSL_set_tlsext_host_name(stream.native_handle(), host_.c_str());
  ec = RunBounded(connection, left, [&](auto handler) {
    stream.async_handshake(asio::ssl::stream_base::client, std::move(handler));
  });
  if (!ec) return {};
  std::string why = "TLS handshake: " + ec.message();
  const long verified = SSL_get_verify_result(stream.native_handle());
  if (verified != X509_V_OK) {
    why += " (";
    why += X509_verify_cert_error_string(verified);
    why += ")";
  }
  return Failure(std::move(why));
}

Outcome<std::unique_ptr<SyslogSender>> SyslogSender::Connect(
    const std::string& address, const std::string& port, std::chrono::milliseconds bound,
    std::shared_ptr<asio::ssl::context> tls, metrics::Counter* reconnectSuccesses,
    metrics::Counter* reconnectFailures) {
  using Result = Outcome<std::unique_ptr<SyslogSender>>;
  std::unique_ptr<SyslogSender> sender(new SyslogSender(address, port, bound, std::move(tls)));
  sender->reconnectSuccesses_ = reconnectSuccesses;
  sender->reconnectFailures_ = reconnectFailures;
  auto [connection, error] = sender->Open(std::chrono::steady_clock::now() + bound);
  if (error) return Result::Failed(error);
  if (sender->header_.host.empty()) {
    std::error_code ec;
    auto local = connection->socket.local_endpoint(ec);
    if (!ec) sender->header_.host = util::PeerAddressText(local);
  }
  sender->connection_ = std::move(connection);
  return {std::move(sender), {}};
}

bool SyslogSender::Write(const logger::LogEntry& entry,
                         std::chrono::steady_clock::time_point deadline) {
  const auto left = Left(deadline);
  if (!connection_ || !connection_->socket.is_open() || left <= std::chrono::milliseconds::zero())
    return false;
  // The message goes out from where it lies, gathered with its head and line
  // end into one write, so a large chunk is never copied.
  fmt::memory_buffer head;
  FormatSyslogHead(head, header_, entry.level, entry.timestamp);
  const std::array<asio::const_buffer, 3> line = {asio::buffer(head.data(), head.size()),
                                                  asio::buffer(entry.message),
                                                  asio::buffer(SyslogLineEnd(entry.message))};
  Connection& connection = *connection_;
  return !RunBounded(connection, left, [&](auto handler) {
    if (connection.tls) {
      asio::async_write(*connection.tls, line, std::move(handler));
    } else {
      asio::async_write(connection.socket, line, std::move(handler));
    }
  });
}

SendResult SyslogSender::Send(const logger::LogEntry& entry,
                              std::chrono::steady_clock::time_point deadline) {
  if (Write(entry, deadline)) return SendResult::Sent;
  connection_.reset();
  auto [fresh, failed] = Open(deadline);
  metrics::Counter* counter = failed ? reconnectFailures_ : reconnectSuccesses_;
  if (counter != nullptr) counter->Add();
  if (failed) return SendResult::Unreachable;
  connection_ = std::move(fresh);
  return Write(entry, deadline) ? SendResult::Sent : SendResult::Dropped;
}

}  // namespace logcollector::forwarding
