#pragma once

// The service's run, from its settings to its stop, the same as a console
// program and as a Windows service; and how each way it ends is told to
// whoever started it.

#include <cstdint>

#include "base/ending.hpp"
#include "platform/service.hpp"

namespace logcollector::entry {

// The service's own exit codes, as the Windows service manager shows them
// (a service-specific error).
inline constexpr std::uint32_t kSettingsRefusedCode = 1;
inline constexpr std::uint32_t kBindFailedCode = 2;
inline constexpr std::uint32_t kMetricsRefusedCode = 3;
inline constexpr std::uint32_t kListenerFailedCode = 4;
inline constexpr std::uint32_t kNoWorkingDirectoryCode = 5;

// Loads and checks the settings in the working directory, starts the
// outputs and serves clients until a stop request. The process's start-up
// (standard descriptors, stop requests held, the console output) comes
// before it; what is still on its way to the syslog receiver goes out after
// it (CloseOutputs).
Ending Serve();

// The console program's exit status: 1 for a run that served nothing or
// whose listener failed, except that a port that cannot be bound ends it
// with 0, as it always has.
int ConsoleExitStatus(Ending ending);

// The Windows service's outcome: a code of its own for every end but a stop.
platform::ServiceOutcome ServiceOutcomeOf(Ending ending);

}  // namespace logcollector::entry
