/*
 * Turns the command line into a Command or an error text. ParseCommand picks the kind from the
 * first argument, builds the table of options that this kind accepts, and lets each option write
 * into the registration through a pointer. Defaults are filled in and the name is checked after
 * the last option. A caller has to test the error first, because a refused command line comes back
 * with a default Command, whose kind is Console.
 */
#include "main/commands.hpp"

#include <string_view>
#include <vector>

namespace logcollector::entry {

const char kUsage[] =
    "usage: logcollector.exe                    runs in this console\n"
    "       logcollector.exe install-service [--name NAME] [--directory DIR] [--account ACCOUNT]\n"
    "       logcollector.exe uninstall-service [--name NAME]\n"
    "       logcollector.exe configure-service [--name NAME]  (run by the installer)\n"
    "       logcollector.exe run-service        (started by the service manager)";

namespace {

// The service manager refuses these in a name; it takes 256 characters.
bool IsServiceName(std::string_view name) {
  return !name.empty() && name.size() <= 256 && name.find_first_of("/\\") == std::string::npos;
}

struct Option {
  std::string_view flag;
  std::string* value;
  bool seen = false;
};

ParsedCommand Refuse(std::string error) { return {{}, std::move(error)}; }

}  // namespace

ParsedCommand ParseCommand(std::span<const std::string> arguments,
                           const std::string& workingDirectory) {
  ParsedCommand parsed;
  Command& command = parsed.command;
  // The registration stays empty here; the default name is filled in for the service commands
  // only.
  if (arguments.empty()) return parsed;
  const std::string& verb = arguments.front();
  if (verb == "run-service") {
    command.kind = Command::Kind::RunService;
  } else if (verb == "install-service") {
    command.kind = Command::Kind::InstallService;
  } else if (verb == "uninstall-service") {
    command.kind = Command::Kind::UninstallService;
  } else if (verb == "configure-service") {
    command.kind = Command::Kind::ConfigureService;
  } else {
    return Refuse("unknown command \"" + verb + "\"");
  }

  platform::ServiceRegistration& registration = command.registration;
  // For run-service the table stays empty, so any argument after it is refused.
  std::vector<Option> options;
  if (command.kind != Command::Kind::RunService) options.push_back({"--name", &registration.name});
  if (command.kind == Command::Kind::InstallService) {
    options.push_back({"--directory", &registration.directory});
    options.push_back({"--account", &registration.account});
  }
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    // Only the first equals sign splits: "--name=a=b" gives the name "a=b". Without one, the flag
    // is the whole argument.
    const auto equals = argument.find('=');
    const std::string_view flag = argument.substr(0, equals);
    Option* option = nullptr;
    for (Option& candidate : options) {
      if (candidate.flag == flag) option = &candidate;
    }
    if (option == nullptr) return Refuse(verb + " has no option \"" + std::string(flag) + "\"");
    if (option->seen) return Refuse(std::string(flag) + " is given twice");
    option->seen = true;
    // The separate form takes the next argument whatever it looks like and steps over it: after
    // "install-service --name x", x is read at index 2 and the loop goes on at 3.
    if (equals != std::string_view::npos) {
      *option->value = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      *option->value = arguments[++i];
    } else {
      return Refuse(std::string(flag) + " needs a value");
    }
    // Catches "--name=" as well as an empty argument, so an empty field after the loop means that
    // its option was not given.
    if (option->value->empty()) return Refuse(std::string(flag) + " needs a value");
  }
  if (registration.name.empty()) registration.name = kDefaultServiceName;
  if (!IsServiceName(registration.name)) {
    return Refuse("\"" + registration.name +
                  "\" is not a service name (1 to 256 characters, no slash or backslash)");
  }
  if (command.kind == Command::Kind::InstallService && registration.directory.empty()) {
    registration.directory = workingDirectory;
  }
  return parsed;
}

}  // namespace logcollector::entry
