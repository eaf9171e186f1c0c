#include "main/entry.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "common/logger/logger.hpp"
#include "common/metrics/http_endpoint.hpp"

namespace entry {

Choice Choose(const common::config::AppConfig& settings, bool loadFailed) {
  const Choice defaults{"3000", 1, true};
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

common::Outcome<common::logger::tcp::IntakeOptions> Intake(
    const common::config::AppConfig& settings, bool loadFailed) {
  using Result = common::Outcome<common::logger::tcp::IntakeOptions>;
  Result intake;
  if (loadFailed) return intake;
  if (auto refused = ParsePrefixSetting("ALLOWED_SENDERS", settings.AllowedSenders,
                                        intake.value.allowedSenders)) {
    return Result::Failed(refused);
  }
  if (auto refused = ParsePrefixSetting("PROXY_PROTOCOL_FROM", settings.ProxyProtocolFrom,
                                        intake.value.proxyFrom)) {
    return Result::Failed(refused);
  }
  const bool certificate = !settings.TlsCertFile.empty();
  const bool key = !settings.TlsKeyFile.empty();
  if (certificate != key) {
    return Result::Failed(common::Failure(certificate
                                              ? "TLS_CERT_FILE is set without TLS_KEY_FILE"
                                              : "TLS_KEY_FILE is set without TLS_CERT_FILE"));
  }
  if (!certificate && !settings.TlsClientCaFile.empty()) {
    return Result::Failed(
        common::Failure("TLS_CLIENT_CA_FILE is set without TLS_CERT_FILE and TLS_KEY_FILE"));
  }
  if (certificate) {
    auto [context, error] = common::tls::ServerContext::Load(
        {settings.TlsCertFile, settings.TlsKeyFile, settings.TlsClientCaFile});
    if (error) return Result::Failed(error);
    intake.value.tls = std::move(context);
  }
  return intake;
}

common::Outcome<common::logger::tcp::Monitoring> Watching(const common::config::AppConfig& settings,
                                                          bool loadFailed) {
  using Result = common::Outcome<common::logger::tcp::Monitoring>;
  Result monitoring;
  if (loadFailed || settings.MetricsAddress.empty()) return monitoring;
  auto [address, error] = common::metrics::ParseListenAddress(settings.MetricsAddress);
  if (error) return Result::Failed(common::Failure("METRICS_ADDRESS: " + error.Text()));
  monitoring.value.metricsAddress = address;
  return monitoring;
}

common::logger::tcp::RunEnd run(const std::string& port, std::int32_t saveType,
                                const common::logger::tcp::IntakeOptions& intake,
                                const common::logger::tcp::Monitoring& monitoring) {
  common::logger::Infof("Debugger Start - port %s, type %d", port, saveType);
  return common::logger::tcp::Run(port, static_cast<common::logger::LogType>(saveType), intake,
                                  monitoring);
}

}  // namespace entry
