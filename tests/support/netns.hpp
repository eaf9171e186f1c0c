#pragma once

// Test support: network namespaces of the test's own, so that a syslog
// receiver can use the same port as the service on another host.

#include <functional>
#include <string>

namespace testsupport {

// A network namespace with its loopback up; deleted at the end.
class NetworkNamespace {
 public:
  explicit NetworkNamespace(std::string name);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs the function on a thread that has entered the namespace; sockets
  // it creates stay in the namespace.
  void Run(const std::function<void()>& function) const;
  // The command prefix that starts a program inside the namespace.
  std::vector<std::string> Launcher() const { return {"/usr/bin/ip", "netns", "exec", name_}; }

 private:
  std::string name_;
  bool ok_ = false;
};

// Two namespaces joined by a veth pair: "service" at 192.0.2.1 and
// "receiver" at 192.0.2.2 (a documentation range that no real network uses).
class TwoHosts {
 public:
  TwoHosts();
  bool ok() const { return ok_; }
  static constexpr const char* kServiceAddress = "192.0.2.1";
  static constexpr const char* kReceiverAddress = "192.0.2.2";

  NetworkNamespace service;
  NetworkNamespace receiver;

 private:
  bool ok_ = false;
};

}  // namespace testsupport
