#pragma once

// The service's side of the Windows service manager's protocol, apart from
// the manager itself, so that a test can drive it: the statuses the service
// reports go to a reporter, and the controls come through HandleControl,
// the same function that the manager's control handler calls.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/service.hpp"

namespace platform::service_host {

// The service manager's state numbers.
enum class State : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};

struct Status {
  State state = State::StartPending;
  std::uint32_t controlsAccepted = 0;  // SERVICE_ACCEPT_* bits
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHintMs = 0;
};

using Reporter = std::function<void(const Status&)>;

// While a start or a stop is pending, the checkpoint goes up this often;
// each status's wait hint covers the next one with room to spare.
inline constexpr std::uint32_t kPulseMs = 1000;
inline constexpr std::uint32_t kWaitHintMs = 3000;

// Runs serve as the service of that name: writes to its event source, says
// "start pending" and then every status through report, and "stopped" with
// the outcome's code once serve has returned. One at a time per process.
ServiceOutcome Host(const std::string& name, const Reporter& report,
                    const std::function<ServiceOutcome()>& serve);

// What the service does with a control code of the service manager
// (SERVICE_CONTROL_*): STOP, SHUTDOWN and PRESHUTDOWN stop it as Ctrl-C
// does. Returns the result the manager is given (0: handled).
std::uint32_t HandleControl(std::uint32_t control);

}  // namespace platform::service_host
