#include "metrics/http_endpoint.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <list>

#include "metrics/exposition.hpp"
#include "util/endpoint.hpp"

namespace logcollector::metrics {
namespace {

using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Acceptor = asio::basic_socket_acceptor<tcp, Strand>;

// An accept that fails (no descriptors left) is tried again after a pause,
// silently: the endpoint writes no console lines.
constexpr std::chrono::milliseconds kAcceptPause{200};

struct Response {
  std::string_view status;
  std::string body;
  std::string_view contentType = "text/plain; charset=utf-8";
  std::string_view extraHeader = {};
};

std::string ResponseHead(const Response& response, std::size_t length) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}{}"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
      response.status, response.contentType, length, response.extraHeader,
      response.extraHeader.empty() ? "" : "\r\n");
}

}  // namespace

struct HttpEndpoint::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, EndpointPages pages)
      : strand(asio::make_strand(io)),
        acceptor(strand),
        slotFreed(strand),
        pages(std::move(pages)) {}

  struct Request {
    explicit Request(Socket s, const Strand& strand) : socket(std::move(s)), deadline(strand) {}
    Socket socket;
    // The request's bound; cancelled to cut the request off. Its wait is
    // one operation for the whole read, unlike the socket's reads, of which
    // a cancel misses one that has finished but not yet been handled (the
    // read then goes on for the whole bound).
    asio::steady_timer deadline;
    // Its head was read (it is being answered) or it was cut off: it is
    // not cut off (again).
    bool settled = false;
  };
  using Requests = std::list<Request>;

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Serve(Requests::iterator request);
  Response Answer(std::string_view request) const;
  // Cuts off the oldest request whose head has not arrived yet; false when
  // every slot holds a request being answered.
  bool CutOffOldestUnread();

  Strand strand;
  Acceptor acceptor;
  // Woken (cancelled) whenever a request ends, for an accept loop that
  // waits for room.
  asio::steady_timer slotFreed;
  EndpointPages pages;
  Requests requests;  // in progress, newest first; touched on the strand only
  bool closed = false;
};

Response HttpEndpoint::State::Answer(std::string_view request) const {
  const std::size_t lineEnd = request.find("\r\n");
  const std::string_view line = request.substr(0, lineEnd);
  const std::size_t methodEnd = line.find(' ');
  const std::size_t targetEnd =
      methodEnd == std::string_view::npos ? methodEnd : line.find(' ', methodEnd + 1);
  if (targetEnd == std::string_view::npos || !line.substr(targetEnd + 1).starts_with("HTTP/1.")) {
    return {"400 Bad Request", "bad request\n"};
  }
  const std::string_view method = line.substr(0, methodEnd);
  std::string_view path = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
  path = path.substr(0, path.find('?'));
  const bool metricsPage = path == "/metrics";
  if (!metricsPage && path != "/healthz") return {"404 Not Found", "not found\n"};
  if (method != "GET" && method != "HEAD") {
    return {"405 Method Not Allowed", "method not allowed\n", "text/plain; charset=utf-8",
            "Allow: GET, HEAD"};
  }
  if (metricsPage) return {"200 OK", pages.metrics(), kExpositionContentType};
  if (pages.healthy()) return {"200 OK", "ok\n"};
  return {"503 Service Unavailable", "not accepting connections\n"};
}

asio::awaitable<void> HttpEndpoint::State::Serve(Requests::iterator request) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
  auto self = shared_from_this();
  // The slot is given back however the request ends, also when something
  // below throws (out of memory).
  struct SlotRelease {
    State& state;
    Requests::iterator request;
    ~SlotRelease() {
      std::error_code ignored;
      request->socket.shutdown(tcp::socket::shutdown_both, ignored);
      request->socket.close(ignored);
      state.requests.erase(request);
      state.slotFreed.cancel();
    }
  } release{*this, request};
  // Cut off to make room before it began to read: the cancel found no read
  // to end, and one begun now would hold the slot for the whole bound.
  if (request->settled) co_return;
  Socket* socket = &request->socket;
  asio::steady_timer& deadline = request->deadline;
  deadline.expires_after(kRequestBound);
  std::string head;
  auto read =
      co_await (asio::async_read_until(*socket, asio::dynamic_buffer(head, kMaxRequestBytes),
                                       "\r\n\r\n", kNoThrow) ||
                deadline.async_wait(kNoThrow));
  Response response;
  bool answer = false;
  if (read.index() == 0) {
    auto [ec, length] = std::get<0>(read);
    if (!ec) {
      request->settled = true;
      try {
        response = Answer(std::string_view(head).substr(0, length));
      } catch (const std::exception&) {
        response = {"500 Internal Server Error", "internal error\n"};
      }
      answer = true;
    } else if (ec == asio::error::not_found) {  // the head did not fit
      response = {"431 Request Header Fields Too Large", "request too large\n"};
      answer = true;
    }
  }
  if (answer && !closed) {
    const bool headOnly = head.starts_with("HEAD ");
    const std::string headText = ResponseHead(response, response.body.size());
    std::array<asio::const_buffer, 2> parts = {
        asio::buffer(headText),
        asio::buffer(response.body.data(), headOnly ? 0 : response.body.size())};
    co_await (asio::async_write(*socket, parts, kNoThrow) || deadline.async_wait(kNoThrow));
  }
}

bool HttpEndpoint::State::CutOffOldestUnread() {
  for (auto request = requests.rbegin(); request != requests.rend(); ++request) {
    if (request->settled) continue;
    // Its read ends at once; the request then gives its slot back.
    request->deadline.cancel();
    request->settled = true;
    return true;
  }
  return false;
}

asio::awaitable<void> HttpEndpoint::State::AcceptLoop() {
  auto self = shared_from_this();
  asio::steady_timer pause(strand);
  while (!closed) {
    if (requests.size() >= static_cast<std::size_t>(kMaxRequestsAtOnce)) {
      // Full: a connection that has sent no complete request yet makes room
      // for the next, so that silent or trickling ones cannot keep a health
      // check out; connections wait in the listen queue until then.
      CutOffOldestUnread();
      slotFreed.expires_at(asio::steady_timer::time_point::max());
      std::error_code ignored;
      co_await slotFreed.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    std::error_code ec;
    Socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (closed) break;
    if (ec) {
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    requests.emplace_front(std::move(socket), strand);
    asio::co_spawn(strand, Serve(requests.begin()), asio::detached);
  }
}

HttpEndpoint::HttpEndpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpEndpoint::~HttpEndpoint() = default;

Outcome<std::unique_ptr<HttpEndpoint>> HttpEndpoint::Open(asio::io_context& io,
                                                          const tcp::endpoint& address,
                                                          EndpointPages pages) {
  using Result = Outcome<std::unique_ptr<HttpEndpoint>>;
  auto state = std::make_shared<State>(io, std::move(pages));
  if (Failure failed = util::Listen(state->acceptor, address, kListenBacklog)) {
    return Result::Failed(std::move(failed));
  }
  return {std::unique_ptr<HttpEndpoint>(new HttpEndpoint(std::move(state))), {}};
}

void HttpEndpoint::Start() { asio::co_spawn(state_->strand, state_->AcceptLoop(), asio::detached); }

void HttpEndpoint::Close() {
  asio::post(state_->strand, [state = state_] {
    state->closed = true;
    std::error_code ignored;
    state->acceptor.close(ignored);
    for (State::Request& request : state->requests) {
      request.socket.cancel(ignored);
      request.deadline.cancel();
    }
    state->slotFreed.cancel();
  });
}

tcp::endpoint HttpEndpoint::LocalEndpoint() const {
  std::error_code ignored;
  return state_->acceptor.local_endpoint(ignored);
}

Outcome<tcp::endpoint> ParseListenAddress(std::string_view text) {
  using Result = Outcome<tcp::endpoint>;
  const std::string quoted = fmt::format("\"{}\"", text);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Result::Failed(Failure(quoted + " is not host:port: no port"));
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() ||
      port == 0 || port > 65535) {
    return Result::Failed(
        Failure(quoted + " is not host:port: the port is not a number from 1 to 65535"));
  }
  asio::ip::address address = asio::ip::address_v6::any();
  if (!host.empty()) {
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    std::error_code ec;
    address = asio::ip::make_address(std::string(host), ec);
    if (ec || address.is_v6() != bracketed) {
      return Result::Failed(
          Failure(quoted +
                  " is not host:port: the host is not an IPv4 address or an IPv6 address in "
                  "brackets"));
    }
  }
  return {tcp::endpoint(address, static_cast<std::uint16_t>(port)), {}};
}

}  // namespace logcollector::metrics
