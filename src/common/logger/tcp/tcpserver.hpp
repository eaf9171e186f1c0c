#pragma once

// The service's only inbound interface: a TCP listener on every local
// address and one session per connection (session.hpp), on a small pool of
// event-loop threads; no framing and no replies.

#include <string>

#include "common/logger/log_type.hpp"
#include "common/logger/tcp/intake.hpp"

namespace common::logger::tcp {

// How Run ended.
enum class RunEnd {
  // A stop request was served, or the listening socket could not be opened
  // (logged).
  Stopped,
  // The accept loop ended by itself (logged): the process must end with a
  // failure status, so that a service manager brings it back.
  ListenerFailed,
};

// Listens on ":" + port and serves every client until the process is told
// to stop (SIGINT, SIGTERM): then it accepts no more, lets every connection
// finish the chunk it holds, and returns. Returns at once when the listening
// socket cannot be opened. The intake options say which connections are
// served.
RunEnd Run(const std::string& port, LogType saveType, const IntakeOptions& intake = {});

}  // namespace common::logger::tcp
