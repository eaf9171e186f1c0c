#pragma once

// The service's only inbound interface: a TCP listener on every local
// address and one session per connection (session.hpp), on a small pool of
// event-loop threads; no framing and no replies.

#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/ending.hpp"
#include "intake/intake.hpp"
#include "logger/log_type.hpp"

namespace logcollector::forwarding {
struct ForwardingCounters;
}  // namespace logcollector::forwarding

namespace logcollector::intake {

struct TlsReloadCounters;

// How the service is watched. Empty: no endpoint, nothing counted.
struct Monitoring {
  // Where the metrics endpoint listens; none: no endpoint, nothing counted.
  std::optional<asio::ip::tcp::endpoint> metricsAddress;
  // What forwarding counts, shown on the metrics page.
  std::shared_ptr<const forwarding::ForwardingCounters> forwarding;
  // What the reloads of the TLS files did, shown on the metrics page.
  std::shared_ptr<const TlsReloadCounters> tlsReloads;
};

// What a reload request (SIGHUP) does, on the thread that waits for
// requests; nothing when empty.
using ReloadAction = std::function<void()>;

// The receiver: a listener on every local address, one session per
// connection (session.hpp) after its admission (admission.hpp), and the
// metrics endpoint beside them.
//
// Its threads, and what each may wait on:
//   - the event loop (2 to 8 threads, one io_context): accepts on the
//     listener's strand, admits (the PROXY header, the TLS handshake), waits
//     for each connection's data, gives back idle connections' pages, feeds
//     the watchdog and serves the metrics endpoint. It waits on sockets and
//     timers only.
//   - the workers (32): read, log and store chunks, and say how connections
//     ended. A slow disk or database holds a worker, never the event loop.
//     While a worker reads a connection, its socket is out of the event
//     loop's poller (session.hpp, PollerLeave).
//   - the caller of Stop: ends the accepting, then waits, within the stop's
//     bound, until every connection has stored what its socket held.
//   - outside the receiver, the forwarding sender (remote_output.hpp): log
//     lines reach the syslog receiver through its bounded queue, so that no
//     thread here waits on it.
class Receiver {
 public:
  struct Opened;

  // Opens the metrics endpoint (when asked for) and then the listener;
  // nothing is served until Start. On failure (logged) there is no
  // receiver, and the end says which.
  static Opened Open(const std::string& port, logger::LogType saveType, const IntakeOptions& intake,
                     const Monitoring& monitoring);

  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Serves on the event loop's threads from now on, and tells a service
  // manager that asked for it (NOTIFY_SOCKET) that the service is ready;
  // returns at once.
  void Start();
  // Accepts no more; every connection reads and stores what its socket
  // holds (one through a balancer, until the balancer ends it), within the
  // stop's bound. Returns once every connection has ended. Once; from a
  // thread other than the event loop's.
  void Stop();
  // Waits until the event loop and the workers have ended: after Stop, or
  // when the listener failed (which asks the process to stop).
  Ending Wait();

 private:
  struct State;
  explicit Receiver(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct Receiver::Opened {
  std::unique_ptr<Receiver> receiver;
  Ending failed = Ending::Stopped;  // without a receiver: why
};

// Opens a receiver on ":" + port and serves every client until the process
// is told to stop (SIGINT, SIGTERM), then stops it and returns. Returns at
// once when it cannot be opened. A reload request (SIGHUP) runs the reload
// action. A service manager that asked for it (NOTIFY_SOCKET) is told when
// the service is ready and when it stops, and is sent the watchdog's
// keep-alive from the event loop.
Ending Run(const std::string& port, logger::LogType saveType, const IntakeOptions& intake = {},
           const Monitoring& monitoring = {}, const ReloadAction& reload = {});

}  // namespace logcollector::intake
