#pragma once

#include <cstdint>
#include <string>

#include "common/outcome.hpp"

namespace common::config {

// The service's six settings. A setting that the settings file does not
// name stays empty (0 for SaveType).
struct AppConfig {
  std::string Mode;                   // MODE
  std::string LocalScriptPath;        // LOCAL_SCRIPT_PATH
  std::string LocalCommonScriptPath;  // LOCAL_COMMON_SCRIPT_PATH
  std::int32_t SaveType = 0;          // SAVE_TYPE
  std::string IpAddress;              // IP_ADDRESS
  std::string Port;                   // PORT

  bool operator==(const AppConfig&) const = default;
};

using LoadedConfig = Outcome<AppConfig>;

// A copy of the settings and the error of their load. The first call loads
// them; every later call returns the same values without reading again.
LoadedConfig GetAppConfig();

// Reads "<name>.<ext>" (or the bare name) from the settings directory, with
// environment variables overriding the keys that the file names.
LoadedConfig loadConfig(const std::string& path, const std::string& name);

}  // namespace common::config
