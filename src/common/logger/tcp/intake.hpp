#pragma once

// Which connections the receiver serves. Empty options serve everyone, as
// the receiver always has.

#include <memory>
#include <optional>

#include "common/tls/server_context.hpp"
#include "common/util/address_prefix.hpp"

namespace common::logger::tcp {

struct IntakeOptions {
  // When set, a connection from any other address is closed right after
  // its accept, before anything is read from it.
  std::optional<util::AddressPrefixes> allowedSenders;
  // When set, the listener speaks TLS only, with the context current at
  // each accept.
  std::shared_ptr<tls::CurrentServerContext> tls;
  // When set, a connection from these addresses (load balancers) begins
  // with a PROXY protocol header, whose client address is the one shown
  // and stored; the allow-list then applies to that address too.
  std::optional<util::AddressPrefixes> proxyFrom;
};

}  // namespace common::logger::tcp
