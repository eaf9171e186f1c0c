#pragma once

#include <cstdint>
#include <string>

#include "common/outcome.hpp"

namespace common::config {

// The service's six settings, then the optional ones that secure its
// intake and the one that makes it watchable. A setting that the settings file does not name stays
// empty (0 for SaveType); an empty optional setting is not in use.
struct AppConfig {
  std::string Mode;                   // MODE
  std::string LocalScriptPath;        // LOCAL_SCRIPT_PATH
  std::string LocalCommonScriptPath;  // LOCAL_COMMON_SCRIPT_PATH
  std::int32_t SaveType = 0;          // SAVE_TYPE
  std::string IpAddress;              // IP_ADDRESS
  std::string Port;                   // PORT

  std::string TlsCertFile;        // TLS_CERT_FILE
  std::string TlsKeyFile;         // TLS_KEY_FILE
  std::string TlsClientCaFile;    // TLS_CLIENT_CA_FILE
  std::string AllowedSenders;     // ALLOWED_SENDERS
  std::string RemoteTlsCaFile;    // REMOTE_TLS_CA_FILE
  std::string ProxyProtocolFrom;  // PROXY_PROTOCOL_FROM

  std::string MetricsAddress;  // METRICS_ADDRESS

  bool operator==(const AppConfig&) const = default;
};

using LoadedConfig = Outcome<AppConfig>;

// A copy of the settings and the error of their load. The first call loads
// them; every later call returns the same values without reading again.
LoadedConfig GetAppConfig();

// Reads "<name>.<ext>" (or the bare name) from the settings directory, with
// environment variables overriding the keys that the file names.
LoadedConfig loadConfig(const std::string& path, const std::string& name);

}  // namespace common::config
