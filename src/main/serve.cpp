#include "main/serve.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <memory>

#include "forwarding/remote_output.hpp"
#include "forwarding/setup.hpp"
#include "logger/logger.hpp"
#include "main/entry.hpp"
#include "settings/config.hpp"
#include "storage/database/spooled_store.hpp"

namespace logcollector::entry {

Ending Serve() {
  auto [settings, error] = settings::GetAppConfig();
  // A file that cannot be loaded falls back to the defaults only when it
  // asks for nothing that the defaults would drop.
  if (error) {
    if (const auto named = settings::GetNamedOptionalKeys(); !named.empty()) {
      logger::ServiceError("invalid settings file: ", error, " (it names ",
                           fmt::format("{}", fmt::join(named, ", ")),
                           "); the service does not start");
      return Ending::SettingsRefused;
    }
  }
  // Every setting is checked before anything starts, forwarding included;
  // one that cannot be honoured stops the service before it listens: never
  // a silent fallback to clear text or to serving everyone.
  auto [plan, refused, warnings] = Validate(settings, static_cast<bool>(error));
  // Opened even when a setting is refused, so that one start names every
  // setting that cannot be honoured.
  for (Failure& failure : Open(plan)) refused.push_back(std::move(failure));
  // What the spool's opening found and mended is said even when the
  // service does not start: it is done on disk.
  auto sayWhatValidationFound = [&] {
    for (const std::string& warning : warnings) logger::Warn(warning);
    if (plan.openedSpool) plan.openedSpool->SayWhatOpeningFound();
  };
  if (!refused.empty()) {
    sayWhatValidationFound();
    for (const Failure& why : refused) {
      logger::ServiceError("invalid setting ", why, "; the service does not start");
    }
    return Ending::SettingsRefused;
  }
  // Counting is on only with a metrics endpoint.
  std::shared_ptr<forwarding::ForwardingCounters> forwarding;
  std::shared_ptr<intake::TlsReloadCounters> reloads;
  if (plan.metricsAddress) {
    forwarding = std::make_shared<forwarding::ForwardingCounters>();
    reloads = std::make_shared<intake::TlsReloadCounters>();
  }
  const intake::Monitoring monitoring{plan.metricsAddress, forwarding, reloads};
  auto remote = forwarding::initServer(plan.remoteTls, forwarding);
  if (plan.choice.announceDefault) logger::Info("Debugger Start - default");
  // Once forwarding has started: these lines reach the syslog receiver too.
  sayWhatValidationFound();
  // Settings that failed to load name no files (the defaults are in use).
  const auto reload = TlsReload(error ? settings::AppConfig{} : settings, plan.intake.tls,
                                std::move(remote), std::move(reloads));
  return run(plan.choice.port, plan.choice.saveType, plan.intake, monitoring, reload);
}

int ConsoleExitStatus(Ending ending) {
  // A listener that failed while serving ends the process with a failure
  // status, so that a service manager restarts it, and so does a setting
  // that cannot be honoured.
  return ending == Ending::Stopped || ending == Ending::BindFailed ? 0 : EXIT_FAILURE;
}

platform::ServiceOutcome ServiceOutcomeOf(Ending ending) {
  switch (ending) {
    case Ending::Stopped:
      return {0, "on request"};
    case Ending::SettingsRefused:
      return {kSettingsRefusedCode, "a setting cannot be honoured"};
    case Ending::BindFailed:
      return {kBindFailedCode, "its port cannot be bound"};
    case Ending::MetricsRefused:
      return {kMetricsRefusedCode, "its metrics endpoint cannot listen"};
    case Ending::ListenerFailed:
      return {kListenerFailedCode, "its listener failed"};
  }
  return {kListenerFailedCode, "its listener failed"};
}

}  // namespace logcollector::entry
