/*
 * Registers the console output and, from the loaded settings, the remote one, which joins the same
 * registry only if its receiver can be reached.
 */
#include "common/logger/setup.hpp"

#include <asio/ssl/context.hpp>
#include <memory>

#include "common/config/config.hpp"
#include "common/logger/console_output.hpp"
#include "common/logger/log_type.hpp"
#include "common/logger/logger.hpp"
#include "common/logger/registry.hpp"
#include "common/logger/remote_output.hpp"

namespace common::logger {

void RegisterConsole() { AddOutput(std::make_shared<ConsoleOutput>(), kAllLevels); }

std::shared_ptr<RemoteOutput> initServer(std::shared_ptr<asio::ssl::context> tls,
                                         std::shared_ptr<ForwardingCounters> forwarding) {
  auto [settings, error] = config::GetAppConfig();
  if (error) {
    // Without settings the lines go to loopback on the default port over plain TCP; the TLS
    // context is not used, and this return skips the save type line below.
    return SetTCP("127.0.0.1", std::string(config::kDefaultPort), nullptr, std::move(forwarding));
  }
  auto remote = SetTCP(settings.IpAddress, settings.Port, std::move(tls), std::move(forwarding));
  Info("LogType [", LogTypeName(settings.SaveType), "]");
  return remote;
}

}  // namespace common::logger
