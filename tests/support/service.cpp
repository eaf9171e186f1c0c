#include "service.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device random;
  path_ = fs::temp_directory_path() / ("logcollector-test-" + std::to_string(random()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void WriteFile(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::string ReadLogDirectory(const fs::path& directory) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(directory)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& file : files) all += ReadFile(file);
  return all;
}

namespace {

// Binds the socket to the address and port and returns the port it is bound
// to (the one the system chose for port 0), or 0 when the bind failed;
// closes the socket.
template <class Address>
int BoundPort(int fd, Address address, in_port_t Address::*port) {
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    bound = ntohs(address.*port);
  }
  ::close(fd);
  return bound;
}

// Whether the port is free the way the service listens, on every address of
// both families (0 asks the system for one): a port that only one local
// address leaves free (another still holds it in TIME_WAIT, say) would fail
// the service's bind. Returns the port, 0 when it is not free.
int BindableOnEveryAddress(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int both = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<in_port_t>(port));
    return BoundPort(fd, address, &sockaddr_in6::sin6_port);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<in_port_t>(port));
  return BoundPort(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), address,
                   &sockaddr_in::sin_port);
}

// The first port of the range that the system hands out by itself (to a
// bind to port 0 and to a client's connect).
int FirstAutomaticPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  range >> first;
  return first;
}

// Claims the port among the test processes of this machine: a name in the
// abstract socket namespace that this process holds while the returned
// descriptor is open, which the system gives up by itself when the process
// ends. -1 when another test process holds it.
int ClaimAmongTests(int port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "logcollector-test-port-" + std::to_string(port);
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int FreePort() {
  // Tests run side by side. A port that the system chose for one test could
  // be chosen again for another test's client before the first test's
  // service binds it, so ports come from below the system's own range, and
  // each is claimed among the test processes first.
  constexpr int kLowest = 10000;
  const int first = FirstAutomaticPort();
  if (first - 1 > kLowest) {
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(kLowest, first - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const int port = pick(random);
      const int claim = ClaimAmongTests(port);
      if (claim < 0) continue;
      // The claim's descriptor stays open: it lasts as long as this process.
      if (BindableOnEveryAddress(port) == port) return port;
      ::close(claim);
    }
  }
  return BindableOnEveryAddress(0);
}

void WriteSettings(const fs::path& workdir, std::string_view content) {
  WriteFile(workdir / "config" / "app.env", content);
}

std::string ServiceBinary() {
  const char* other = std::getenv("LOGCOLLECTOR_TEST_SERVICE");
  return other != nullptr ? other : LOGCOLLECTOR_BINARY;
}

std::vector<std::string> ServiceLauncher() {
  const char* loader = std::getenv("LOGCOLLECTOR_TEST_LAUNCHER");
  if (loader == nullptr) return {};
  return {loader};
}

std::string ServicePath(const fs::path& path) {
  std::string text = path.string();
  if (ServiceLauncher().empty()) return text;
  std::replace(text.begin(), text.end(), '/', '\\');
  return "Z:" + text;
}

std::string ServiceProgramName() { return ServicePath(ServiceBinary()); }

namespace {

// Wine ends a program outright on SIGTERM; SIGINT reaches it as Ctrl-C.
int StopSignal() { return ServiceLauncher().empty() ? SIGTERM : SIGINT; }

}  // namespace

Service::Service(const fs::path& workdir, ServiceOptions options)
    : isService_(options.binary == ServiceBinary()),
      stderrPath_(workdir / "stderr.txt"),
      sanitizerLog_(workdir / "sanitizer") {
  auto env = options.env;
  if (isService_) {
    // Sanitizer reports go to files of their own, so that a test that drops
    // the service's standard error still sees them.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      const char* inherited = std::getenv(name);
      std::string value = inherited != nullptr ? std::string(inherited) + ":" : std::string();
      env[name] = value + "log_path=" + sanitizerLog_.string();
    }
  }
  static const char* const kSettingsKeys[] = {
      "MODE", "LOCAL_SCRIPT_PATH", "LOCAL_COMMON_SCRIPT_PATH", "SAVE_TYPE", "IP_ADDRESS", "PORT"};
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    std::string_view name = variable.substr(0, variable.find('='));
    bool drop = env.count(std::string(name)) > 0;
    for (const char* key : kSettingsKeys) drop = drop || name == key;
    if (!drop) variables.emplace_back(variable);
  }
  for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  int pipeEnds[2] = {-1, -1};
  if (options.closedStandardDescriptors) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
    WriteFile(stderrPath_, "");
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!options.keepLog || options.stderrWithoutReader) WriteFile(stderrPath_, "");
    if (options.stderrWithoutReader) {
      ::pipe2(pipeEnds, O_CLOEXEC);
      posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                       options.keepLog ? stderrPath_.c_str() : "/dev/null",
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
  }
  std::vector<std::string> command = options.launcher;
  command.push_back(options.binary);
  command.insert(command.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  for (int end : pipeEnds) {
    if (end >= 0) ::close(end);  // the reader is gone before the first line
  }
  if (rc != 0)
    throw std::runtime_error("cannot start " + options.binary + ": " + std::strerror(rc));
}

Service::~Service() {
  if (!isService_) {
    Kill();
    return;
  }
  // The service stops as a service manager stops it, so that its exit runs
  // the leak check; it must end by itself, with status 0. A service that
  // ended by itself was waited for by the test, which checked its status.
  if (!reaped_) {
    EXPECT_EQ(Stop(), 0) << Log();
  }
  // A sanitizer report, in the service's own output or in a report file,
  // fails the test that ran it.
  std::string reports = Log();
  for (const auto& entry : fs::directory_iterator(sanitizerLog_.parent_path())) {
    if (entry.path().filename().string().starts_with(sanitizerLog_.filename().string())) {
      reports += ReadFile(entry.path());
    }
  }
  for (const char* report :
       {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"}) {
    EXPECT_EQ(reports.find(report), std::string::npos) << reports;
  }
}

std::optional<int> Service::Stop(std::chrono::milliseconds timeout) {
  if (reaped_ || pid_ <= 0) return exitStatus_;
  RequestStop();
  if (isService_ && !ServiceLauncher().empty()) {
    // Under Wine a Ctrl-C has once gone unanswered in a long run of stops;
    // it is sent once more, and said, so that a lost signal is told apart
    // from a stop that hangs (which a second Ctrl-C does not end either).
    constexpr auto kResendAfter = 8s;
    if (auto status = WaitExit(kResendAfter)) return status;
    std::cerr << "pid " << pid_ << " had not stopped " << kResendAfter.count()
              << " s after Ctrl-C: sent again\n";
    RequestStop();
  }
  if (auto status = WaitExit(timeout)) return status;
  // What it said last tells a stop that hangs from one never asked for.
  const std::string said = Log();
  constexpr std::size_t kTail = 4096;
  ADD_FAILURE() << "pid " << pid_ << " did not stop within " << timeout.count()
                << " ms; the end of its output:\n"
                << said.substr(said.size() > kTail ? said.size() - kTail : 0);
  Kill();
  return std::nullopt;
}

void Service::RequestStop() {
  if (!reaped_ && pid_ > 0) ::kill(pid_, isService_ ? StopSignal() : SIGTERM);
}

void Service::Kill() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
}

std::string Service::Log() const { return ReadFile(stderrPath_); }

bool Service::WaitForLog(std::string_view text, std::chrono::milliseconds timeout,
                         int count) const {
  return WaitUntil([&] { return CountOccurrences(Log(), text) >= count; }, timeout);
}

std::optional<int> Service::WaitExit(std::chrono::milliseconds timeout) {
  if (reaped_) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitStatus_;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

namespace {

int CountEntries(const fs::path& directory) {
  return static_cast<int>(
      std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

}  // namespace

int Service::OpenDescriptors() const {
  return CountEntries("/proc/" + std::to_string(pid_) + "/fd");
}

int Service::Threads() const { return CountEntries("/proc/" + std::to_string(pid_) + "/task"); }

namespace {

// A count once two samples 100 ms apart agree (within five seconds).
int Settled(const std::function<int()>& count) {
  int previous = count();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const int now = count();
    if (now == previous) return now;
    previous = now;
  }
  return previous;
}

}  // namespace

int Service::SettledDescriptors() const {
  return Settled([this] { return OpenDescriptors(); });
}

int Service::SettledThreads() const {
  return Settled([this] { return Threads(); });
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string Settings(int port, int saveType) {
  return "SAVE_TYPE=" + std::to_string(saveType) + "\nPORT=" + std::to_string(port) + "\n";
}

std::unique_ptr<Service> StartService(const std::filesystem::path& workdir,
                                      std::string_view settings, ServiceOptions options) {
  if (!settings.empty()) WriteSettings(workdir, settings);
  return std::make_unique<Service>(workdir, std::move(options));
}

std::vector<TcpSocket> TcpSockets(pid_t pid) {
  std::vector<TcpSocket> sockets;
  const auto portOf = [](const std::string& address) {
    const std::size_t colon = address.rfind(':');
    int port = 0;
    if (colon != std::string::npos) {
      std::from_chars(address.data() + colon + 1, address.data() + address.size(), port, 16);
    }
    return port;
  };
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      TcpSocket socket;
      socket.localPort = portOf(local);
      socket.remotePort = portOf(remote);
      constexpr std::string_view kListen = "0A";
      socket.listening = state == kListen;
      const std::size_t colon = queues.find(':');
      if (colon != std::string::npos) {
        std::from_chars(queues.data() + colon + 1, queues.data() + queues.size(),
                        socket.unreadBytes, 16);
      }
      sockets.push_back(socket);
    }
  }
  return sockets;
}

namespace {

constexpr std::string_view kStartLine = "Debugger Start - port ";

// The port that the service's last start line names; 0 when it names none.
int AnnouncedPort(std::string_view log) {
  const std::size_t at = log.rfind(kStartLine);
  if (at == std::string_view::npos) return 0;
  int port = 0;
  std::from_chars(log.data() + at + kStartLine.size(), log.data() + log.size(), port);
  return port;
}

// Whether a TCP socket listens on the port in the process's network
// namespace (its own, or one that a launcher put it in; under Wine, too).
bool ListensOn(pid_t pid, int port) {
  const auto sockets = TcpSockets(pid);
  return std::any_of(sockets.begin(), sockets.end(), [&](const TcpSocket& socket) {
    return socket.listening && socket.localPort == port;
  });
}

// Whether the process has ended (a zombie not yet reaped counts).
bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || stat.compare(name_end, 3, ") Z") == 0;
}

}  // namespace

::testing::AssertionResult Started(const Service& service, std::chrono::milliseconds timeout) {
  // The start line comes before the listener is bound: what counts is the
  // listening socket itself.
  bool ended = false;
  const bool listening = WaitUntil(
      [&] {
        // A start line that names no port (the system picks one) is all
        // there is to wait for.
        const std::string log = service.Log();
        if (log.find(kStartLine) != std::string::npos) {
          const int port = AnnouncedPort(log);
          if (port == 0 || ListensOn(service.pid(), port)) return true;
        }
        ended = Ended(service.pid());
        return ended;
      },
      timeout);
  if (listening && !ended) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << (ended ? "the service ended before it listened" : "the service did not listen")
         << "; its log:\n"
         << service.Log();
}

int CountOccurrences(std::string_view haystack, std::string_view needle) {
  int count = 0;
  for (std::size_t pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

std::string InfoLine(std::string_view message) {
  return "\x1b[34m  INFO\x1b[0m " + std::string(message) + "\n";
}

std::string ErrorLine(std::string_view message) { return ErrorStart(message) + "\n"; }

std::string ErrorStart(std::string_view messageStart) {
  return "\x1b[31;1m ERROR\x1b[0m " + std::string(messageStart);
}

bool HasLineEndingInSystemError(std::string_view log, std::string_view start,
                                std::string_view linuxText) {
  const bool underWine = !ServiceLauncher().empty();
  for (std::size_t pos = log.find(start); pos != std::string_view::npos;
       pos = log.find(start, pos + 1)) {
    const std::size_t end = log.find('\n', pos);
    if (end == std::string_view::npos) return false;
    const std::string_view line = log.substr(pos, end - pos);
    if (underWine ? line.size() > start.size() : line.ends_with(linuxText)) return true;
  }
  return false;
}

namespace {

bool BindSource(int fd, const std::string& source) {
  if (source.empty()) return true;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(source.c_str(), "0", &hints, &found) != 0) return false;
  const bool bound = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0;
  ::freeaddrinfo(found);
  return bound;
}

}  // namespace

int ConnectWithRetry(int port, const std::string& host, const std::string& source) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int connected = -1;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (connected < 0 && std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!BindSource(fd, source)) {
      ::close(fd);
      break;
    }
    if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
      connected = fd;
    } else {
      ::close(fd);
      std::this_thread::sleep_for(20ms);
    }
  }
  ::freeaddrinfo(found);
  return connected;
}

bool PeerListens(int port, const std::string& host, std::chrono::milliseconds bound) {
  return WaitUntil([&] { return Client(port, host).connected(); }, bound);
}

std::string LocalAddressOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
  if (address.ss_family == AF_INET6) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
}

Client::Client(int port, const std::string& host, const std::string& source)
    : fd_(ConnectWithRetry(port, host, source)) {}

Client::~Client() { Close(); }

void Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::Reset() {
  linger option{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  Close();
}

std::string Client::LocalAddress() const { return LocalAddressOf(fd_); }

bool WaitAcknowledged(int fd, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [fd] {
        int unacknowledged = -1;
        return ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
      },
      timeout);
}

Listener::Listener(int port, const std::string& host, int receiveBuffer) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
    fd_ = fd;
  } else {
    ::close(fd);
  }
  ::freeaddrinfo(found);
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Listener::Accept(std::chrono::milliseconds timeout) {
  pollfd waiting{fd_, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string ReadLines(int fd, int lines, std::chrono::milliseconds timeout) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::count(text.begin(), text.end(), '\n') < lines) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) != 1) break;
    char buffer[65536];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace testsupport
