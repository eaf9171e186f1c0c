#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forwarding/remote_output.hpp"
#include "intake/service_metrics.hpp"
#include "intake/tcpserver.hpp"
#include "settings/config.hpp"
#include "storage/database/spooled_store.hpp"
#include "storage/files/keeper.hpp"

namespace logcollector::entry {

struct Choice {
  std::string port;
  std::int32_t saveType = 1;
  bool announceDefault = false;  // log "Debugger Start - default" first
};

// Port and save type from the loaded settings; port 3000 and files when the
// settings failed to load, or name neither a save type nor a port.
Choice Choose(const settings::AppConfig& settings, bool loadFailed);

// Every setting the service acts on, checked in one pass before anything
// starts: the listener's TLS files, the prefix lists, the metrics address,
// the forwarding hop's CA bundle, the spool's settings, the limits on
// senders and the keeping of the log directory. Checking changes nothing
// on disk and holds nothing open; Open then opens what the plan names.
struct Plan {
  Choice choice;
  // What the receiver serves; the sink made from the spool or the keeper
  // is in it once they are opened.
  intake::IntakeOptions intake;
  // The spool to open, with save type 2 and SPOOL_DIR.
  std::optional<storage::database::SpoolSettings> spool;
  // The keeping of the log directory, with save type 1 and a key of it.
  std::optional<storage::files::KeepingSettings> keeping;
  // The spool once opened; the sink in the intake stores through it.
  std::shared_ptr<storage::database::SpooledStore> openedSpool;
  // The metrics endpoint's address, when one is asked for.
  std::optional<asio::ip::tcp::endpoint> metricsAddress;
  // TLS toward the syslog receiver, when REMOTE_TLS_CA_FILE asks for it.
  std::shared_ptr<asio::ssl::context> remoteTls;
};

struct Validated {
  Plan plan;
  // One failure for each setting that cannot be honoured, in the order of
  // the settings: all of them are said, so that one start finds every typo.
  std::vector<Failure> refused;
  // What is set but not used (WARN lines), in the order of the settings.
  std::vector<std::string> warnings;
};

// The plan for the loaded settings. A setting that cannot be honoured is a
// failure, never a wider intake or clear text. Settings that failed to load
// ask for nothing besides the defaults' port and save type.
Validated Validate(const settings::AppConfig& settings, bool loadFailed);

// Opens what the plan names: the spool (mended of what a crash left) and
// the keeper, and the sink that keeps chunks through them into its intake.
// One failure for each that cannot be opened.
std::vector<Failure> Open(Plan& plan);

// What a reload request (SIGHUP) does: reads the listener's TLS files and
// REMOTE_TLS_CA_FILE again. When all of them load, the connections made from
// then on use them (open ones go on), said in one INFO line; otherwise the
// ones in use stay, said in one ERROR line. Counted when counters are given.
intake::ReloadAction TlsReload(const settings::AppConfig& settings,
                               std::shared_ptr<tls::CurrentServerContext> listener,
                               std::shared_ptr<forwarding::RemoteOutput> forwarding,
                               std::shared_ptr<intake::TlsReloadCounters> counters);

// Logs the start line and serves clients until a stop request, or until the
// listener cannot be opened or fails.
Ending run(const std::string& port, std::int32_t saveType, const intake::IntakeOptions& intake = {},
           const intake::Monitoring& monitoring = {}, const intake::ReloadAction& reload = {});

}  // namespace logcollector::entry
