#include "common/logger/setup.hpp"

#include <memory>

#include "common/config/config.hpp"
#include "common/logger/console_output.hpp"
#include "common/logger/log_type.hpp"
#include "common/logger/logger.hpp"
#include "common/logger/registry.hpp"
#include "common/logger/remote_output.hpp"
#include "common/tls/client_context.hpp"

namespace common::logger {

void RegisterConsole() { AddOutput(std::make_shared<ConsoleOutput>(), kAllLevels); }

Outcome<std::shared_ptr<RemoteOutput>> initServer(std::shared_ptr<ForwardingCounters> forwarding) {
  using Result = Outcome<std::shared_ptr<RemoteOutput>>;
  auto [settings, error] = config::GetAppConfig();
  if (error) return {SetTCP("127.0.0.1", "3000", nullptr, std::move(forwarding)), {}};
  std::shared_ptr<asio::ssl::context> tls;
  if (!settings.RemoteTlsCaFile.empty()) {
    auto [context, refused] =
        tls::LoadClientContext("REMOTE_TLS_CA_FILE", settings.RemoteTlsCaFile);
    if (refused) return Result::Failed(refused);
    tls = std::move(context);
  }
  Result result{SetTCP(settings.IpAddress, settings.Port, std::move(tls), std::move(forwarding)),
                {}};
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
  return result;
}

}  // namespace common::logger
