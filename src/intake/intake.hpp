#pragma once

// Which connections the receiver serves, and where their chunks are kept
// first. Empty options serve everyone, as the receiver always has.

#include <memory>
#include <optional>

#include "intake/senders.hpp"
#include "tls/server_context.hpp"
#include "util/address_prefix.hpp"

namespace logcollector::storage {
class ChunkSink;
}  // namespace logcollector::storage

namespace logcollector::intake {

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
  // Where the chunks go, when it is made from more than the save type (with
  // the spool, or with the keeper of the log directory); the receiver starts
  // and stops its work. None: the save type's own sink.
  std::shared_ptr<storage::ChunkSink> sink;
  // What each sender, and all of them together, may take.
  SenderLimits limits;
};

}  // namespace logcollector::intake
