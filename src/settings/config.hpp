#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.hpp"

namespace logcollector::settings {

// The port that the service listens on, and that forwarding aims at on this
// machine, when the settings do not name one or fail to load.
inline constexpr std::string_view kDefaultPort = "3000";

// The service's six settings, then the optional ones that secure its
// intake, the one that makes it watchable, those of the spool, the limits
// on senders and the keeping of the log directory. A setting that the settings file does not name
// stays empty (0 for SaveType); an empty optional setting is not in use.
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

  std::string SpoolDir;       // SPOOL_DIR
  std::string SpoolMaxBytes;  // SPOOL_MAX_BYTES

  std::string MaxConnections;           // MAX_CONNECTIONS
  std::string MaxConnectionsPerSender;  // MAX_CONNECTIONS_PER_SENDER
  std::string SenderRateLimit;          // SENDER_RATE_LIMIT

  std::string FileCompression;  // FILE_COMPRESSION
  std::string FileRetention;    // FILE_RETENTION
  std::string FileMaxBytes;     // FILE_MAX_BYTES

  bool operator==(const AppConfig&) const = default;
};

using LoadedConfig = Outcome<AppConfig>;

// A copy of the settings and the error of their load. The first call loads
// them; every later call returns the same values without reading again.
LoadedConfig GetAppConfig();

// The optional keys (TLS_CERT_FILE and the others after the six above) that
// the settings file names, in upper case, also when it failed to load: from
// its words when it could not be read as settings. Empty when there is no
// file or it cannot be read. A failed load falls back to the defaults only
// when this is empty: the defaults would silently drop what such a key asks
// for (TLS, the allow-list).
std::vector<std::string> GetNamedOptionalKeys();

// Reads "<name>.<ext>" (or the bare name) from the settings directory, with
// environment variables overriding the keys that the file names.
LoadedConfig loadConfig(const std::string& path, const std::string& name);

struct SettingsLoad {
  LoadedConfig loaded;
  std::vector<std::string> optionalKeys;  // as GetNamedOptionalKeys says them
};

// loadConfig, and the optional keys that the file names.
SettingsLoad LoadSettings(const std::string& path, const std::string& name);

}  // namespace logcollector::settings
