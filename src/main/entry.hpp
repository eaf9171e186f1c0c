#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/config/config.hpp"
#include "common/logger/remote_output.hpp"
#include "common/logger/tcp/service_metrics.hpp"
#include "common/logger/tcp/tcpserver.hpp"

namespace entry {

struct Choice {
  std::string port;
  std::int32_t saveType = 1;
  bool announceDefault = false;  // log "Debugger Start - default" first
};

// Port and save type from the loaded settings; port 3000 and files when the
// settings failed to load, or name neither a save type nor a port.
Choice Choose(const common::config::AppConfig& settings, bool loadFailed);

// Which connections to serve, from the loaded settings; a setting that
// cannot be honoured is a failure, never a wider intake. Settings that
// failed to load serve everyone, as the defaults always have.
common::Outcome<common::logger::tcp::IntakeOptions> Intake(
    const common::config::AppConfig& settings, bool loadFailed);

// How the service is to be watched, from the loaded settings: a metrics
// address that is no address is a failure. Settings that failed to load
// ask for nothing.
common::Outcome<common::logger::tcp::Monitoring> Watching(const common::config::AppConfig& settings,
                                                          bool loadFailed);

// What a reload request (SIGHUP) does: reads the listener's TLS files and
// REMOTE_TLS_CA_FILE again. When all of them load, the connections made from
// then on use them (open ones go on), said in one INFO line; otherwise the
// ones in use stay, said in one ERROR line. Counted when counters are given.
common::logger::tcp::ReloadAction TlsReload(
    const common::config::AppConfig& settings,
    std::shared_ptr<common::tls::CurrentServerContext> listener,
    std::shared_ptr<common::logger::RemoteOutput> forwarding,
    std::shared_ptr<common::logger::tcp::TlsReloadCounters> counters);

// Logs the start line and serves clients until a stop request, or until the
// listener cannot be opened or fails.
common::logger::tcp::RunEnd run(const std::string& port, std::int32_t saveType,
                                const common::logger::tcp::IntakeOptions& intake = {},
                                const common::logger::tcp::Monitoring& monitoring = {},
                                const common::logger::tcp::ReloadAction& reload = {});

}  // namespace entry
