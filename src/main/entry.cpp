#include "main/entry.hpp"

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

common::Outcome<common::logger::tcp::IntakeOptions> Intake(
    const common::config::AppConfig& settings, bool loadFailed) {
  using Result = common::Outcome<common::logger::tcp::IntakeOptions>;
  Result intake;
  if (loadFailed) return intake;
  if (!settings.AllowedSenders.empty()) {
    auto [prefixes, error] = common::util::ParseAddressPrefixes(settings.AllowedSenders);
    if (error) return Result::Failed(common::Failure("ALLOWED_SENDERS: " + error.Text()));
    intake.value.allowedSenders = std::move(prefixes);
  }
  if (!settings.ProxyProtocolFrom.empty()) {
    auto [prefixes, error] = common::util::ParseAddressPrefixes(settings.ProxyProtocolFrom);
    if (error) return Result::Failed(common::Failure("PROXY_PROTOCOL_FROM: " + error.Text()));
    intake.value.proxyFrom = std::move(prefixes);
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
