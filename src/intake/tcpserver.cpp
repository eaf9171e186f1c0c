#include "intake/tcpserver.hpp"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "intake/connections.hpp"
#include "intake/idle_pages.hpp"
#include "intake/refusals.hpp"
#include "intake/senders.hpp"
#include "intake/service_metrics.hpp"
#include "intake/session.hpp"
#include "logger/logger.hpp"
#include "metrics/http_endpoint.hpp"
#include "platform/platform.hpp"
#include "platform/service.hpp"
#include "storage/chunk_sink.hpp"
#include "util/endpoint.hpp"

namespace logcollector::intake {
namespace {

using asio::ip::tcp;

constexpr int kKeepAliveSeconds = 15;

// Threads that wait for sockets: a few suffice for any number of
// connections, as none of them ever blocks on anything else.
unsigned EventLoopThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

// Workers for logging and storing. A chunk whose sink is slow holds one of
// them; with all of them held, further chunks wait for a free one.
constexpr std::size_t kBlockingWorkers = 32;

// How long a waiting connection keeps its buffer's pages, and how often
// the connections are looked at. A client that writes in bulk pauses for
// milliseconds (its own scheduling, the disk) and finds its pages still
// there; a connection idle for a second is taken to stay idle, and gives
// them back at most a second and a half after its last chunk.
constexpr std::chrono::milliseconds kIdlePeriod{1000};
constexpr std::chrono::milliseconds kIdleSweepEvery{250};

// How often senders are looked at: to forget those that hold nothing, and
// to say the refusals that waited for their line.
constexpr std::chrono::milliseconds kSenderSweepEvery{250};

// A stop waits this long for the connections to end: each reads and stores
// what its socket holds, and those through a balancer what their clients
// sent until they learnt of the stop.
constexpr std::chrono::milliseconds kStopBound{5000};

// A persistent accept failure (no descriptors left, say) is retried after a
// pause that grows to this bound, so that it cannot spin a core.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

// Opens a listener on every local address.
Failure OpenListener(tcp::acceptor& acceptor, const std::string& portText) {
  const std::string prefix = "listen tcp :" + portText + ": ";
  auto [port, invalid] = util::ResolvePort(portText);
  if (invalid) return Failure(prefix + invalid.Text());
  return util::Listen(acceptor, tcp::endpoint(tcp::v6(), port),
                      asio::socket_base::max_listen_connections, prefix);
}

// Ends a session that threw (out of memory, say): that connection only.
void LogWhatEscaped(std::exception_ptr escaped) noexcept {
  if (escaped) LogEscaped(escaped);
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
    // A session's coroutine is its socket's only user: it needs no strand.
    Socket conn =
        co_await acceptor.async_accept(loop, asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor.is_open()) break;  // stopped
    if (context.metrics != nullptr)
      (ec ? context.metrics->acceptFailures : context.metrics->accepted).Add();
    if (ec) {
      // Logged here: the loop pauses after a failure anyway, and the
      // listener's strand must not be handed to the blocking workers.
      logger::Error("fail to accept; err:", ec);
      pause = std::clamp(pause * 2, kFirstAcceptPause, kLongestAcceptPause);
      pauseTimer.expires_after(pause);
      co_await pauseTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    pause = std::chrono::milliseconds{0};
    SenderSeat seat;
    if (!context.admission.AtAccept(conn, loop, seat)) continue;
    const std::intptr_t handle = NativeHandle(conn);
    platform::SetKeepAlive(handle, kKeepAliveSeconds, kKeepAliveSeconds);
    if (!context.live.Add(handle)) break;  // stopping: closed unread
    try {
      auto executor = conn.get_executor();
      asio::co_spawn(executor, ConnHandler(std::move(conn), std::move(seat), context),
                     LogWhatEscaped);
    } catch (const std::exception& failure) {
      // Out of memory: this client is dropped, the listener goes on.
      context.live.Forget(handle);
      if (context.metrics != nullptr) context.metrics->acceptFailures.Add();
      logger::Error("fail to accept; err:", failure.what());
    }
  }
}

// Runs the step, then again after each period, until a stop, which cancels
// the timer (on the listener's strand, where the loop runs).
template <class Step>
asio::awaitable<void> Periodically(asio::steady_timer& tick, std::chrono::microseconds period,
                                   const Connections& live, Step step) {
  while (!live.stopping()) {
    step();
    tick.expires_after(period);
    std::error_code ignored;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// Opens the metrics endpoint when its setting asks for one; false when it
// cannot listen there (logged).
bool OpenMetricsEndpoint(asio::io_context& io, const Monitoring& monitoring,
                         metrics::EndpointPages pages,
                         std::unique_ptr<metrics::HttpEndpoint>& endpoint) {
  if (!monitoring.metricsAddress) return true;
  auto [opened, error] =
      metrics::HttpEndpoint::Open(io, *monitoring.metricsAddress, std::move(pages));
  if (error) {
    logger::ServiceError("invalid setting METRICS_ADDRESS ",
                         util::PeerAddressText(*monitoring.metricsAddress), ": ", error,
                         "; the service does not start");
    return false;
  }
  endpoint = std::move(opened);
  return true;
}

}  // namespace

// Everything the receiver owns, in the order it is built and the reverse of
// the order it is torn down.
struct Receiver::State {
  State(logger::LogType saveType, const IntakeOptions& rules, const Monitoring& watching)
      : io(static_cast<int>(EventLoopThreads())),
        sink(rules.sink ? rules.sink : storage::MakeChunkSink(saveType)),
        intake(rules),
        monitoring(watching),
        counted(watching.metricsAddress ? std::make_unique<ReceiverMetrics>() : nullptr),
        senders(intake.limits),
        admission(intake, Refusals(counted.get(), intake.limits.Any() ? &refusalLines : nullptr),
                  live, senders),
        listenerStrand(asio::make_strand(io)),
        acceptor(listenerStrand),
        ticks{asio::steady_timer(listenerStrand), asio::steady_timer(listenerStrand),
              asio::steady_timer(listenerStrand)},
        idle(kIdlePeriod) {}

  asio::io_context io;
  const std::shared_ptr<storage::ChunkSink> sink;
  const IntakeOptions intake;
  const Monitoring monitoring;
  Connections live;
  // Counting is on only with a metrics endpoint.
  const std::unique_ptr<ReceiverMetrics> counted;
  // What each sender holds, and the lines of refusals, when a limit is set.
  Senders senders;
  RefusalLines refusalLines;
  const Admission admission;
  std::atomic<bool> accepting{false};
  std::unique_ptr<metrics::HttpEndpoint> endpoint;
  asio::strand<asio::io_context::executor_type> listenerStrand;
  tcp::acceptor acceptor;
  // The periodic steps' timers (idle pages, senders, the watchdog), on the
  // listener's strand, where a stop cancels them.
  std::array<asio::steady_timer, 3> ticks;
  IdlePages idle;
  std::unique_ptr<asio::thread_pool> workers;
  std::vector<std::thread> loopThreads;
  std::atomic<bool> listenerFailed{false};
  std::atomic<bool> stopped{false};
  bool waited = false;
};

Receiver::Opened Receiver::Open(const std::string& port, logger::LogType saveType,
                                const IntakeOptions& intake, const Monitoring& monitoring) {
  // Every connection holds a descriptor; say nothing unless this fails.
  if (std::error_code ec = platform::RaiseOpenFileLimit()) {
    logger::Error("fail to raise the open files limit; err:", ec);
  }
  auto state = std::make_unique<State>(saveType, intake, monitoring);
  State& s = *state;
  // The endpoint listens first: a setting it cannot honour stops the
  // service before any data is accepted.
  metrics::EndpointPages pages{
      [&s] {
        return RenderMetricsPage({*s.counted, s.live, s.sink->Kind(), s.sink.get(),
                                  kBlockingWorkers, s.monitoring.forwarding.get(),
                                  s.monitoring.tlsReloads.get(),
                                  s.intake.limits.bytesPerSecond > 0 ? &s.senders : nullptr});
      },
      [&s] { return s.accepting.load(); }};
  if (!OpenMetricsEndpoint(s.io, s.monitoring, std::move(pages), s.endpoint)) {
    return {nullptr, Ending::MetricsRefused};
  }
  if (Failure error = OpenListener(s.acceptor, port)) {
    logger::ServiceError("fail to bind address to ", port, "\nerror : ", error);
    return {nullptr, Ending::BindFailed};
  }
  return {std::unique_ptr<Receiver>(new Receiver(std::move(state))), Ending::Stopped};
}

Receiver::Receiver(std::unique_ptr<State> state) : state_(std::move(state)) {}

Receiver::~Receiver() {
  if (state_->workers == nullptr) return;  // never started: nothing runs
  Stop();
  Wait();
}

void Receiver::Start() {
  State& s = *state_;
  s.workers = std::make_unique<asio::thread_pool>(kBlockingWorkers);
  s.sink->Start();
  // The accept loop ends only when a stop closes the listener. Should it end
  // any other way (what it threw), the service accepts nothing any more: it
  // says so and stops as if told to, so that the process ends with a
  // failure status instead of living on deaf.
  auto acceptLoopEnded = [&s](std::exception_ptr escaped) noexcept {
    if (!escaped) return;
    s.listenerFailed = true;
    s.accepting = false;
    try {
      logger::ServiceError("fail to accept; err:", EscapedText(escaped), "; the service stops");
    } catch (...) {
      // Out of memory: the exit status still tells.
    }
    platform::RequestStop();
  };
  asio::co_spawn(s.listenerStrand,
                 AcceptLoop(s.acceptor, s.io.get_executor(),
                            {*s.sink, s.workers->get_executor(), s.live, s.idle, s.admission,
                             s.counted.get()}),
                 acceptLoopEnded);
  // The pages of connections that have waited long enough go back.
  asio::co_spawn(s.listenerStrand,
                 Periodically(s.ticks[0], kIdleSweepEvery, s.live,
                              [&s] { s.idle.Sweep(IdlePages::Clock::now()); }),
                 asio::detached);
  if (s.intake.limits.Any()) {
    // Senders that hold nothing are forgotten, and the refusals that waited
    // for their window are said; at a stop, all that is left.
    auto sweepSenders = [&s] {
      const auto now = std::chrono::steady_clock::now();
      s.senders.Sweep(now);
      s.refusalLines.Flush(now);
    };
    asio::co_spawn(
        s.listenerStrand,
        [&s, sweepSenders]() -> asio::awaitable<void> {
          co_await Periodically(s.ticks[1], kSenderSweepEvery, s.live, sweepSenders);
          s.refusalLines.FlushAll();
        },
        asio::detached);
  }
  s.accepting = true;
  if (s.endpoint) s.endpoint->Start();
  // The service manager hears that the service is alive from the event
  // loop itself: a loop that no longer turns stops the keep-alive, and the
  // service is restarted. Twice per interval, as systemd advises.
  if (const auto interval = platform::WatchdogInterval()) {
    asio::co_spawn(s.listenerStrand,
                   Periodically(s.ticks[2], *interval / 2, s.live,
                                [] { platform::NotifyServiceManager("WATCHDOG=1"); }),
                   asio::detached);
  }
  // Ready before the event loop turns: a service manager hears of it before
  // the watchdog's first keep-alive.
  platform::NotifyServiceManager("READY=1");
  // The event loop ends once the listener and every connection have ended.
  for (unsigned n = 0; n < EventLoopThreads(); ++n)
    s.loopThreads.emplace_back([&s] { s.io.run(); });
}

void Receiver::Stop() {
  State& s = *state_;
  if (s.stopped.exchange(true) || s.workers == nullptr) return;
  s.accepting = false;
  s.sink->Stopping();
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  asio::post(s.listenerStrand, [&s, deadline] {
    std::error_code ignored;
    s.acceptor.close(ignored);
    s.live.StopAll(deadline);
    for (asio::steady_timer& tick : s.ticks) tick.cancel();
    if (s.endpoint) s.endpoint->Close();
  });
  s.live.EndAll(deadline);
}

Ending Receiver::Wait() {
  State& s = *state_;
  if (!s.waited && s.workers != nullptr) {
    for (auto& thread : s.loopThreads) thread.join();
    s.workers->join();
    s.sink->Stop();
    s.waited = true;
  }
  return s.listenerFailed ? Ending::ListenerFailed : Ending::Stopped;
}

Ending Run(const std::string& port, logger::LogType saveType, const IntakeOptions& intake,
           const Monitoring& monitoring, const ReloadAction& reload) {
  auto [receiver, failed] = Receiver::Open(port, saveType, intake, monitoring);
  if (!receiver) return failed;
  receiver->Start();
  const std::string saveTypeText = std::to_string(static_cast<int>(saveType));
  const std::array<std::string_view, 2> started{port, saveTypeText};
  platform::ReportServiceEvent(platform::ServiceEvent::Started, started);
  // A service manager's stop, or Ctrl-C: no new connections, and every
  // connection stores what it was sent before the process ends. A reload
  // request is served on this thread, between stops.
  while (platform::WaitForRequest() == platform::Request::Reload) {
    if (reload) reload();
  }
  platform::NotifyServiceManager("STOPPING=1");
  receiver->Stop();
  return receiver->Wait();
}

}  // namespace logcollector::intake
