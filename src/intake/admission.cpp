#include "intake/admission.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "intake/connections.hpp"
#include "tls/server_context.hpp"
#include "util/endpoint.hpp"
#include "util/proxy_header.hpp"

namespace logcollector::intake {
namespace {

using asio::ip::tcp;

// A client has this long to complete its TLS handshake; one that opens and
// never speaks holds nothing once it has passed.
constexpr std::chrono::seconds kHandshakeBound{10};

// A balancer sends its PROXY header with the connection's first bytes.
constexpr std::chrono::seconds kProxyHeaderBound{5};

// How a wait for the socket ended.
struct Waited {
  bool late = false;       // the deadline passed first
  std::error_code failed;  // the wait itself failed
};

// Waits until the socket is ready as wanted, or until the deadline.
asio::awaitable<Waited> WaitWithin(Socket& socket, tcp::socket::wait_type want,
                                   asio::steady_timer& deadline) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
  auto waited = co_await (socket.async_wait(want, kNoThrow) || deadline.async_wait(kNoThrow));
  if (waited.index() == 1) co_return Waited{true, {}};
  co_return Waited{false, std::get<0>(std::get<0>(waited))};
}

Verdict Refused() { return {}; }
Verdict Ended(std::error_code why) { return {false, why}; }

}  // namespace

bool Admission::AtAccept(Socket& connection, asio::io_context::executor_type loop,
                         SenderSeat& seat) const {
  const SenderLimits& limits = senders_.limits();
  if (!rules_.allowedSenders && !limits.Any()) return true;
  std::error_code unknown;
  const tcp::endpoint peer = connection.remote_endpoint(unknown);
  auto refuse = [&](Refusal reason, const auto&... why) {
    std::error_code ignored;
    connection.close(ignored);
    std::string line = "refused connection from ";
    line.append(unknown ? std::string(kUnknownAddress) : util::PeerAddressText(peer));
    logger::text::AppendValues(line, why...);
    const SenderAddress sender = unknown ? SenderAddress() : peer.address();
    asio::post(loop, [refusals = refusals_, reason, sender, line = std::move(line)] {
      refusals.Report(reason, sender, line);
    });
    return false;
  };
  if (rules_.allowedSenders &&
      (unknown || !util::AnyContains(*rules_.allowedSenders, peer.address()))) {
    return refuse(Refusal::AllowList, ": not an allowed sender");
  }
  if (limits.maxConnections > 0 && live_.Count() >= limits.maxConnections) {
    return refuse(
        Refusal::ConnectionLimit,
        ": the service holds its most connections (MAX_CONNECTIONS=", limits.maxConnections, ")");
  }
  // A balancer's connections are its clients': their seats are taken once
  // the header names them. A peer gone before it could be named is let
  // through: its first read finds it gone.
  if (unknown || FromBalancer(peer.address())) return true;
  if (!senders_.Enter(peer.address(), seat)) {
    return refuse(Refusal::SenderConnectionLimit, SenderFull());
  }
  return true;
}

asio::awaitable<Verdict> Admission::Admit(Socket& socket, const tcp::endpoint& peer,
                                          Admitted& who) const {
  if (FromBalancer(peer.address())) {
    const Verdict header = co_await ReadProxyHeader(socket, peer.address(), who);
    if (!header.admitted) co_return header;
  }
  if (rules_.tls) {
    const Verdict handshake = co_await Handshake(socket, who);
    if (!handshake.admitted) co_return handshake;
  }
  co_return Verdict{true, {}};
}

asio::awaitable<Verdict> Admission::ReadProxyHeader(Socket& socket,
                                                    const asio::ip::address& balancer,
                                                    Admitted& who) const {
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(kProxyHeaderBound);
  // The header's bytes are taken as they come, and never one more: what
  // follows is the client's (its first chunk, or its TLS handshake). A
  // look without taking tells where the header ends.
  std::string header(util::kMaxProxyHeaderBytes, '\0');
  std::size_t taken = 0;
  for (;;) {
    std::error_code ec;
    const std::size_t seen = socket.receive(
        asio::buffer(header.data() + taken, header.size() - taken), tcp::socket::message_peek, ec);
    if (!ec && seen == 0) ec = asio::error::eof;
    if (!ec) {
      const util::ProxyHeader parsed =
          util::ParseProxyHeader(std::string_view(header.data(), taken + seen));
      if (parsed.state == util::ProxyHeader::State::Malformed) {
        refusals_.Report(Refusal::Proxy, who.sender, "invalid PROXY protocol header from ",
                         who.address, ": ", parsed.reason);
        co_return Refused();
      }
      const bool complete = parsed.state == util::ProxyHeader::State::Complete;
      const std::size_t wanted = complete ? parsed.length - taken : seen;
      taken += socket.receive(asio::buffer(header.data() + taken, wanted), 0, ec);
      if (!ec && complete) {
        // What was seen is there to take; anything else would leave header
        // bytes to be read as data.
        if (taken == parsed.length) {
          co_return TakeProxyHeader(parsed, socket, balancer, who) ? Verdict{true, {}} : Refused();
        }
        ec = std::make_error_code(std::errc::io_error);
      }
    }
    if (ec && ec != asio::error::would_block) co_return Ended(ec);
    if (Stopping()) co_return Refused();
    const Waited waited = co_await WaitWithin(socket, tcp::socket::wait_read, deadline);
    // A stop ends the wait early. What the socket holds by then (every byte
    // the system acknowledged to the balancer) is still taken, once more
    // round the loop; only a header still unfinished then is given up.
    if (Stopping()) continue;
    if (waited.late) {
      refusals_.Report(Refusal::Proxy, who.sender, "invalid PROXY protocol header from ",
                       who.address, ": none complete within ", kProxyHeaderBound.count(), " s");
      co_return Refused();
    }
    if (waited.failed) co_return Ended(waited.failed);
  }
}

bool Admission::TakeProxyHeader(const util::ProxyHeader& header, Socket& socket,
                                const asio::ip::address& balancer, Admitted& who) const {
  // A stop drains it: the balancer passes the end on to its client.
  who.draining = live_.MarkDraining(NativeHandle(socket));
  // The balancer's own connection keeps the balancer's address, and counts
  // as the balancer's.
  if (!header.source) {
    if (senders_.Enter(balancer, who.seat)) return true;
    refusals_.Report(Refusal::SenderConnectionLimit, who.sender, "refused connection from ",
                     who.address, SenderFull());
    return false;
  }
  const std::string client = util::PeerAddressText(*header.source);
  const asio::ip::address sender = header.source->address();
  if (rules_.allowedSenders &&
      !util::AnyContains(*rules_.allowedSenders, header.source->address())) {
    refusals_.Report(Refusal::AllowList, sender, "refused connection from ", client, " through ",
                     who.address, ": not an allowed sender");
    return false;
  }
  if (!senders_.Enter(header.source->address(), who.seat)) {
    refusals_.Report(Refusal::SenderConnectionLimit, sender, "refused connection from ", client,
                     " through ", who.address, SenderFull());
    return false;
  }
  who.address = client;
  who.sender = sender;
  return true;
}

asio::awaitable<Verdict> Admission::Handshake(Socket& socket, Admitted& who) const {
  who.tls = rules_.tls->Get()->Accept(NativeHandle(socket));
  if (!who.tls) {
    refusals_.Report(Refusal::Tls, who.sender, "TLS handshake failed from ", who.address,
                     ": out of memory");
    co_return Refused();
  }
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(kHandshakeBound);
  for (;;) {
    const tls::Want want = who.tls->Handshake();
    if (want == tls::Want::Nothing) {
      // The handshake's buffers are not needed until the client writes.
      who.tls->ReleaseBuffers();
      co_return Verdict{true, {}};
    }
    if (want == tls::Want::Failed) break;
    if (Stopping()) co_return Refused();
    const Waited waited = co_await WaitWithin(
        socket, want == tls::Want::Readable ? tcp::socket::wait_read : tcp::socket::wait_write,
        deadline);
    // A stop ends the wait early. What the socket holds by then (the end of
    // the handshake and the chunk behind it, bytes the system acknowledged
    // to the client) is still taken, by one more step of the handshake;
    // only a handshake still unfinished then is given up.
    if (Stopping()) continue;
    if (waited.late) {
      refusals_.Report(Refusal::Tls, who.sender, "TLS handshake failed from ", who.address,
                       ": no handshake within ", kHandshakeBound.count(), " s");
      co_return Refused();
    }
    if (waited.failed) {
      refusals_.Report(Refusal::Tls, who.sender, "TLS handshake failed from ", who.address, ": ",
                       waited.failed);
      co_return Refused();
    }
  }
  if (Stopping()) co_return Refused();
  // A client that closes before its handshake is done has refused nothing.
  if (who.tls->EndedByPeer()) co_return Ended(asio::error::eof);
  refusals_.Report(Refusal::Tls, who.sender, "TLS handshake failed from ", who.address, ": ",
                   who.tls->FailureText());
  co_return Refused();
}

bool Admission::Stopping() const { return live_.stopping(); }

bool Admission::FromBalancer(const asio::ip::address& peer) const {
  return rules_.proxyFrom && util::AnyContains(*rules_.proxyFrom, peer);
}

std::string Admission::SenderFull() const {
  return ": its sender holds its most connections (MAX_CONNECTIONS_PER_SENDER=" +
         std::to_string(senders_.limits().maxConnectionsPerSender) + ")";
}

}  // namespace logcollector::intake
