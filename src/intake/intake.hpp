#pragma once

// Which connections the receiver serves, and where their chunks are kept
// first. Empty options serve everyone, as the receiver always has.

#include <memory>
#include <optional>

#include "intake/senders.hpp"
#include "tls/server_context.hpp"
#include "util/address_prefix.hpp"

namespace logcollector::storage::database {
class SpooledStore;
}  // namespace logcollector::storage::database

namespace logcollector::storage::files {
class Keeper;
}  // namespace logcollector::storage::files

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
  // When set, with save type 2, every chunk is kept in this spool before
  // its insert (SPOOL_DIR); the receiver starts and stops its replay.
  std::shared_ptr<storage::database::SpooledStore> spool;
  // When set, with save type 1, the log directory's minute files are
  // compressed and removed by it; the receiver starts and stops its sweeps.
  std::shared_ptr<storage::files::Keeper> keeper;
  // What each sender, and all of them together, may take.
  SenderLimits limits;
};

}  // namespace logcollector::intake
