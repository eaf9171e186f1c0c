#include "common/logger/tcp/tcpserver.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "common/logger/logger.hpp"
#include "common/logger/tcp/connections.hpp"
#include "common/logger/tcp/sinks/chunk_sink.hpp"
#include "platform/platform.hpp"

namespace common::logger::tcp {
namespace {

using asio::ip::tcp;

constexpr int kKeepAliveSeconds = 15;

// Threads that wait for sockets: a few suffice for any number of
// connections, as none of them ever blocks on anything else.
unsigned EventLoopThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

// Workers for logging and storing. A chunk whose sink is slow holds one of
// them; with all of them held, further chunks wait for a free one.
constexpr std::size_t kBlockingWorkers = 32;

// A persistent accept failure (no descriptors left, say) is retried after a
// pause that grows to this bound, so that it cannot spin a core.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

Failure ListenError(const std::string& port, std::string_view step, std::error_code ec) {
  return Failure::FromCode(std::string("listen tcp :").append(port).append(": ").append(step), ec);
}

// Opens a listener on every local address: IPv6 accepting IPv4 too where the
// host has IPv6, plain IPv4 otherwise.
Failure OpenListener(tcp::acceptor& acceptor, const std::string& portText) {
  PortResult port = ResolvePort(portText);
  if (port.error) return Failure("listen tcp :" + portText + ": " + port.error.Text());

  std::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), port.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    endpoint = tcp::endpoint(tcp::v4(), port.port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return ListenError(portText, "socket", ec);
  if (platform::kListenerReusesAddress) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  acceptor.bind(endpoint, ec);
  if (ec) return ListenError(portText, "bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenError(portText, "listen", ec);
  return {};
}

std::intptr_t Handle(tcp::socket& socket) {
  return static_cast<std::intptr_t>(socket.native_handle());
}

// Ends a coroutine that threw (out of memory, say): that task only.
void LogWhatEscaped(std::exception_ptr escaped) noexcept {
  if (!escaped) return;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& failure) {
    LogEscaped(failure.what());
  } catch (...) {
    LogEscaped("unknown exception");
  }
}

// Accepts without end until a stop closes the listener. A persistent accept
// failure (no descriptors left, say) is retried after a pause that grows to
// a bound, so that it cannot spin a core. Runs on the listener's strand.
asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, asio::io_context::executor_type loop,
                                 ConnectionContext context) {
  asio::steady_timer pauseTimer(acceptor.get_executor());
  std::chrono::milliseconds pause{0};
  while (acceptor.is_open()) {
    std::error_code ec;
    // A connection's coroutine is its only user: it needs no strand.
    tcp::socket conn =
        co_await acceptor.async_accept(loop, asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor.is_open()) break;  // stopped
    if (ec) {
      // Logged here: the loop pauses after a failure anyway, and the
      // listener's strand must not be handed to the blocking workers.
      Error("fail to accept; err:", ec);
      pause = std::clamp(pause * 2, kFirstAcceptPause, kLongestAcceptPause);
      pauseTimer.expires_after(pause);
      co_await pauseTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    pause = std::chrono::milliseconds{0};
    platform::SetKeepAlive(Handle(conn), kKeepAliveSeconds, kKeepAliveSeconds);
    if (!context.live->Add(Handle(conn))) break;  // stopping: closed unread
    const std::intptr_t handle = Handle(conn);
    try {
      auto executor = conn.get_executor();
      asio::co_spawn(executor, ConnHandler(std::move(conn), context), LogWhatEscaped);
    } catch (const std::exception& failure) {
      // Out of memory: this client is dropped, the listener goes on.
      context.live->Forget(handle);
      Error("fail to accept; err:", failure.what());
    }
  }
}

// The reading side of one connection, used by a worker while the
// connection's coroutine waits: reads without waiting, logs and stores each
// chunk, and gives the buffer's pages back once nothing more is there.
class ChunkReader {
 public:
  ChunkReader(tcp::socket& conn, platform::LazyBuffer& buffer, std::string address,
              const ConnectionContext& context)
      : conn_(conn), buffer_(buffer), address_(std::move(address)), context_(context) {}

  bool ended() const { return ended_; }

  void ReadWaitingChunks() {
    // A connection that always has data hands its worker back now and then,
    // so that streaming clients cannot hold every worker.
    for (int chunks = 0; chunks < kChunksPerTurn; ++chunks) {
      if (stopped()) {
        ended_ = true;
        return;
      }
      std::error_code ec;
      const std::size_t n = conn_.read_some(asio::buffer(buffer_.data(), buffer_.size()), ec);
      if (ec == asio::error::would_block) {
        // A client that writes in quick succession has its next bytes here
        // within moments: waiting that long costs less than leaving the
        // worker and coming back through the event loop.
        if (platform::WaitReadable(Handle(conn_), kLinger)) continue;
        // Idle: the pages this connection touched go back to the system
        // until its next chunk.
        buffer_.Release(touched_);
        touched_ = 0;
        return;
      }
      if (ec) {
        Fail(ec);
        ReportEnd();
        return;
      }
      if (n == 0) continue;
      touched_ = std::max(touched_, n);
      const std::string_view chunk(buffer_.data(), n);
      Infof("received length: %d from %s\n", n, address_);
      Info(chunk);
      context_.sink.Store(chunk, address_);
    }
  }

  void Fail(std::error_code ec) {
    ended_ = true;
    failure_ = ec;
  }

  // Logs why the connection ended: the client's end of the stream or a
  // failure; nothing when a stop ended it.
  void ReportEnd() const {
    if (stopped()) return;
    if (failure_ == asio::error::eof) {
      Error("connection is closed from client; ", address_);
    } else {
      Error("fail to receive data; err:", failure_);
    }
  }

 private:
  static constexpr int kChunksPerTurn = 64;
  static constexpr std::chrono::microseconds kLinger{200};

  bool stopped() const { return context_.live != nullptr && context_.live->stopping(); }

  tcp::socket& conn_;
  platform::LazyBuffer& buffer_;
  const std::string address_;
  const ConnectionContext& context_;
  std::size_t touched_ = 0;  // bytes of the buffer written since its pages were given back
  bool ended_ = false;
  std::error_code failure_;
};

}  // namespace

void LogEscaped(const char* what) noexcept {
  try {
    Error("fail to receive data; err:", what);
  } catch (...) {
    // Logging failed too (out of memory, say): nothing more can be done.
  }
}

PortResult ResolvePort(const std::string& text) {
  if (text.empty()) return {};
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return {0, Failure("invalid port " + text)};
    }
    return {static_cast<std::uint16_t>(value), {}};
  }
  asio::io_context io;
  tcp::resolver resolver(io);
  std::error_code ec;
  auto results = resolver.resolve(tcp::v4(), "", text, tcp::resolver::passive, ec);
  if (ec || results.empty()) return {0, Failure("unknown port " + text)};
  return {results.begin()->endpoint().port(), {}};
}

std::string PeerAddressText(const tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string text;
  if (address.is_v6()) {
    text = "[" + address.to_string() + "]";
  } else {
    text = address.to_string();
  }
  text += ':';
  text += std::to_string(peer.port());
  return text;
}

void Run(const std::string& port, LogType saveType) {
  // Every connection holds a descriptor; say nothing unless this fails.
  if (std::error_code ec = platform::RaiseOpenFileLimit()) {
    Error("fail to raise the open files limit; err:", ec);
  }
  asio::io_context io(static_cast<int>(EventLoopThreads()));
  auto listenerStrand = asio::make_strand(io);
  tcp::acceptor acceptor(listenerStrand);
  if (Failure error = OpenListener(acceptor, port)) {
    Error("fail to bind address to ", port, "\nerror : ", error);
    return;
  }

  const std::unique_ptr<ChunkSink> sink = MakeChunkSink(saveType);
  asio::thread_pool workers(kBlockingWorkers);
  Connections live;
  asio::co_spawn(listenerStrand,
                 AcceptLoop(acceptor, io.get_executor(), {*sink, workers.get_executor(), &live}),
                 LogWhatEscaped);
  // A service manager's stop, or Ctrl-C: no new connections, and every
  // connection finishes the chunk it holds before the process ends.
  std::thread stopWatch([&] {
    platform::WaitForStopRequest();
    asio::post(listenerStrand, [&] {
      std::error_code ignored;
      acceptor.close(ignored);
      live.StopAll();
    });
  });
  // The event loop ends once the listener and every connection have ended.
  std::vector<std::thread> loopThreads;
  for (unsigned n = 1; n < EventLoopThreads(); ++n) loopThreads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : loopThreads) thread.join();
  stopWatch.join();
  workers.join();
}

asio::awaitable<void> ConnHandler(tcp::socket conn, ConnectionContext context) {
  // Leaves the set of live connections before the socket closes (locals end
  // before parameters), so that a stop never touches a reused handle.
  struct Deregister {
    Connections* live;
    std::intptr_t handle;
    ~Deregister() {
      if (live != nullptr) live->Forget(handle);
    }
  } deregister{context.live, Handle(conn)};

  platform::LazyBuffer buffer(kReceiveBufferSize);
  std::error_code ec;
  if (buffer) conn.non_blocking(true, ec);  // reads on a worker never wait
  if (!buffer || ec) {
    auto report = [&] {
      Error("fail to receive data; err:",
            ec ? ec : std::make_error_code(std::errc::not_enough_memory));
    };
    co_await RunBlocking(context.workers, report);
    co_return;
  }
  const tcp::endpoint peer = conn.remote_endpoint(ec);
  ChunkReader reader(conn, buffer, ec ? std::string() : PeerAddressText(peer), context);

  // Waiting for data touches no memory of the connection's; once data waits,
  // a worker reads, logs and stores chunk after chunk while more is there.
  auto readWaiting = [&reader] { reader.ReadWaitingChunks(); };
  while (!reader.ended() && !(context.live != nullptr && context.live->stopping())) {
    co_await conn.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      reader.Fail(ec);
      auto report = [&reader] { reader.ReportEnd(); };
      co_await RunBlocking(context.workers, report);
      co_return;
    }
    if (!co_await RunBlocking(context.workers, readWaiting)) co_return;  // it threw; logged
  }
}

}  // namespace common::logger::tcp
