#pragma once

// Test support: plain HTTP/1.1 requests to the service's metrics endpoint,
// and reading values from its Prometheus text.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

using namespace std::chrono_literals;

struct HttpResponse {
  int status = 0;  // 0: no response (refused, closed, or timed out)
  std::string head;
  std::string body;
};

// Sends the raw request text and reads the response until the server
// closes the connection or the timeout passes.
HttpResponse HttpExchange(int port, std::string_view request, const std::string& host = "127.0.0.1",
                          std::chrono::milliseconds timeout = 10s);

// GET of a path, as a scraper sends it.
HttpResponse HttpGet(int port, std::string_view path, const std::string& host = "127.0.0.1");

// The value of one series in a Prometheus text page, named with its labels
// as the page writes them, e.g. R"(logcollector_forward_lines_total{result="sent"})".
std::optional<double> MetricValue(std::string_view page, std::string_view series);

}  // namespace testsupport
