// The log-collecting service: receives log text over TCP, logs it and keeps
// it in per-minute files or the database.

#include <cstdlib>

#include "common/config/config.hpp"
#include "common/logger/logger.hpp"
#include "common/logger/setup.hpp"
#include "main/entry.hpp"
#include "platform/platform.hpp"

int main() {
  platform::EnsureStandardDescriptors();
  platform::HoldStopRequests();
  // Standard error may be a pipe whose reader is gone; logging must never end
  // the process.
  platform::IgnoreBrokenPipes();

  // Start-up, in this order, before any connection is accepted: the console
  // output, then the settings and the remote output. The result-code table is
  // complete before main begins.
  common::logger::RegisterConsole();
  // A setting that cannot be honoured stops the service before it listens:
  // never a silent fallback to clear text or to serving everyone.
  if (common::Failure refused = common::logger::initServer()) {
    common::logger::Error("invalid setting ", refused, "; the service does not start");
    return EXIT_FAILURE;
  }

  auto [settings, error] = common::config::GetAppConfig();
  entry::Choice choice = entry::Choose(settings, static_cast<bool>(error));
  auto [intake, refused] = entry::Intake(settings, static_cast<bool>(error));
  if (refused) {
    common::logger::Error("invalid setting ", refused, "; the service does not start");
    return EXIT_FAILURE;
  }
  if (choice.announceDefault) common::logger::Info("Debugger Start - default");
  // A listener that failed while serving ends the process with a failure
  // status, so that a service manager restarts it; every other end is 0.
  const auto end = entry::run(choice.port, choice.saveType, intake);
  return end == common::logger::tcp::RunEnd::ListenerFailed ? EXIT_FAILURE : 0;
}
