#include "main/entry.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "common/config/config.hpp"
#include "common/database/mongodb/spooled_store.hpp"
#include "common/files/keeper.hpp"
#include "common/files/minute_file.hpp"
#include "common/logger/log_type.hpp"
#include "common/logger/logger.hpp"
#include "common/metrics/http_endpoint.hpp"
#include "common/tls/client_context.hpp"
#include "common/tls/pem.hpp"
#include "common/util/byte_size.hpp"

namespace entry {

Choice Choose(const common::config::AppConfig& settings, bool loadFailed) {
  const Choice defaults{std::string(common::config::kDefaultPort), common::logger::LogTypeFile,
                        true};
  if (loadFailed) return defaults;
  if (settings.SaveType > 0) return {settings.Port, settings.SaveType, false};
  if (!settings.Port.empty()) return {settings.Port, 0, false};
  return defaults;
}

namespace {

// An optional list of address prefixes: none when the setting is empty; a
// failure that names the key when it is not a list of prefixes.
common::Failure ParsePrefixSetting(std::string_view key, const std::string& text,
                                   std::optional<common::util::AddressPrefixes>& prefixes) {
  if (text.empty()) return {};
  auto [parsed, error] = common::util::ParseAddressPrefixes(text);
  if (error) return common::Failure(std::string(key) + ": " + error.Text());
  prefixes = std::move(parsed);
  return {};
}

}  // namespace

namespace {

// The listener's TLS, when its files are set: both of the pair, and a client
// CA only with them. Each file that cannot be used is a failure of its own,
// so that one start names all of them.
std::vector<common::Failure> LoadListenerTls(
    const common::config::AppConfig& settings,
    std::shared_ptr<common::tls::CurrentServerContext>& current) {
  const bool certificate = !settings.TlsCertFile.empty();
  const bool key = !settings.TlsKeyFile.empty();
  if (certificate != key) {
    return {common::Failure(certificate ? "TLS_CERT_FILE is set without TLS_KEY_FILE"
                                        : "TLS_KEY_FILE is set without TLS_CERT_FILE")};
  }
  if (!certificate && !settings.TlsClientCaFile.empty()) {
    return {common::Failure("TLS_CLIENT_CA_FILE is set without TLS_CERT_FILE and TLS_KEY_FILE")};
  }
  if (!certificate) return {};
  std::vector<common::Failure> refused;
  if (auto [chain, error] = common::tls::ReadCertificates("TLS_CERT_FILE", settings.TlsCertFile);
      error) {
    refused.push_back(error);
  }
  if (auto [read, error] = common::tls::ReadPrivateKey("TLS_KEY_FILE", settings.TlsKeyFile);
      error) {
    refused.push_back(error);
  }
  if (!settings.TlsClientCaFile.empty()) {
    if (auto [authorities, error] =
            common::tls::ReadCertificates("TLS_CLIENT_CA_FILE", settings.TlsClientCaFile);
        error) {
      refused.push_back(error);
    }
  }
  if (!refused.empty()) return refused;
  common::tls::ServerFiles files{settings.TlsCertFile, settings.TlsKeyFile,
                                 settings.TlsClientCaFile};
  auto [context, error] = common::tls::ServerContext::Load(files);
  if (error) return {error};
  current =
      std::make_shared<common::tls::CurrentServerContext>(std::move(files), std::move(context));
  return {};
}

common::Failure ParseMetricsAddress(const std::string& text,
                                    std::optional<asio::ip::tcp::endpoint>& address) {
  if (text.empty()) return {};
  auto [parsed, error] = common::metrics::ParseListenAddress(text);
  if (error) return common::Failure("METRICS_ADDRESS: " + error.Text());
  address = parsed;
  return {};
}

common::Failure LoadRemoteTls(const std::string& caFile,
                              std::shared_ptr<asio::ssl::context>& context) {
  if (caFile.empty()) return {};
  auto [loaded, error] = common::tls::LoadClientContext("REMOTE_TLS_CA_FILE", caFile);
  if (error) return error;
  context = std::move(loaded);
  return {};
}

// The spool, when SPOOL_DIR asks for one with the database as the store.
// A bad SPOOL_MAX_BYTES does not keep SPOOL_DIR from being checked too.
std::vector<common::Failure> OpenSpool(
    const common::config::AppConfig& settings, std::int32_t saveType,
    std::shared_ptr<common::database::mongodb::SpooledStore>& spool,
    std::vector<std::string>& warnings) {
  std::vector<common::Failure> refused;
  common::database::mongodb::SpoolSettings spoolSettings{settings.SpoolDir};
  if (!settings.SpoolMaxBytes.empty()) {
    auto [bytes, error] = common::util::ParseByteSize(settings.SpoolMaxBytes);
    if (error) refused.push_back(common::Failure("SPOOL_MAX_BYTES: " + error.Text()));
    spoolSettings.maxBytes = bytes;
  }
  if (settings.SpoolDir.empty()) return refused;
  if (saveType != common::logger::LogTypeDatabase) {
    warnings.push_back("SPOOL_DIR is set, but the save type is not 2: the spool is not used");
    return refused;
  }
  auto [opened, error] = common::database::mongodb::SpooledStore::Open(spoolSettings);
  if (error) {
    refused.push_back(error);
  } else if (refused.empty()) {
    spool = std::move(opened);
  }
  return refused;
}

// One optional setting of a number (a limit on senders, a duration, a
// size): left as it is when the setting is empty; a failure that names the
// key when the text is not such a number.
template <class Value, class Parsed>
common::Failure ParseSetting(std::string_view key, const std::string& text, Value& value,
                             common::Outcome<Parsed> (*parse)(std::string_view)) {
  if (text.empty()) return {};
  auto [parsed, error] = parse(text);
  if (error) return common::Failure(std::string(key) + ": " + error.Text());
  value = static_cast<Value>(parsed);
  return {};
}

// The keeping of the log directory, when a key asks for it with files as
// the store. Every key that cannot be honoured is a failure of its own.
std::vector<common::Failure> PlanKeeping(const common::config::AppConfig& settings,
                                         std::int32_t saveType,
                                         std::shared_ptr<common::files::Keeper>& keeper,
                                         std::vector<std::string>& warnings) {
  struct Key {
    std::string_view name;
    const std::string& value;
  };
  const Key keys[] = {{"FILE_COMPRESSION", settings.FileCompression},
                      {"FILE_RETENTION", settings.FileRetention},
                      {"FILE_MAX_BYTES", settings.FileMaxBytes}};
  if (saveType != common::logger::LogTypeFile) {
    for (const Key& key : keys) {
      if (key.value.empty()) continue;
      warnings.push_back(std::string(key.name) +
                         " is set, but the save type is not 1: it is not used");
    }
    return {};
  }
  std::vector<common::Failure> refused;
  common::files::KeepingSettings keeping;
  if (!settings.FileCompression.empty()) {
    if (settings.FileCompression == "zstd") {
      keeping.compress = true;
    } else {
      refused.push_back(common::Failure("FILE_COMPRESSION: \"" + settings.FileCompression +
                                        "\" is not a compression that this build has (zstd)"));
    }
  }
  const common::Failure sizes[] = {
      ParseSetting("FILE_RETENTION", settings.FileRetention, keeping.retention,
                   common::util::ParseDuration),
      ParseSetting("FILE_MAX_BYTES", settings.FileMaxBytes, keeping.maxBytes,
                   common::util::ParseByteSize),
  };
  for (const common::Failure& check : sizes) {
    if (check) refused.push_back(check);
  }
  if (keeping.retention) keeping.retentionText = settings.FileRetention;
  if (refused.empty() && keeping.Any()) {
    keeper =
        std::make_shared<common::files::Keeper>(common::files::LogDirectory(), std::move(keeping));
  }
  return refused;
}

}  // namespace

Validated Validate(const common::config::AppConfig& settings, bool loadFailed) {
  Validated validated;
  Plan& plan = validated.plan;
  plan.choice = Choose(settings, loadFailed);
  if (loadFailed) return validated;
  auto refuse = [&](std::vector<common::Failure> failures) {
    for (common::Failure& failure : failures) validated.refused.push_back(std::move(failure));
  };
  refuse(LoadListenerTls(settings, plan.intake.tls));
  const common::Failure checks[] = {
      ParsePrefixSetting("ALLOWED_SENDERS", settings.AllowedSenders, plan.intake.allowedSenders),
      LoadRemoteTls(settings.RemoteTlsCaFile, plan.remoteTls),
      ParsePrefixSetting("PROXY_PROTOCOL_FROM", settings.ProxyProtocolFrom, plan.intake.proxyFrom),
      ParseMetricsAddress(settings.MetricsAddress, plan.metricsAddress),
  };
  for (const common::Failure& check : checks) {
    if (check) validated.refused.push_back(check);
  }
  refuse(OpenSpool(settings, plan.choice.saveType, plan.intake.spool, validated.warnings));
  const common::Failure limits[] = {
      ParseSetting("MAX_CONNECTIONS", settings.MaxConnections, plan.intake.limits.maxConnections,
                   common::util::ParseCount),
      ParseSetting("MAX_CONNECTIONS_PER_SENDER", settings.MaxConnectionsPerSender,
                   plan.intake.limits.maxConnectionsPerSender, common::util::ParseCount),
      ParseSetting("SENDER_RATE_LIMIT", settings.SenderRateLimit, plan.intake.limits.bytesPerSecond,
                   common::util::ParseByteSize),
  };
  for (const common::Failure& check : limits) {
    if (check) validated.refused.push_back(check);
  }
  refuse(PlanKeeping(settings, plan.choice.saveType, plan.intake.keeper, validated.warnings));
  return validated;
}

common::logger::tcp::ReloadAction TlsReload(
    const common::config::AppConfig& settings,
    std::shared_ptr<common::tls::CurrentServerContext> listener,
    std::shared_ptr<common::logger::RemoteOutput> forwarding,
    std::shared_ptr<common::logger::tcp::TlsReloadCounters> counters) {
  return [remoteCaFile = settings.RemoteTlsCaFile, listener = std::move(listener),
          forwarding = std::move(forwarding), counters = std::move(counters)] {
    if (!listener && remoteCaFile.empty()) {
      common::logger::Info("reload: no TLS files are set");
      return;
    }
    // Every file loads before any is used: a reload takes effect whole or
    // not at all.
    auto failed = [&](const common::Failure& why) {
      common::logger::Error("reload of the TLS files failed: ", why,
                            "; the files loaded before stay in use");
      if (counters) counters->failures.Add();
    };
    std::shared_ptr<common::tls::ServerContext> server;
    if (listener) {
      auto [loaded, error] = common::tls::ServerContext::Load(listener->files());
      if (error) return failed(error);
      server = std::move(loaded);
    }
    std::shared_ptr<asio::ssl::context> remote;
    if (!remoteCaFile.empty()) {
      auto [loaded, error] = common::tls::LoadClientContext("REMOTE_TLS_CA_FILE", remoteCaFile);
      if (error) return failed(error);
      remote = std::move(loaded);
    }
    if (listener) listener->Use(std::move(server));
    if (forwarding && remote) forwarding->UseTls(std::move(remote));
    common::logger::Info("TLS files reloaded");
    if (counters) counters->successes.Add();
  };
}

common::Ending run(const std::string& port, std::int32_t saveType,
                   const common::logger::tcp::IntakeOptions& intake,
                   const common::logger::tcp::Monitoring& monitoring,
                   const common::logger::tcp::ReloadAction& reload) {
  common::logger::Infof("Debugger Start - port %s, type %d", port, saveType);
  return common::logger::tcp::Run(port, static_cast<common::logger::LogType>(saveType), intake,
                                  monitoring, reload);
}

}  // namespace entry
