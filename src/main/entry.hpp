#pragma once

#include <cstdint>
#include <string>

#include "common/config/config.hpp"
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

// Logs the start line and serves clients until a stop request, or until the
// listener cannot be opened or fails.
common::logger::tcp::RunEnd run(const std::string& port, std::int32_t saveType,
                                const common::logger::tcp::IntakeOptions& intake = {},
                                const common::logger::tcp::Monitoring& monitoring = {});

}  // namespace entry
