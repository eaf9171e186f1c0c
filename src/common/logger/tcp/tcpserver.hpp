#pragma once

// The service's only inbound interface: a TCP listener on every local
// address and one session per connection (session.hpp), on a small pool of
// event-loop threads; no framing and no replies.

#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/logger/log_type.hpp"
#include "common/logger/tcp/intake.hpp"

namespace common::logger {
struct ForwardingCounters;
}  // namespace common::logger

namespace common::logger::tcp {

struct TlsReloadCounters;

// How Run ended.
enum class RunEnd {
  // A stop request was served, or the listening socket could not be opened
  // (logged).
  Stopped,
  // The accept loop ended by itself (logged): the process must end with a
  // failure status, so that a service manager brings it back.
  ListenerFailed,
  // The metrics endpoint could not listen where its setting says (logged):
  // nothing was served, and the process ends with a failure status.
  MetricsRefused,
};

// How the service is watched. Empty: no endpoint, nothing counted.
struct Monitoring {
  // Where the metrics endpoint listens; none: no endpoint, nothing counted.
  std::optional<asio::ip::tcp::endpoint> metricsAddress;
  // What forwarding counts, shown on the metrics page.
  std::shared_ptr<const ForwardingCounters> forwarding;
  // What the reloads of the TLS files did, shown on the metrics page.
  std::shared_ptr<const TlsReloadCounters> tlsReloads;
};

// What a reload request (SIGHUP) does, on the thread that waits for
// requests; nothing when empty.
using ReloadAction = std::function<void()>;

// Listens on ":" + port and serves every client until the process is told
// to stop (SIGINT, SIGTERM): then it accepts no more, lets every connection
// store what its socket holds, and returns. Returns at once when the
// listening socket cannot be opened. The intake options say which
// connections are served; a reload request (SIGHUP) runs the reload action. A service manager that
// asked for it (NOTIFY_SOCKET) is told when the service is ready and when it stops, and is sent the
// watchdog's keep-alive from the event loop.
RunEnd Run(const std::string& port, LogType saveType, const IntakeOptions& intake = {},
           const Monitoring& monitoring = {}, const ReloadAction& reload = {});

}  // namespace common::logger::tcp
