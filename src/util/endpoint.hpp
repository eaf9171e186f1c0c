#pragma once

// Addresses and ports as the service shows and reads them, shared by the
// receiver (the peer address of every chunk) and the remote output (the
// receiver it forwards to).

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/outcome.hpp"

namespace logcollector::util {

// "192.0.2.7:51544", or "[2001:db8::5%eth0]:51544" for an IPv6 peer; an IPv4
// client on a dual-stack socket shows as IPv4.
std::string PeerAddressText(const asio::ip::tcp::endpoint& peer);

// The port number named by the text: empty means 0 (the system chooses),
// decimal digits a number up to 65535, anything else a service name.
Outcome<std::uint16_t> ResolvePort(const std::string& text);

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
