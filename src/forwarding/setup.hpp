#pragma once

// The logging set-up at start: the console first, then the settings and
// the remote output. Kept apart from the facade, which must not depend on
// the settings.

#include <memory>

namespace asio::ssl {
class context;
}  // namespace asio::ssl

namespace logcollector::forwarding {

struct ForwardingCounters;
class RemoteOutput;

// Registers the console output for every level; the first start-up step.
void RegisterConsole();

// Aims the remote output where the settings say, over TLS with the given
// context when there is one, and announces the save type; the second
// start-up step, once every setting has been checked. Counters, when given,
// count what forwarding does. Returns the remote output when forwarding is
// on.
std::shared_ptr<RemoteOutput> initServer(std::shared_ptr<asio::ssl::context> tls = nullptr,
                                         std::shared_ptr<ForwardingCounters> forwarding = nullptr);

}  // namespace logcollector::forwarding
