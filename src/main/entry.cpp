/*
 * Turns loaded settings into a running service in steps: Validate builds a Plan and gathers
 * failures and warnings, Open creates the spool store or the keeper that the plan asks for and a
 * sink over it, and run hands port, save type and intake options to the receiver. The helpers
 * return failures as values, an empty one meaning success, and can leave the plan partly filled,
 * so the refused list has to be looked at before the plan is used. TlsReload makes the action that
 * later replaces the TLS contexts while the service runs.
 */
#include "main/entry.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "logger/log_type.hpp"
#include "logger/logger.hpp"
#include "metrics/http_endpoint.hpp"
#include "settings/config.hpp"
#include "settings/keys.hpp"
#include "storage/chunk_sink.hpp"
#include "storage/database/spooled_store.hpp"
#include "storage/files/keeper.hpp"
#include "storage/files/minute_file.hpp"
#include "tls/client_context.hpp"
#include "tls/pem.hpp"
#include "util/byte_size.hpp"

namespace logcollector::entry {

// The defaults apply whole or not at all: save type 2 without a port keeps the empty port, and
// port 4000 without a save type gives save type 0, for which neither a spool nor a keeper is
// planned. A negative save type counts as none.
Choice Choose(const settings::AppConfig& settings, bool loadFailed) {
  const Choice defaults{std::string(settings::kDefaultPort), logger::LogTypeFile, true};
  if (loadFailed) return defaults;
  if (settings.SaveType > 0) return {settings.Port, settings.SaveType, false};
  if (!settings.Port.empty()) return {settings.Port, 0, false};
  return defaults;
}

namespace {

using settings::AppConfig;
using Field = std::string AppConfig::*;

// The key of a text setting, as its failures name it.
std::string NameOf(Field field) { return std::string(settings::KeyName(field)); }

// One optional setting that is parsed (a number, a size, a duration, a list
// of address prefixes, an address): left as it is when the setting is
// empty; a failure that names the key when the text cannot be parsed.
template <class Value, class Parsed>
Failure ParseSetting(const AppConfig& settings, Field field, Value& value,
                     Outcome<Parsed> (*parse)(std::string_view)) {
  // The same member pointer reads the text and finds the key's name, so a failure names the
  // setting that was read. When parsing fails, value is not touched and keeps its default.
  const std::string& text = settings.*field;
  if (text.empty()) return {};
  auto [parsed, error] = parse(text);
  if (error) return Failure(NameOf(field) + ": " + error.Text());
  value = static_cast<Value>(std::move(parsed));
  return {};
}

// The listener's TLS, when its files are set: both of the pair, and a client
// CA only with them. Each file that cannot be used is a failure of its own,
// so that one start names all of them.
std::vector<Failure> LoadListenerTls(const settings::AppConfig& settings,
                                     std::shared_ptr<tls::CurrentServerContext>& current) {
  const bool certificate = !settings.TlsCertFile.empty();
  const bool key = !settings.TlsKeyFile.empty();
  if (certificate != key) {
    return {Failure(certificate ? "TLS_CERT_FILE is set without TLS_KEY_FILE"
                                : "TLS_KEY_FILE is set without TLS_CERT_FILE")};
  }
  // Certificate and key are both set or both empty from here on, so testing the certificate alone
  // tells whether TLS is asked for.
  if (!certificate && !settings.TlsClientCaFile.empty()) {
    return {Failure("TLS_CLIENT_CA_FILE is set without TLS_CERT_FILE and TLS_KEY_FILE")};
  }
  if (!certificate) return {};
  std::vector<Failure> refused;
  // This pass reads each file by itself and keeps only the error. Load below returns a single
  // error, so without the pass a bad certificate and a bad key would not be named together.
  for (const Field file :
       {&AppConfig::TlsCertFile, &AppConfig::TlsKeyFile, &AppConfig::TlsClientCaFile}) {
    const std::string& path = settings.*file;
    if (path.empty()) continue;  // the client CA, which is optional
    Failure failed = file == &AppConfig::TlsKeyFile
                         ? tls::ReadPrivateKey(NameOf(file), path).error
                         : tls::ReadCertificates(NameOf(file), path).error;
    if (failed) refused.push_back(std::move(failed));
  }
  if (!refused.empty()) return refused;
  tls::ServerFiles files{settings.TlsCertFile, settings.TlsKeyFile, settings.TlsClientCaFile};
  auto [context, error] = tls::ServerContext::Load(files);
  if (error) return {error};
  // Reached only when every check has passed; on a failure current is left as it was. The paths
  // are stored with the context because a reload loads from them again.
  current = std::make_shared<tls::CurrentServerContext>(std::move(files), std::move(context));
  return {};
}

// Serves both the start and each reload. An empty path succeeds and leaves the context as it was,
// so a caller that passes a null pointer can tell by it whether anything was loaded.
Failure LoadRemoteTls(const std::string& caFile, std::shared_ptr<asio::ssl::context>& context) {
  if (caFile.empty()) return {};
  auto [loaded, error] = tls::LoadClientContext(NameOf(&AppConfig::RemoteTlsCaFile), caFile);
  if (error) return error;
  context = std::move(loaded);
  return {};
}

// The spool's settings, when SPOOL_DIR asks for one with the database as
// the store. A bad SPOOL_MAX_BYTES does not keep SPOOL_DIR from being
// opened, and so checked, too.
std::vector<Failure> PlanSpool(const settings::AppConfig& settings, std::int32_t saveType,
                               std::optional<storage::database::SpoolSettings>& spool,
                               std::vector<std::string>& warnings) {
  std::vector<Failure> refused;
  storage::database::SpoolSettings spoolSettings{settings.SpoolDir};
  // Parsed before the directory is looked at, so a malformed size is refused even when no spool is
  // asked for.
  if (Failure failed = ParseSetting(settings, &AppConfig::SpoolMaxBytes, spoolSettings.maxBytes,
                                    util::ParseByteSize)) {
    refused.push_back(std::move(failed));
  }
  if (settings.SpoolDir.empty()) return refused;
  if (saveType != logger::LogTypeDatabase) {
    warnings.push_back(NameOf(&AppConfig::SpoolDir) +
                       " is set, but the save type is not 2: the spool is not used");
    return refused;
  }
  spool = std::move(spoolSettings);
  return refused;
}

// The keeping of the log directory, when a key asks for it with files as
// the store. Every key that cannot be honoured is a failure of its own.
std::vector<Failure> PlanKeeping(const settings::AppConfig& settings, std::int32_t saveType,
                                 std::optional<storage::files::KeepingSettings>& plan,
                                 std::vector<std::string>& warnings) {
  const Field keys[] = {&AppConfig::FileCompression, &AppConfig::FileRetention,
                        &AppConfig::FileMaxBytes};
  // With another store the values are not parsed at all: a malformed retention then gives a
  // warning, not a failure.
  if (saveType != logger::LogTypeFile) {
    for (const Field key : keys) {
      if ((settings.*key).empty()) continue;
      warnings.push_back(NameOf(key) + " is set, but the save type is not 1: it is not used");
    }
    return {};
  }
  std::vector<Failure> refused;
  storage::files::KeepingSettings keeping;
  if (!settings.FileCompression.empty()) {
    if (settings.FileCompression == "zstd") {
      keeping.compress = true;
    } else {
      refused.push_back(Failure(NameOf(&AppConfig::FileCompression) + ": \"" +
                                settings.FileCompression +
                                "\" is not a compression that this build has (zstd)"));
    }
  }
  // Both settings are parsed while the list is built, before the loop begins, so one bad value
  // does not hide the other. The loop takes copies because the elements of a braced list are const
  // and cannot be moved from.
  for (Failure check : {
           ParseSetting(settings, &AppConfig::FileRetention, keeping.retention,
                        util::ParseDuration),
           ParseSetting(settings, &AppConfig::FileMaxBytes, keeping.maxBytes, util::ParseByteSize),
       }) {
    if (check) refused.push_back(std::move(check));
  }
  if (keeping.retention) keeping.retentionText = settings.FileRetention;
  // When no key asks for anything, plan stays empty and Open makes no keeper.
  if (keeping.Any()) plan = std::move(keeping);
  return refused;
}

}  // namespace

Validated Validate(const settings::AppConfig& settings, bool loadFailed) {
  Validated validated;
  Plan& plan = validated.plan;
  // Comes first because the spool and the keeping are planned by the save type chosen here.
  plan.choice = Choose(settings, loadFailed);
  // Settings that failed to load are not checked: the plan then holds the default choice and
  // nothing is refused.
  if (loadFailed) return validated;
  // Drops the empty failures, which stand for success, and appends the others. A braced list is
  // evaluated from left to right, so the order of the calls below is the order in which failures
  // are reported.
  auto refuse = [&](std::vector<Failure> failures) {
    for (Failure& failure : failures) {
      if (failure) validated.refused.push_back(std::move(failure));
    }
  };
  refuse(LoadListenerTls(settings, plan.intake.tls));
  refuse({
      ParseSetting(settings, &AppConfig::AllowedSenders, plan.intake.allowedSenders,
                   util::ParseAddressPrefixes),
      LoadRemoteTls(settings.RemoteTlsCaFile, plan.remoteTls),
      ParseSetting(settings, &AppConfig::ProxyProtocolFrom, plan.intake.proxyFrom,
                   util::ParseAddressPrefixes),
      ParseSetting(settings, &AppConfig::MetricsAddress, plan.metricsAddress,
                   metrics::ParseListenAddress),
  });
  refuse(PlanSpool(settings, plan.choice.saveType, plan.spool, validated.warnings));
  refuse({
      ParseSetting(settings, &AppConfig::MaxConnections, plan.intake.limits.maxConnections,
                   util::ParseCount),
      ParseSetting(settings, &AppConfig::MaxConnectionsPerSender,
                   plan.intake.limits.maxConnectionsPerSender, util::ParseCount),
      ParseSetting(settings, &AppConfig::SenderRateLimit, plan.intake.limits.bytesPerSecond,
                   util::ParseByteSize),
  });
  refuse(PlanKeeping(settings, plan.choice.saveType, plan.keeping, validated.warnings));
  return validated;
}

std::vector<Failure> Open(Plan& plan) {
  std::vector<Failure> refused;
  if (plan.spool) {
    auto [opened, error] = storage::database::SpooledStore::Open(*plan.spool);
    if (error) {
      refused.push_back(std::move(error));
    } else {
      plan.openedSpool = std::move(opened);
    }
  }
  std::shared_ptr<storage::files::Keeper> keeper;
  if (plan.keeping) {
    keeper =
        std::make_shared<storage::files::Keeper>(storage::files::LogDirectory(), *plan.keeping);
  }
  // The spool is planned for the database and the keeper for files, so a plan from Validate has at
  // most one of them. With neither, the intake's sink is left as it was. The same holds after a
  // spool failed to open, which the caller learns from the returned failure.
  if (plan.openedSpool || keeper) {
    plan.intake.sink = storage::MakeChunkSink(static_cast<logger::LogType>(plan.choice.saveType),
                                              plan.openedSpool, std::move(keeper));
  }
  return refused;
}

intake::ReloadAction TlsReload(const settings::AppConfig& settings,
                               std::shared_ptr<tls::CurrentServerContext> listener,
                               std::shared_ptr<forwarding::RemoteOutput> forwarding,
                               std::shared_ptr<intake::TlsReloadCounters> counters) {
  // The action owns what it uses: the path is copied and the pointers are shared, so it can run
  // after settings is gone. The paths are fixed here, while the files are read anew at each run.
  return [remoteCaFile = settings.RemoteTlsCaFile, listener = std::move(listener),
          forwarding = std::move(forwarding), counters = std::move(counters)] {
    // Nothing is attempted in this case, so neither counter moves.
    if (!listener && remoteCaFile.empty()) {
      logger::Info("reload: no TLS files are set");
      return;
    }
    // Every file loads before any is used: a reload takes effect whole or
    // not at all.
    auto failed = [&](const Failure& why) {
      logger::Error("reload of the TLS files failed: ", why,
                    "; the files loaded before stay in use");
      if (counters) counters->failures.Add();
    };
    std::shared_ptr<tls::ServerContext> server;
    if (listener) {
      auto [loaded, error] = tls::ServerContext::Load(listener->files());
      if (error) return failed(error);
      server = std::move(loaded);
    }
    std::shared_ptr<asio::ssl::context> remote;
    // A CA file that does not load fails the reload even when there is no forwarding output to use
    // it, and the listener's new context is then dropped.
    if (Failure error = LoadRemoteTls(remoteCaFile, remote)) return failed(error);
    if (listener) listener->Use(std::move(server));
    // The remote context is null when no CA file is set; the forwarding output then keeps what it
    // has.
    if (forwarding && remote) forwarding->UseTls(std::move(remote));
    logger::Info("TLS files reloaded");
    if (counters) counters->successes.Add();
  };
}

// Returns only when intake::Run does, and passes its Ending on unchanged. The save type is cast as
// it comes, including the 0 that Choose gives when only a port is set.
Ending run(const std::string& port, std::int32_t saveType, const intake::IntakeOptions& intake,
           const intake::Monitoring& monitoring, const intake::ReloadAction& reload) {
  logger::Infof("Debugger Start - port %s, type %d", port, saveType);
  return intake::Run(port, static_cast<logger::LogType>(saveType), intake, monitoring, reload);
}

}  // namespace logcollector::entry
