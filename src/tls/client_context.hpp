#pragma once

// TLS toward a peer the service connects to: the syslog receiver. The peer's
// certificate must chain to the given CA bundle and name the host it was
// reached by.

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "base/outcome.hpp"

namespace logcollector::tls {

// The protocols and suites of policy.hpp, the peer verified against the CA
// bundle only (not the system's store: the operator names whom the logs may
// go to). The failure names the setting and the file.
Outcome<std::shared_ptr<asio::ssl::context>> LoadClientContext(const std::string& setting,
                                                               const std::string& caFile);

}  // namespace logcollector::tls
