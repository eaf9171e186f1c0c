#include "common/logger/setup.hpp"

#include <memory>

#include "common/config/config.hpp"
#include "common/logger/console_output.hpp"
#include "common/logger/log_type.hpp"
#include "common/logger/logger.hpp"
#include "common/logger/registry.hpp"
#include "common/logger/remote_output.hpp"

namespace common::logger {

void RegisterConsole() { AddOutput(std::make_shared<ConsoleOutput>(), kAllLevels); }

void initServer() {
  auto [settings, error] = config::GetAppConfig();
  if (error) {
    SetTCP("127.0.0.1", "3000");
    return;
  }
  SetTCP(settings.IpAddress, settings.Port);
  switch (settings.SaveType) {
    case LogTypeFile:
      Info("LogType [file]");
      break;
    case LogTypeDatabase:
      Info("LogType [database]");
      break;
    default:
      Info("LogType [console]");
      break;
  }
}

}  // namespace common::logger
