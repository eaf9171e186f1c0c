#pragma once

// Addresses and ports as the service shows and reads them, shared by the
// receiver (the peer address of every chunk) and the remote output (the
// receiver it forwards to).

#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/outcome.hpp"
#include "platform/platform.hpp"

namespace logcollector::util {

// "192.0.2.7:51544", or "[2001:db8::5%eth0]:51544" for an IPv6 peer; an IPv4
// client on a dual-stack socket shows as IPv4.
std::string PeerAddressText(const asio::ip::tcp::endpoint& peer);

// The port number named by the text: empty means 0 (the system chooses),
// decimal digits a number up to 65535, anything else a service name.
Outcome<std::uint16_t> ResolvePort(const std::string& text);

// Opens, binds and listens. IPv6's unspecified address takes IPv4 too, and
// is IPv4's on a host without IPv6. A failure names its step ("socket",
// "bind" or "listen") after the prefix.
template <class Acceptor>
Failure Listen(Acceptor& acceptor, asio::ip::tcp::endpoint where, int backlog,
               std::string_view prefix = {}) {
  auto failed = [prefix](std::string_view step, std::error_code ec) {
    return Failure::FromCode(std::string(prefix).append(step), ec);
  };
  const bool everyAddress = where.address().is_v6() && where.address().is_unspecified();
  std::error_code ec;
  acceptor.open(where.protocol(), ec);
  if (!ec && everyAddress) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  } else if (ec && everyAddress) {
    where = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), where.port());
    acceptor.open(where.protocol(), ec);
  }
  if (ec) return failed("socket", ec);
  if (platform::kListenerReusesAddress)
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(where, ec);
  if (ec) return failed("bind", ec);
  acceptor.listen(backlog, ec);
  return failed("listen", ec);
}

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// Resolves one host and port, never waiting longer than a bound. A numeric
// address and port are converted at once; a name is looked up on a thread
// of its own, and a lookup that outlasts the bound is left to finish
// unobserved while the caller goes on with a time-out. At most one lookup is
// in flight: a caller that comes while a late one still runs waits for that
// one (within its own bound) instead of starting another, so a resolver that
// never answers costs one thread, not one per attempt.
class BoundedResolver {
 public:
  BoundedResolver(std::string host, std::string port);

  Outcome<Endpoints> Resolve(std::chrono::milliseconds bound);

 private:
  struct Lookup;

  std::string host_;
  std::string port_;
  Outcome<Endpoints> numeric_;  // a numeric address and port, converted once
  std::mutex mutex_;
  std::shared_ptr<Lookup> inFlight_;
};

}  // namespace logcollector::util
