#pragma once

// The Windows executable's command line: nothing for the console program,
// or one of the service commands with its options.

#include <span>
#include <string>

#include "platform/service.hpp"

namespace logcollector::entry {

inline constexpr char kDefaultServiceName[] = "logcollector";

struct Command {
  enum class Kind {
    Console,           // no arguments: the console program
    RunService,        // run-service: what the service manager starts
    InstallService,    // install-service [--name N] [--directory D] [--account A]
    UninstallService,  // uninstall-service [--name N]
    ConfigureService,  // configure-service [--name N]: for an installer
  };
  Kind kind = Kind::Console;
  // For the install; the name also for the uninstall. The directory is the
  // working directory when no option names one.
  platform::ServiceRegistration registration;
};

struct ParsedCommand {
  Command command;
  std::string error;  // what is wrong with the arguments; empty when nothing
};

// The command the arguments (without the program's name) ask for. Each
// option is written "--option value" or "--option=value", at most once.
ParsedCommand ParseCommand(std::span<const std::string> arguments,
                           const std::string& workingDirectory);

// The commands and their options, for a command line that is wrong.
extern const char kUsage[];

}  // namespace logcollector::entry
