#include "main/entry.hpp"

#include "common/logger/logger.hpp"

namespace entry {

Choice Choose(const common::config::AppConfig& settings, bool loadFailed) {
  const Choice defaults{"3000", 1, true};
  if (loadFailed) return defaults;
  if (settings.SaveType > 0) return {settings.Port, settings.SaveType, false};
  if (!settings.Port.empty()) return {settings.Port, 0, false};
  return defaults;
}

common::logger::tcp::RunEnd run(const std::string& port, std::int32_t saveType) {
  common::logger::Infof("Debugger Start - port %s, type %d", port, saveType);
  return common::logger::tcp::Run(port, static_cast<common::logger::LogType>(saveType));
}

}  // namespace entry
