/*
 * Speaks just enough HTTP/1.1 over a raw socket to fetch a page and pick a number out of it.
 * HttpGet builds the request text and HttpExchange sends it, collects bytes until close, error or
 * timeout, and splits them at the first blank line; MetricValue then scans such a body line by
 * line.
 */
#include "http.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "service.hpp"

namespace testsupport {

HttpResponse HttpExchange(int port, std::string_view request, const std::string& host,
                          std::chrono::milliseconds timeout) {
  HttpResponse response;
  const int fd = ConnectWithRetry(port, host);
  if (fd < 0) return response;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string text;
  // One deadline covers all the reads, so a server that trickles bytes cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms counts as 0; stopping here also keeps a negative
    // timeout, which means forever, from reaching poll.
    if (left.count() <= 0) break;
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t headEnd = text.find("\r\n\r\n");
  if (!text.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) return response;
  response.status = std::atoi(text.c_str() + 9);
  response.head = text.substr(0, headEnd);
  response.body = text.substr(headEnd + 4);
  return response;
}

HttpResponse HttpGet(int port, std::string_view path, const std::string& host) {
  return HttpExchange(
      port,
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: text/plain\r\n\r\n",
      host);
}

std::optional<double> MetricValue(std::string_view page, std::string_view series) {
  std::istringstream lines{std::string(page)};
  std::string line;
  while (std::getline(lines, line)) {
    // The space must follow the name at once, so "up" matches "up 1" but neither "uptime 5" nor a
    // labelled "up{...} 1".
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

}  // namespace testsupport
