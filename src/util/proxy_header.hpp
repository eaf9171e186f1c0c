#pragma once

// The PROXY protocol header that load balancers (HAProxy, nginx, cloud
// balancers) send before a client's bytes: version 1 is one text line,
// version 2 a binary block. It names the client's own address, which the
// connection's address (the balancer's) would hide. Parsing only: the
// caller reads.

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace logcollector::util {

// The longest header accepted. A version 1 line is at most 107 bytes by
// definition; version 2 carries extensions (TLVs) of a few hundred bytes in
// practice.
inline constexpr std::size_t kMaxProxyHeaderBytes = 4096;

struct ProxyHeader {
  enum class State {
    Incomplete,  // the bytes so far begin a header; more are needed
    Complete,
    Malformed,  // reason says why
  };
  State state = State::Incomplete;
  std::size_t length = 0;  // bytes of the header, when complete
  // The client's address and port; none for a balancer's own connection
  // (version 1 "UNKNOWN", version 2 "LOCAL", or an address family that is
  // not TCP over IPv4 or IPv6), which keeps the connection's address.
  std::optional<asio::ip::tcp::endpoint> source;
  std::string reason;
};

// Reads the header at the start of the bytes received so far.
ProxyHeader ParseProxyHeader(std::string_view received);

}  // namespace logcollector::util
