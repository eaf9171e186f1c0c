/*
 * Builds isolated networks by running the ip tool and checking exit statuses, which needs the
 * privilege to manage namespaces. NetworkNamespace creates and deletes one namespace and can run a
 * function or a program inside it; TwoHosts links two of them with a veth pair. Setup failures are
 * not thrown but kept in ok(), which a test has to check.
 */
#include "netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "service.hpp"

namespace testsupport {
namespace {

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The process id keeps parallel runs apart. Stems stay short because Linux limits interface names
// to 15 characters: "lcva" with 4194304 takes 11.
std::string Unique(const std::string& stem) { return stem + std::to_string(::getpid()); }

}  // namespace

NetworkNamespace::NetworkNamespace(std::string name) : name_(std::move(name)) {
  Shell("ip netns del " + name_);  // left over from a killed run
  ok_ = Shell("ip netns add " + name_) && Shell("ip -n " + name_ + " link set lo up");
}

NetworkNamespace::~NetworkNamespace() { Shell("ip netns del " + name_); }

std::vector<std::string> NetworkNamespace::ServiceLauncher() const {
  std::vector<std::string> launcher = Launcher();
  // Qualified because the member of the same name hides the free function. The prefix runs from
  // the outside in: ip enters the namespace, then comes the namespace launcher, then the loader.
  const std::vector<std::string> loader = testsupport::ServiceLauncher();
  if (!loader.empty()) {
    const char* inNamespace = std::getenv("LOGCOLLECTOR_TEST_NAMESPACE_LAUNCHER");
    if (inNamespace != nullptr) launcher.emplace_back(inNamespace);
  }
  launcher.insert(launcher.end(), loader.begin(), loader.end());
  return launcher;
}

bool NetworkNamespace::Sysctl(const std::string& name, const std::string& value) const {
  // The quotes keep a value with spaces, such as "4096 16384 65536", one argument.
  return Shell("ip netns exec " + name_ + " sysctl -q -w " + name + "='" + value + "'");
}

void NetworkNamespace::Run(const std::function<void()>& function) const {
  // setns changes only the calling thread, so the test's own thread stays where it was. Joining at
  // once keeps the captured references valid.
  std::thread([&] {
    int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    // Aborting ensures that function never runs in the wrong namespace.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    function();
  }).join();
}

TwoHosts::TwoHosts() : service(Unique("lcsvc")), receiver(Unique("lcrx")) {
  if (!service.ok() || !receiver.ok()) return;
  const std::string a = Unique("lcva");
  const std::string b = Unique("lcvb");
  receiverLink_ = b;
  // The chain stops at the first failure. A /30 has room for just the two hosts, .1 and .2; nodad
  // skips duplicate address detection, so the IPv6 addresses are usable without a wait.
  ok_ = Shell("ip link add " + a + " netns " + service.name() + " type veth peer name " + b +
              " netns " + receiver.name()) &&
        Shell("ip -n " + service.name() + " addr add " + kServiceAddress + "/30 dev " + a) &&
        Shell("ip -n " + receiver.name() + " addr add " + kReceiverAddress + "/30 dev " + b) &&
        Shell("ip -n " + service.name() + " addr add 2001:db8::1/64 dev " + a + " nodad") &&
        Shell("ip -n " + receiver.name() + " addr add " + kReceiverAddress6 + "/64 dev " + b +
              " nodad") &&
        Shell("ip -n " + service.name() + " link set " + a + " up") &&
        Shell("ip -n " + receiver.name() + " link set " + b + " up");
}

bool TwoHosts::SilenceReceiver() {
  return Shell("ip -n " + receiver.name() + " link set " + receiverLink_ + " down");
}

}  // namespace testsupport
