// The log-collecting service: receives log text over TCP, logs it and keeps
// it in per-minute files or the database.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "common/config/config.hpp"
#include "common/logger/logger.hpp"
#include "common/logger/registry.hpp"
#include "common/logger/remote_output.hpp"
#include "common/logger/setup.hpp"
#include "main/entry.hpp"
#include "platform/platform.hpp"

namespace {

int Serve() {
  platform::EnsureStandardDescriptors();
  platform::HoldStopRequests();
  // Standard error may be a pipe whose reader is gone; logging must never end
  // the process.
  platform::IgnoreBrokenPipes();

  // Start-up, in this order, before any connection is accepted: the console
  // output, the settings, then the remote output. The result-code table is
  // complete before main begins.
  common::logger::RegisterConsole();
  auto [settings, error] = common::config::GetAppConfig();
  // A file that cannot be loaded falls back to the defaults only when it
  // asks for nothing that the defaults would drop.
  if (error) {
    if (const auto named = common::config::GetNamedOptionalKeys(); !named.empty()) {
      common::logger::Error("invalid settings file: ", error, " (it names ",
                            fmt::format("{}", fmt::join(named, ", ")),
                            "); the service does not start");
      return EXIT_FAILURE;
    }
  }
  // Every setting is checked before anything starts, forwarding included;
  // one that cannot be honoured stops the service before it listens: never
  // a silent fallback to clear text or to serving everyone.
  auto [plan, refused, warnings] = entry::Validate(settings, static_cast<bool>(error));
  for (const std::string& warning : warnings) common::logger::Warn(warning);
  for (const common::Failure& why : refused) {
    common::logger::Error("invalid setting ", why, "; the service does not start");
  }
  if (!refused.empty()) return EXIT_FAILURE;
  common::logger::tcp::Monitoring monitoring{plan.metricsAddress, nullptr, nullptr};
  std::shared_ptr<common::logger::ForwardingCounters> forwarding;
  std::shared_ptr<common::logger::tcp::TlsReloadCounters> reloads;
  if (monitoring.metricsAddress) {
    forwarding = std::make_shared<common::logger::ForwardingCounters>();
    monitoring.forwarding = forwarding;
    reloads = std::make_shared<common::logger::tcp::TlsReloadCounters>();
    monitoring.tlsReloads = reloads;
  }
  auto remote = common::logger::initServer(plan.remoteTls, forwarding);
  if (plan.choice.announceDefault) common::logger::Info("Debugger Start - default");
  // Settings that failed to load name no files (the defaults are in use).
  const auto reload = entry::TlsReload(error ? common::config::AppConfig{} : settings,
                                       plan.intake.tls, std::move(remote), std::move(reloads));
  // A listener that failed while serving ends the process with a failure
  // status, so that a service manager restarts it, and so does a metrics
  // endpoint that could not listen; every other end is 0.
  const auto end =
      entry::run(plan.choice.port, plan.choice.saveType, plan.intake, monitoring, reload);
  return end == common::logger::tcp::RunEnd::Stopped ? 0 : EXIT_FAILURE;
}

}  // namespace

int main() {
  const int status = Serve();
  // What is still on its way to the syslog receiver goes out within the
  // forwarding bound, whichever way the service ended.
  common::logger::CloseOutputs(std::chrono::steady_clock::now() + common::logger::kForwardingBound);
  return status;
}
