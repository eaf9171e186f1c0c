#pragma once

// What both TLS hops accept, written once: the listener's and the one toward
// the syslog receiver. Each context adds only what its own side needs.

#include <string>

struct ssl_ctx_st;

namespace logcollector::tls {

// TLS 1.2 and 1.3 only; for TLS 1.2 forward-secret AEAD suites only; no
// renegotiation, no compression. Empty when every option took; otherwise
// what OpenSSL refused, with its reasons.
std::string ApplyProtocolPolicy(ssl_ctx_st* context);

}  // namespace logcollector::tls
