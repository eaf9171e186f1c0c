#pragma once

// Test support: network namespaces of the test's own, so that a syslog
// receiver can use the same port as the service on another host.

#include <functional>
#include <string>
#include <vector>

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
  // Sets a kernel setting of this namespace (such as net.ipv4.tcp_wmem).
  bool Sysctl(const std::string& name, const std::string& value) const;
  // The command prefix that starts a program inside the namespace.
  std::vector<std::string> Launcher() const { return {"/usr/bin/ip", "netns", "exec", name_}; }
  // The command prefix that starts the service under test inside the
  // namespace. Under Wine it also needs a wineserver of its own there, which
  // the launcher that LOGCOLLECTOR_TEST_NAMESPACE_LAUNCHER names provides.
  std::vector<std::string> ServiceLauncher() const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Two namespaces joined by a veth pair: "service" at 192.0.2.1 and
// 2001:db8::1, "receiver" at 192.0.2.2 and 2001:db8::2 (documentation
// ranges that no real network uses).
class TwoHosts {
 public:
  TwoHosts();
  bool ok() const { return ok_; }
  static constexpr const char* kServiceAddress = "192.0.2.1";
  static constexpr const char* kReceiverAddress = "192.0.2.2";
  static constexpr const char* kReceiverAddress6 = "2001:db8::2";

  // Takes the receiver's end of the link down: from the service's side its
  // host falls silent, without a reset or any other answer.
  bool SilenceReceiver();

  NetworkNamespace service;
  NetworkNamespace receiver;

 private:
  std::string receiverLink_;
  bool ok_ = false;
};

}  // namespace testsupport
