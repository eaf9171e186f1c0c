// The log-collecting service: receives log text over TCP, logs it and keeps
// it in per-minute files or the database. On Windows the same executable
// also runs as a service, and installs and removes itself as one.

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "forwarding/remote_output.hpp"
#include "forwarding/setup.hpp"
#include "logger/logger.hpp"
#include "logger/registry.hpp"
#include "main/commands.hpp"
#include "main/serve.hpp"
#include "platform/platform.hpp"
#include "platform/service.hpp"

namespace logcollector::entry {
namespace {

// What is still on its way to the syslog receiver goes out within the
// bound, whichever way the service ended.
void CloseOutputs(std::chrono::milliseconds bound = forwarding::kForwardingBound) {
  logger::CloseOutputs(std::chrono::steady_clock::now() + bound);
}

// A service's stop ends within 8 s: at most 5 s for the connections to
// store what they hold, and 3 s for a slow syslog receiver.
constexpr std::chrono::milliseconds kServiceFlushBound{3000};

int RunInConsole() {
  // Before any thread starts, so that every thread inherits it (Linux's
  // signals), and a request that comes during start-up waits for the
  // receiver.
  platform::HoldStopRequests();
  const int status = ConsoleExitStatus(Serve());
  CloseOutputs();
  return status;
}

// Stop requests come from the service manager alone: a service is also sent
// the console's logoff event, for every user who logs off, and the system's
// own handler for services passes it over.
platform::ServiceOutcome RunAsService(const std::string& directory) {
  // A service starts in the system's folder; its own is kept with its
  // registration.
  if (std::error_code error = platform::EnterDirectory(directory)) {
    logger::ServiceError("cannot enter the working directory \"", directory,
                         "\": ", error.message(), "; the service does not start");
    CloseOutputs(kServiceFlushBound);
    return {kNoWorkingDirectoryCode, "its working directory cannot be entered"};
  }
  platform::ServiceOutcome outcome = ServiceOutcomeOf(Serve());
  // Before the service manager hears of the end, which may end the process.
  CloseOutputs(kServiceFlushBound);
  return outcome;
}

void Say(std::string_view line) { logger::Info(line); }

int RunCommand(const Command& command) {
  using Kind = Command::Kind;
  switch (command.kind) {
    case Kind::Console:
      return RunInConsole();
    case Kind::RunService:
      if (std::error_code error = platform::RunService(RunAsService)) {
        logger::Error("run-service is for the service manager only (", error.message(),
                      "); to run in this console, give no arguments");
        return EXIT_FAILURE;
      }
      return EXIT_SUCCESS;
    case Kind::InstallService:
      if (std::error_code error = platform::InstallService(command.registration, Say)) {
        logger::Error("the service \"", command.registration.name, "\" is not installed");
        return EXIT_FAILURE;
      }
      Say("installed the service \"" + command.registration.name + "\"; start it with: net start " +
          command.registration.name);
      return EXIT_SUCCESS;
    case Kind::ConfigureService:
      if (std::error_code error = platform::ConfigureService(command.registration.name, Say)) {
        logger::Error("the service \"", command.registration.name, "\" is not configured");
        return EXIT_FAILURE;
      }
      return EXIT_SUCCESS;
    case Kind::UninstallService:
      if (std::error_code error = platform::UninstallService(command.registration.name, Say)) {
        logger::Error("the service \"", command.registration.name, "\" is not removed");
        return EXIT_FAILURE;
      }
      return EXIT_SUCCESS;
  }
  return EXIT_FAILURE;
}

}  // namespace
}  // namespace logcollector::entry

int main(int argc, char** argv) {
  platform::EnsureStandardDescriptors();
  // Standard error may be a pipe whose reader is gone; logging must never end
  // the process.
  platform::IgnoreBrokenPipes();
  // The console output first, before anything logs. The result-code table
  // is complete before main begins.
  logcollector::forwarding::RegisterConsole();
  // Elsewhere the program takes no arguments, and ignores any it is given.
  if constexpr (!platform::kHasServiceCommands) return logcollector::entry::RunInConsole();

  const std::vector<std::string> arguments = platform::CommandLineArguments(argc, argv);
  const auto [command, error] =
      logcollector::entry::ParseCommand(arguments, platform::WorkingDirectory());
  if (!error.empty()) {
    logcollector::logger::Error(error);
    platform::WriteStderr(std::vector<std::string_view>{logcollector::entry::kUsage, "\n"});
    return 2;
  }
  return logcollector::entry::RunCommand(command);
}
