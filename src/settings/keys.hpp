#pragma once

// Every key of the settings file, declared once: its name, the setting it
// fills, whether it is one of the optional keys, what an empty value means,
// and what it is for. The loader reads the keys through this table, the
// check of the settings names them from it, and a test holds the README's
// settings table, the example settings files and the manual page to it.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "settings/config.hpp"

namespace logcollector::settings {

struct Key {
  // As the settings file and the environment spell it; the file's keys
  // match regardless of case.
  std::string_view name;
  // The text setting it fills; none for SAVE_TYPE, the one integer.
  std::string AppConfig::*field;
  // The optional keys: a settings file that names one is never replaced by
  // the defaults (see GetNamedOptionalKeys).
  bool optional;
  // What it does when empty, or not named: the default.
  std::string_view whenEmpty;
  // One line for the README's settings table.
  std::string_view description;
  // The README's section that tells more, if any.
  std::string_view section = {};
};

inline constexpr std::array<Key, 21> kKeys = {{
    {"SAVE_TYPE", nullptr, false, "see below the table",
     "1 files, 2 database, other values log only"},
    {"PORT", &AppConfig::Port, false, "see below the table",
     "TCP port to listen on (every local address), and the port of the syslog receiver"},
    {"IP_ADDRESS", &AppConfig::IpAddress, false, "", "host of the syslog receiver"},
    {"MODE", &AppConfig::Mode, false, "", "read and kept, not used"},
    {"LOCAL_SCRIPT_PATH", &AppConfig::LocalScriptPath, false, "", "read and kept, not used"},
    {"LOCAL_COMMON_SCRIPT_PATH", &AppConfig::LocalCommonScriptPath, false, "",
     "read and kept, not used"},
    {"TLS_CERT_FILE", &AppConfig::TlsCertFile, true, "clear text",
     "the listener's certificate chain (PEM); with `TLS_KEY_FILE`, it speaks TLS only",
     "TLS and allowed senders"},
    {"TLS_KEY_FILE", &AppConfig::TlsKeyFile, true, "clear text",
     "the private key of `TLS_CERT_FILE` (PEM)", "TLS and allowed senders"},
    {"TLS_CLIENT_CA_FILE", &AppConfig::TlsClientCaFile, true, "no client certificates",
     "the CA bundle that every client's certificate must chain to", "TLS and allowed senders"},
    {"ALLOWED_SENDERS", &AppConfig::AllowedSenders, true, "every sender",
     "the address prefixes of the senders that are served, comma-separated",
     "TLS and allowed senders"},
    {"REMOTE_TLS_CA_FILE", &AppConfig::RemoteTlsCaFile, true, "clear text",
     "the CA bundle that makes forwarding to the syslog receiver TLS, verified against it",
     "TLS and allowed senders"},
    {"PROXY_PROTOCOL_FROM", &AppConfig::ProxyProtocolFrom, true, "none",
     "the address prefixes of load balancers whose connections begin with a PROXY header",
     "More than one machine"},
    {"METRICS_ADDRESS", &AppConfig::MetricsAddress, true, "no endpoint",
     "host:port of the Prometheus metrics and health endpoint", "Watching it"},
    {"SPOOL_DIR", &AppConfig::SpoolDir, true, "no spool",
     "with save type 2, the directory where every chunk is kept until the database has it",
     "Nothing lost while the database is away"},
    {"SPOOL_MAX_BYTES", &AppConfig::SpoolMaxBytes, true, "1GiB",
     "the bound on the spool's size, a byte count or with KiB, MiB or GiB",
     "Nothing lost while the database is away"},
    {"MAX_CONNECTIONS", &AppConfig::MaxConnections, true, "no bound",
     "most data connections open at once", "One sender cannot crowd out the others"},
    {"MAX_CONNECTIONS_PER_SENDER", &AppConfig::MaxConnectionsPerSender, true, "no bound",
     "most data connections open at once from one sender",
     "One sender cannot crowd out the others"},
    {"SENDER_RATE_LIMIT", &AppConfig::SenderRateLimit, true, "no bound",
     "most bytes per second read from one sender, a byte count or with KiB, MiB or GiB",
     "One sender cannot crowd out the others"},
    {"FILE_COMPRESSION", &AppConfig::FileCompression, true, "no compression",
     "with save type 1, `zstd` compresses each minute's file once its minute has ended",
     "Keeping files for months"},
    {"FILE_RETENTION", &AppConfig::FileRetention, true, "kept for ever",
     "with save type 1, the age after which a minute's file is deleted (90m, 36h, 30d)",
     "Keeping files for months"},
    {"FILE_MAX_BYTES", &AppConfig::FileMaxBytes, true, "no bound",
     "with save type 1, the bound on the minute files together, the oldest deleted first",
     "Keeping files for months"},
}};

// The name of the key that fills the text setting.
constexpr std::string_view KeyName(std::string AppConfig::*field) {
  for (const Key& key : kKeys) {
    if (key.field == field) return key.name;
  }
  return {};
}

}  // namespace logcollector::settings
