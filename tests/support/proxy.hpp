#pragma once

// Test support: a TCP relay between the service and a real server that
// holds back chosen database commands, to show how the service bounds a
// server that answers slowly or not at all.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class DelayingProxy {
 public:
  // Relays connections from a loopback port of its own to 127.0.0.1:target.
  // A message from the client that names a command of delays (as the key of
  // a BSON element) is forwarded only after that delay.
  DelayingProxy(int target, std::map<std::string, std::chrono::milliseconds> delays);
  ~DelayingProxy();
  DelayingProxy(const DelayingProxy&) = delete;
  DelayingProxy& operator=(const DelayingProxy&) = delete;

  int port() const { return port_; }

  // How long the client kept the connection-th relayed connection open
  // (the first is 0), or nothing while it still does or before it came.
  // Seen here, a bound of the client's is free of the test's own steps.
  std::optional<std::chrono::steady_clock::duration> ClientLifetime(std::size_t connection);
  // How many connections it has relayed so far.
  std::size_t Connections();

 private:
  struct Relayed {
    std::chrono::steady_clock::time_point opened;
    std::optional<std::chrono::steady_clock::duration> lifetime;
  };

  void AcceptLoop();
  void ClientToServer(int client, int server, std::size_t index);
  void ServerToClient(int server, int client);
  // Holds a message back; false when stopping or once the client has gone.
  bool Hold(std::chrono::milliseconds delay, int client) const;
  void ClientGone(std::size_t index);

  int target_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards threads_, sockets_ and relayed_
  std::vector<std::thread> threads_;
  std::vector<int> sockets_;
  std::vector<Relayed> relayed_;
};

}  // namespace testsupport
