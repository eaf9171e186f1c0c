#pragma once

// Test support: runs the real service binary in a temporary working
// directory and talks to it over loopback sockets.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& file, std::string_view content);
std::string ReadFile(const std::filesystem::path& file);

// All the per-minute files of a log directory, concatenated in name order.
std::string ReadLogDirectory(const std::filesystem::path& directory);

// A TCP port that nothing listened on a moment ago, on any local address,
// and that no other test process on this machine is given while this one runs.
int FreePort();

// Writes config/app.env in the directory with the given lines.
void WriteSettings(const std::filesystem::path& workdir, std::string_view content);

// The service under test: this build's binary, or the executable that
// LOGCOLLECTOR_TEST_SERVICE names (the Windows build), started through the
// loader that LOGCOLLECTOR_TEST_LAUNCHER names (Wine's) when that is set.
std::string ServiceBinary();
std::vector<std::string> ServiceLauncher();
// A path as the service under test shows it: Wine shows a Linux path
// through its Z: drive.
std::string ServicePath(const std::filesystem::path& path);
// The program's first argument as the service under test sees it, which it
// reports as its syslog tag.
std::string ServiceProgramName();

struct ServiceOptions {
  // Added to the inherited environment, from which the settings keys are removed.
  std::map<std::string, std::string> env;
  // A command prefix that starts the binary, such as "ip netns exec NAME".
  std::vector<std::string> launcher = ServiceLauncher();
  std::string binary = ServiceBinary();
  std::vector<std::string> arguments;
  // Standard error to a file that the test reads, or to /dev/null.
  bool keepLog = true;
  // Standard error to a pipe whose reading end is already closed.
  bool stderrWithoutReader = false;
  // Starts the program with standard input, output and error closed.
  bool closedStandardDescriptors = false;
};

// The service process (or another program the tests need, started the same way).
class Service {
 public:
  explicit Service(const std::filesystem::path& workdir, ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string Log() const;
  // Waits until the log holds the text the given number of times.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout = 10s,
                  int count = 1) const;
  // Waits for the process to end and returns its exit status.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Asks the program to stop (SIGTERM) and waits for it; a program that does
  // not end within the timeout fails the test and is killed.
  std::optional<int> Stop(std::chrono::milliseconds timeout = 20s);
  // Asks the service to stop as a service manager would (SIGTERM; Ctrl-C
  // under Wine), without waiting.
  void RequestStop();
  void Kill();
  pid_t pid() const { return pid_; }
  int OpenDescriptors() const;
  int Threads() const;
  // The descriptor count once it has stopped changing: a connection or a
  // database client is closed just after its last log line.
  int SettledDescriptors() const;
  // The thread count once it has stopped changing: the service may take its
  // first connection before its last event-loop thread has been created.
  int SettledThreads() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> exitStatus_;
  bool isService_ = false;  // the service binary, not another program
  std::filesystem::path stderrPath_;
  std::filesystem::path sanitizerLog_;  // stem of the sanitizers' report files
};

// The settings file most tests start the service with.
std::string Settings(int port, int saveType = 1);

// Writes the settings (unless empty) and starts the service in the working
// directory: the way almost every end-to-end test begins, followed by
// ASSERT_TRUE(Started(*service)).
std::unique_ptr<Service> StartService(const std::filesystem::path& workdir,
                                      std::string_view settings, ServiceOptions options = {});

// How long a test lets a service take to start before it gives up on it.
// No start time is promised: this only keeps a start that never comes from
// holding the test until its own timeout, and is wide enough for a busy
// machine under Wine.
inline constexpr std::chrono::milliseconds kStartGuard = std::chrono::seconds(60);

// Whether the service listens on the port of its start line ("Debugger
// Start - port") within the timeout. On failure it tells what the service
// logged.
::testing::AssertionResult Started(const Service& service,
                                   std::chrono::milliseconds timeout = kStartGuard);

// The TCP sockets of the process's network namespace, as the system lists
// them (/proc/PID/net/tcp and tcp6).
struct TcpSocket {
  int localPort = 0;
  int remotePort = 0;
  bool listening = false;
  unsigned long unreadBytes = 0;  // received and not yet read
};
std::vector<TcpSocket> TcpSockets(pid_t pid);

int CountOccurrences(std::string_view haystack, std::string_view needle);

// Polls the condition until it holds or the timeout passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s);

// The INFO and ERROR forms of a console message, without the timestamp.
std::string InfoLine(std::string_view message);
std::string ErrorLine(std::string_view message);
// The start of an ERROR line whose message begins with the text.
std::string ErrorStart(std::string_view messageStart);

// Whether the log has a line that begins with start and ends in the
// system's text for an error: natively the given Linux text. Under Wine any
// text will do: Wine's texts are neither Linux's nor Windows' own, and some
// are missing.
bool HasLineEndingInSystemError(std::string_view log, std::string_view start,
                                std::string_view linuxText);

// A connected TCP socket to host:port, from the source address when one is
// given; connecting is retried for a few seconds. -1 when it never connects.
int ConnectWithRetry(int port, const std::string& host, const std::string& source = "");

// Whether something listens on host:port within the bound: for a peer that
// a test has just started, whose start can take a while beside the builds.
bool PeerListens(int port, const std::string& host = "127.0.0.1",
                 std::chrono::milliseconds bound = 30s);

// A socket's local address as the service shows its peers, e.g. "127.0.0.1:40000".
std::string LocalAddressOf(int fd);

// A blocking client connection to the service on loopback. Connecting is
// retried for a few seconds while the service is still starting.
class Client {
 public:
  // A source address other than empty is bound before connecting (any
  // 127.0.0.0/8 address will do on loopback).
  explicit Client(int port, const std::string& host = "127.0.0.1", const std::string& source = "");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Send(std::string_view bytes);
  void Close();
  // Closes with a reset instead of an orderly end of stream.
  void Reset();
  // The local address as the service shows it, e.g. "127.0.0.1:40000".
  std::string LocalAddress() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Waits until every byte sent on the socket has been acknowledged by the
// peer's system (nothing unsent, nothing in flight).
bool WaitAcknowledged(int fd, std::chrono::milliseconds timeout = 10s);

// A plain listening socket on a loopback address, for tests that need a
// port taken or a peer of their own.
class Listener {
 public:
  // A receive buffer size other than 0 is set before listening, so that a
  // peer that is never read from fills it quickly.
  explicit Listener(int port, const std::string& host = "127.0.0.1", int receiveBuffer = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool listening() const { return fd_ >= 0; }
  // Accepts one connection; -1 when none came within the timeout.
  int Accept(std::chrono::milliseconds timeout = 10s);
  void Close();

 private:
  int fd_ = -1;
};

// Reads from the descriptor until the text holds the given number of line
// feeds, the peer closes, or the timeout passes.
std::string ReadLines(int fd, int lines, std::chrono::milliseconds timeout = 10s);

}  // namespace testsupport
