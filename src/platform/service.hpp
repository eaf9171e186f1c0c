#pragma once

// Running under the system's service manager as a Windows service, and
// registering with it. Linux's service manager (systemd) needs none of this:
// there the process is started as a console program and told of by
// NotifyServiceManager (platform.hpp).

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Whether the program takes the service commands (run-service,
// install-service, uninstall-service, configure-service) on its command
// line.
#ifdef _WIN32
inline constexpr bool kHasServiceCommands = true;
#else
inline constexpr bool kHasServiceCommands = false;
#endif

// What the event log says; each has its message in the executable's
// message table.
enum class ServiceEvent {
  Started,  // inserts: the port, the save type
  Error,    // insert: the console's ERROR line
  Stopped,  // insert: how the run ended
};

// Writes the event to the system's event log when the process runs as a
// service; nothing otherwise. Never waits on a peer.
void ReportServiceEvent(ServiceEvent event, std::span<const std::string_view> inserts);

// How a service's run ended. Code 0 is a clean stop; any other is reported
// to the service manager as the service's own exit code.
struct ServiceOutcome {
  std::uint32_t code = 0;
  std::string text;  // for the stop event
};

// Runs serve as the service that the service manager started this process
// for, with the working directory kept with the service's registration (the
// executable's folder when it names none): the process is told to stop by
// the manager's STOP, SHUTDOWN and PRESHUTDOWN as by Ctrl-C (WaitForRequest
// returns), the manager hears "running" at NotifyServiceManager("READY=1")
// and the outcome once serve returns. An error when the process was not
// started by the service manager.
std::error_code RunService(
    const std::function<ServiceOutcome(const std::string& directory)>& serve);

// A service's registration.
struct ServiceRegistration {
  std::string name;
  // Where config/, log/ and the database's files are found.
  std::string directory;
  // The account it runs as; a virtual account "NT SERVICE\<name>" when
  // empty. Only accounts without a password: none is ever asked for.
  std::string account;
};

// Registers this executable as the service, with its event source, its
// description, delayed automatic start, restarts on failure and the
// preshutdown timeout, and grants the account write access to the
// directory. Each step is said through say; the first that fails ends it.
std::error_code InstallService(const ServiceRegistration& registration,
                               const std::function<void(std::string_view)>& say);

// Sets what an installer's own registration of the service (an MSI's
// ServiceInstall table) leaves out: delayed automatic start, restarts on
// failure, the preshutdown timeout, and the account's write access to the
// working directory kept with the registration.
std::error_code ConfigureService(const std::string& name,
                                 const std::function<void(std::string_view)>& say);

// Stops the service when it runs, and removes it and its event source.
std::error_code UninstallService(const std::string& name,
                                 const std::function<void(std::string_view)>& say);

}  // namespace platform
