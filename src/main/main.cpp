// The log-collecting service: receives log text over TCP, logs it and keeps
// it in per-minute files or the database.

#include <string>

#include "common/config/config.hpp"
#include "common/logger/log_type.hpp"
#include "common/logger/logger.hpp"
#include "common/logger/tcp/tcpserver.hpp"
#include "main/entry.hpp"

int main() {
  // Start-up, in this order, before any connection is accepted: the console
  // output, then the settings and the remote output. The result-code table is
  // complete before main begins.
  common::logger::RegisterConsole();
  common::logger::initServer();

  auto [settings, error] = common::config::GetAppConfig();
  entry::Choice choice = entry::Choose(settings, static_cast<bool>(error));
  if (choice.announceDefault) common::logger::Info("Debugger Start - default");
  entry::run(choice.port, choice.saveType);
  return 0;
}
