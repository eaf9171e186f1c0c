#pragma once

// The logging set-up at start: the console first, then the settings and
// the remote output. Kept apart from the facade, which must not depend on
// the settings.

namespace common::logger {

// Registers the console output for every level; the first start-up step.
void RegisterConsole();

// Loads the settings, aims the remote output and announces the save type;
// the second start-up step.
void initServer();

}  // namespace common::logger
