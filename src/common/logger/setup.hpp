#pragma once

// The logging set-up at start: the console first, then the settings and
// the remote output. Kept apart from the facade, which must not depend on
// the settings.

#include <memory>

#include "common/outcome.hpp"

namespace common::logger {

struct ForwardingCounters;
class RemoteOutput;

// Registers the console output for every level; the first start-up step.
void RegisterConsole();

// Loads the settings, aims the remote output and announces the save type;
// the second start-up step. Fails, with nothing aimed or announced, when the
// settings ask for TLS toward the receiver and its CA bundle cannot be
// loaded: the service must then not start, rather than forward in clear
// text. Counters, when given, count what forwarding does. The value is the
// remote output when forwarding is on.
Outcome<std::shared_ptr<RemoteOutput>> initServer(
    std::shared_ptr<ForwardingCounters> forwarding = nullptr);

}  // namespace common::logger
