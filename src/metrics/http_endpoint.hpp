#pragma once

// A small HTTP endpoint for the monitoring system: GET /metrics and GET
// /healthz, nothing else. It runs on the event loop alone, answers every
// request on a connection of its own (then closes it), and bounds what a
// scraper may cost: a few requests at once, each of a few KiB read and
// answered within a few seconds. Connections that send no complete request
// cannot keep others out: when every slot is taken, the oldest of them is
// cut off to make room.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/outcome.hpp"

namespace logcollector::metrics {

inline constexpr std::size_t kMaxRequestBytes = 8192;
inline constexpr std::chrono::seconds kRequestBound{5};
inline constexpr int kMaxRequestsAtOnce = 16;
inline constexpr int kListenBacklog = 64;

struct EndpointPages {
  std::function<std::string()> metrics;  // the text of /metrics
  std::function<bool()> healthy;         // whether /healthz says 200
};

class HttpEndpoint {
 public:
  // Binds and listens on the address; the failure names the step that
  // failed and why.
  static Outcome<std::unique_ptr<HttpEndpoint>> Open(asio::io_context& io,
                                                     const asio::ip::tcp::endpoint& address,
                                                     EndpointPages pages);
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // Serves requests until Close.
  void Start();
  // Stops listening and ends the requests in progress; the endpoint's work
  // on the event loop then ends at once.
  void Close();

  asio::ip::tcp::endpoint LocalEndpoint() const;

 private:
  struct State;
  explicit HttpEndpoint(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// Parses "host:port" as METRICS_ADDRESS names it: an IPv4 address, an IPv6
// address in brackets, or nothing before the colon for every local
// address; the port is a number from 1 to 65535.
Outcome<asio::ip::tcp::endpoint> ParseListenAddress(std::string_view text);

}  // namespace logcollector::metrics
