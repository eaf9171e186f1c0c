#pragma once

// Test support: a TCP relay between the service and a real server that
// holds back chosen database commands, to show how the service bounds a
// server that answers slowly or not at all.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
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

 private:
  void AcceptLoop();
  void ClientToServer(int client, int server);
  void ServerToClient(int server, int client);
  bool Sleep(std::chrono::milliseconds delay) const;  // false when stopping

  int target_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards threads_ and sockets_
  std::vector<std::thread> threads_;
  std::vector<int> sockets_;
};

}  // namespace testsupport
