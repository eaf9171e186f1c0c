/*
 * Connects the logger to its outputs at start: the console, then the syslog receiver that the
 * settings name.
 */
#include "forwarding/setup.hpp"

#include <asio/ssl/context.hpp>
#include <memory>

#include "forwarding/remote_output.hpp"
#include "logger/console_output.hpp"
#include "logger/log_type.hpp"
#include "logger/logger.hpp"
#include "logger/registry.hpp"
#include "settings/config.hpp"

namespace logcollector::forwarding {

void RegisterConsole() {
  logger::AddOutput(std::make_shared<logger::ConsoleOutput>(), logger::kAllLevels);
}

std::shared_ptr<RemoteOutput> initServer(std::shared_ptr<asio::ssl::context> tls,
                                         std::shared_ptr<ForwardingCounters> forwarding) {
  auto [settings, error] = settings::GetAppConfig();
  // Without usable settings the local host is tried on the default port over plain TCP, and no
  // save type is announced.
  if (error) {
    return SetTCP("127.0.0.1", std::string(settings::kDefaultPort), nullptr, std::move(forwarding));
  }
  auto remote = SetTCP(settings.IpAddress, settings.Port, std::move(tls), std::move(forwarding));
  // Logged after SetTCP, so a receiver that was reached gets this line too.
  logger::Info("LogType [", logger::LogTypeName(settings.SaveType), "]");
  return remote;
}

}  // namespace logcollector::forwarding
