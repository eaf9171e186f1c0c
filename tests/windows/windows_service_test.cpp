// The Windows service, end to end under Wine: registered with its own
// command and by its installer package, started and stopped through Wine's
// service manager (net, sc), and its side of the manager's protocol driven
// directly where Wine cannot send a control (service_host_test.exe).
//
// Run by scripts/wine-tests.sh in its Wine prefix, with the Windows build's
// executables named by LOGCOLLECTOR_TEST_SERVICE (logcollector.exe, with
// service_host_test.exe beside it) and LOGCOLLECTOR_TEST_MSI.
//
// Wine's net start and net stop do not wait for the service's final state
// and report success whatever it is: the tests poll sc query instead.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/mongo.hpp"
#include "support/service.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;
namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string output;  // standard output and error together
};

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Runs a Windows program under Wine in this run's prefix, at most the
// bound. Its exit status is read through a batch file, which keeps all of
// it (Wine cuts a process's status past 255 to its low byte).
Ran RunWine(const std::vector<std::string>& arguments, std::chrono::seconds bound = 60s) {
  TempDir batchDir;
  std::string line;
  for (const std::string& argument : arguments) {
    // cmd's own quoting: every argument in double quotes.
    line += (line.empty() ? "\"" : " \"") + argument + "\"";
  }
  const fs::path batch = batchDir.path() / "run.bat";
  WriteFile(batch, "@echo off\r\n" + line + "\r\necho exit-status=%ERRORLEVEL%\r\n");
  const std::string shell = "timeout -k 5 " + std::to_string(bound.count()) + " " +
                            ShellQuoted(ServiceLauncher().front()) + " cmd /c " +
                            ShellQuoted(ServicePath(batch)) + " 2>&1";
  Ran ran;
  FILE* pipe = ::popen(shell.c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.output.append(buffer, got);
  ::pclose(pipe);
  std::smatch match;
  if (std::regex_search(ran.output, match, std::regex("exit-status=(-?[0-9]+)"))) {
    ran.status = std::stoi(match[1]);
  }
  return ran;
}

fs::path ServiceExe() { return fs::path(ServiceBinary()); }
fs::path HostTestExe() { return ServiceExe().parent_path() / "service_host_test.exe"; }

// What sc query says of a service; state 0 when there is no such service.
struct Query {
  int state = 0;
  long win32ExitCode = -1;
  long serviceExitCode = -1;
  std::string text;
};

constexpr int kStopped = 1;
constexpr int kStartPending = 2;
constexpr int kRunning = 4;
constexpr long kServiceSpecificError = 1066;

Query QueryService(const std::string& name) {
  Query query;
  const Ran ran = RunWine({"sc", "query", name}, 30s);
  query.text = ran.output;
  std::smatch match;
  if (std::regex_search(ran.output, match, std::regex("STATE +: +([0-9]+)"))) {
    query.state = std::stoi(match[1]);
  }
  if (std::regex_search(ran.output, match, std::regex("WIN32_EXIT_CODE +: +([0-9]+)"))) {
    query.win32ExitCode = std::stol(match[1]);
  }
  if (std::regex_search(ran.output, match, std::regex("SERVICE_EXIT_CODE +: +([0-9]+)"))) {
    query.serviceExitCode = std::stol(match[1]);
  }
  return query;
}

// Polls until the service is in the state; the last answer either way.
Query WaitForState(const std::string& name, int state, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Query query = QueryService(name);
  while (query.state != state && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    query = QueryService(name);
  }
  return query;
}

std::string RegistryValue(const std::string& key, const std::string& value) {
  const Ran ran = RunWine({"reg", "query", key, "/v", value}, 30s);
  std::smatch match;
  if (std::regex_search(ran.output, match, std::regex(value + " +REG_[A-Z_]+ +([^\r\n]*)"))) {
    return match[1];
  }
  return {};
}

std::string ServiceKey(const std::string& name) {
  return "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name;
}

// Bytes that tell their place: a line number in every line.
std::string NumberedLines(int from, int count) {
  std::string text;
  for (int line = from; line < from + count; ++line) {
    text += "line " + std::to_string(line) + " of a service's sender, padded to length\n";
  }
  return text;
}

// Sends the bytes and waits until the service's system has acknowledged all
// of them: from then on a stop must store them. The connection stays open:
// the stop, not the client, ends it.
std::unique_ptr<Client> SendAcknowledged(int port, const std::string& bytes) {
  auto client = std::make_unique<Client>(port);
  EXPECT_TRUE(client->connected());
  client->Send(bytes);
  EXPECT_TRUE(WaitAcknowledged(client->fd(), 20s));
  return client;
}

// Whether anything listens on the port now, without retrying.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Starts the registered service with net start, sends it numbered lines
// and, once they are acknowledged and with the connection still open, stops
// it with net stop: it must end STOPPED without an error, every byte stored
// in its working directory's log/. Returns what was sent.
std::string StartStoreAndStop(const std::string& name, int port, const fs::path& workdir) {
  RunWine({"net", "start", name});
  const Query running = WaitForState(name, kRunning, 20s);
  EXPECT_EQ(running.state, kRunning) << running.text;
  // Enough that the stop comes while the service may still read.
  const std::string sent = NumberedLines(0, 60000);
  {
    const auto client = SendAcknowledged(port, sent);
    RunWine({"net", "stop", name});
    const Query stopped = WaitForState(name, kStopped, 20s);
    EXPECT_EQ(stopped.state, kStopped) << stopped.text;
    EXPECT_EQ(stopped.win32ExitCode, 0) << stopped.text;
    EXPECT_EQ(stopped.serviceExitCode, 0) << stopped.text;
  }
  const std::string stored = ReadLogDirectory(workdir / "log");
  EXPECT_EQ(stored.size(), sent.size());
  EXPECT_TRUE(stored == sent) << "the stored bytes differ from those sent";
  return sent;
}

// Removes the service at the end whatever the test's outcome, so that a
// failed test leaves nothing running in the prefix.
class Registered {
 public:
  explicit Registered(std::string name) : name_(std::move(name)) {}
  ~Registered() {
    if (!name_.empty()) {
      RunWine({ServicePath(ServiceExe()), "uninstall-service", "--name", name_});
    }
  }
  void Forget() { name_.clear(); }

 private:
  std::string name_;
};

TEST(WindowsService, InstalledByItsOwnCommandItStoresWhatItWasSentAndStopsClean) {
  TempDir temp;
  // A blank in the path: the registered command must be quoted.
  const fs::path workdir = temp.path() / "work dir";
  fs::create_directories(workdir);
  const int port = FreePort();
  WriteSettings(workdir, Settings(port));
  const std::string name = "lc-own";

  Registered registered(name);
  const Ran install = RunWine({ServicePath(ServiceExe()), "install-service", "--name", name,
                               "--directory", ServicePath(workdir)});
  ASSERT_EQ(install.status, 0) << install.output;
  for (const char* said : {"created the service \"lc-own\"", "set the working directory",
                           "registered the event source", "granted NT SERVICE\\lc-own write access",
                           "installed the service \"lc-own\""}) {
    EXPECT_NE(install.output.find(said), std::string::npos) << said << "\n" << install.output;
  }
  EXPECT_EQ(RegistryValue(ServiceKey(name), "ImagePath"),
            "\"" + ServicePath(ServiceExe()) + "\" run-service");
  EXPECT_EQ(RegistryValue(ServiceKey(name), "ObjectName"), "NT SERVICE\\" + name);
  EXPECT_EQ(RegistryValue(ServiceKey(name) + "\\Parameters", "WorkingDirectory"),
            ServicePath(workdir));
  EXPECT_EQ(RegistryValue(ServiceKey(name), "PreshutdownTimeout"), "0x3a98");

  const std::string sent = StartStoreAndStop(name, port, workdir);

  const Ran uninstall = RunWine({ServicePath(ServiceExe()), "uninstall-service", "--name", name});
  ASSERT_EQ(uninstall.status, 0) << uninstall.output;
  registered.Forget();
  EXPECT_EQ(QueryService(name).state, 0) << "the service is still registered";
  EXPECT_EQ(RegistryValue(ServiceKey(name) + "\\Parameters", "WorkingDirectory"), "");
  EXPECT_TRUE(fs::exists(workdir / "log")) << "the logs must stay";
  EXPECT_TRUE(fs::exists(workdir / "config" / "app.env")) << "the settings must stay";
}

TEST(WindowsService, CommandLinesThatCannotBeHonouredChangeNothing) {
  TempDir temp;
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* said;
  };
  const Case cases[] = {
      {{"install-service", "--name", "lc-bad", "--directory", ServicePath(temp.path() / "absent")},
       1,
       "is not a directory"},
      {{"install-service", "--nmae", "lc-bad"}, 2, "install-service has no option \"--nmae\""},
      {{"install-service", "--name", "a\\b"}, 2, "is not a service name"},
      {{"uninstall-service", "--name", "lc-never-installed"}, 1, "cannot open the service"},
      {{"instal-service"}, 2, "unknown command \"instal-service\""},
      // Only the service manager starts it so.
      {{"run-service"}, 1, "run-service is for the service manager only"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{ServicePath(ServiceExe())};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Ran ran = RunWine(arguments);
    EXPECT_EQ(ran.status, c.status) << c.arguments.front() << "\n" << ran.output;
    EXPECT_NE(ran.output.find(c.said), std::string::npos) << ran.output;
    EXPECT_EQ(ran.output.find("Debugger Start"), std::string::npos) << ran.output;
  }
  EXPECT_EQ(QueryService("lc-bad").state, 0);
}

TEST(WindowsService, AStartThatFailsEndsStoppedWithTheServicesOwnCode) {
  struct Case {
    const char* why;
    long code;
  };
  // A setting that fails closed, a port in use, a metrics address in use,
  // a working directory gone since the install.
  const Case cases[] = {{"setting", 1}, {"port", 2}, {"metrics", 3}, {"directory", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir temp;
    const fs::path workdir = temp.path() / "work";
    fs::create_directories(workdir);
    const int port = FreePort();
    const int otherPort = FreePort();
    std::optional<Listener> taken;
    std::string settings = Settings(port);
    if (c.code == 1) settings += "MAX_CONNECTIONS=1k\n";
    if (c.code == 2) taken.emplace(port);
    if (c.code == 3) {
      taken.emplace(otherPort);
      settings += "METRICS_ADDRESS=127.0.0.1:" + std::to_string(otherPort) + "\n";
    }
    WriteSettings(workdir, settings);
    const std::string name = std::string("lc-fail-") + c.why;
    Registered registered(name);
    const Ran install = RunWine({ServicePath(ServiceExe()), "install-service", "--name", name,
                                 "--directory", ServicePath(workdir)});
    ASSERT_EQ(install.status, 0) << install.output;
    if (c.code == 5) fs::rename(workdir, temp.path() / "moved");

    const auto asked = std::chrono::steady_clock::now();
    RunWine({"net", "start", name});
    const Query stopped = WaitForState(name, kStopped, 5s);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(stopped.state, kStopped) << stopped.text;
    EXPECT_NE(stopped.state, kStartPending) << stopped.text;
    EXPECT_LE(took, 6s);
    EXPECT_EQ(stopped.win32ExitCode, kServiceSpecificError) << stopped.text;
    EXPECT_EQ(stopped.serviceExitCode, c.code) << stopped.text;
    // Nothing was served.
    if (c.code != 2) {
      EXPECT_FALSE(Listening(port));
    }
  }
}

// The statuses service_host_test.exe printed, in order.
std::vector<std::string> Statuses(const std::string& log) {
  std::vector<std::string> statuses;
  std::regex line("status [^\r\n]*");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    statuses.push_back(it->str());
  }
  return statuses;
}

int Field(const std::string& status, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(status, match, std::regex(" " + name + "=([0-9]+)"))) return -1;
  return std::stoi(match[1]);
}

// Runs the service's side of the protocol under service_host_test.exe,
// which hands it the control once a file "deliver" appears. Wine's event
// log keeps nothing; its trace shows what was written.
ServiceOptions ServiceHostOptions(const char* control) {
  ServiceOptions options;
  options.binary = HostTestExe().string();
  options.arguments = {"host", control};
  options.env["WINEDEBUG"] = "+eventlog";
  return options;
}

TEST(WindowsService, ShutdownAndPreshutdownStopItAsStopDoesStoringEverythingSent) {
  for (const char* control : {"STOP", "SHUTDOWN", "PRESHUTDOWN"}) {
    SCOPED_TRACE(control);
    TempDir dir;
    const int port = FreePort();
    auto host = StartService(dir.path(), Settings(port), ServiceHostOptions(control));
    ASSERT_TRUE(host->WaitForLog("status RUNNING", 20s)) << host->Log();

    const std::string sent = NumberedLines(0, 60000);
    const auto client = SendAcknowledged(port, sent);
    WriteFile(dir.path() / "deliver", "");
    const auto status = host->WaitExit(20s);
    ASSERT_TRUE(status.has_value()) << host->Log();
    EXPECT_EQ(*status, 0) << host->Log();

    const std::string log = host->Log();
    const std::vector<std::string> statuses = Statuses(log);
    // In order: start pending (again each second while the start lasts),
    // running, taking the three stop controls (SERVICE_ACCEPT_STOP,
    // _SHUTDOWN and _PRESHUTDOWN: 0x105; again when interrogated), stop
    // pending, taking none, then stopped with no error. While pending, the
    // checkpoint only goes up and the wait hint covers the next one.
    const char* phases[] = {"START_PENDING", "RUNNING", "STOP_PENDING"};
    std::size_t at = 0;
    for (const char* phase : phases) {
      const std::string prefix = std::string("status ") + phase + " ";
      const std::size_t first = at;
      int lastCheckpoint = 0;
      for (; at < statuses.size() && statuses[at].rfind(prefix, 0) == 0; ++at) {
        const std::string& status = statuses[at];
        if (std::string(phase) == "RUNNING") {
          EXPECT_EQ(status, "status RUNNING accepts=261 checkpoint=0 wait=0 win32=0 service=0");
          continue;
        }
        EXPECT_GT(Field(status, "checkpoint"), lastCheckpoint) << log;
        EXPECT_GE(Field(status, "wait"), 2000) << log;
        EXPECT_EQ(Field(status, "accepts"), 0) << log;
        lastCheckpoint = Field(status, "checkpoint");
      }
      EXPECT_GT(at, first) << "no " << phase << " status in its place\n" << log;
    }
    ASSERT_EQ(at + 1, statuses.size()) << log;
    EXPECT_EQ(statuses.back(), "status STOPPED accepts=0 checkpoint=0 wait=0 win32=0 service=0")
        << log;
    EXPECT_NE(log.find("control INTERROGATE -> 0"), std::string::npos) << log;
    // A control it does not take: ERROR_CALL_NOT_IMPLEMENTED.
    EXPECT_NE(log.find("control PARAMCHANGE -> 120"), std::string::npos) << log;
    // A second stop control while stopping is taken and changes nothing.
    EXPECT_EQ(CountOccurrences(log, std::string("control ") + control + " -> 0"), 2) << log;

    const std::string stored = ReadLogDirectory(dir.path() / "log");
    EXPECT_EQ(stored.size(), sent.size());
    EXPECT_TRUE(stored == sent) << "the stored bytes differ from those sent";
    // The start and the stop, in the event log.
    EXPECT_NE(log.find("ReportEventW L\"" + std::to_string(port) + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("ReportEventW L\"on request\""), std::string::npos) << log;
  }
}

TEST(WindowsService, EventsReadFromTheMessageTableAndSayWhatEndedTheService) {
  const Ran messages = RunWine({ServicePath(HostTestExe()), "messages", ServicePath(ServiceExe())});
  EXPECT_EQ(messages.status, 0) << messages.output;
  EXPECT_NE(messages.output.find("message started severity=1: The service started: it listens on "
                                 "port 3000 and keeps chunks by save type 2."),
            std::string::npos)
      << messages.output;
  EXPECT_NE(messages.output.find("message error severity=3: fail to bind address to 3000"),
            std::string::npos)
      << messages.output;
  EXPECT_NE(messages.output.find("message stopped severity=1: The service stopped: on request."),
            std::string::npos)
      << messages.output;

  // A setting that fails closed: its ERROR line and the end, in the event
  // log; never running.
  TempDir dir;
  WriteFile(dir.path() / "deliver", "");
  auto host = StartService(dir.path(), Settings(FreePort()) + "MAX_CONNECTIONS=1k\n",
                           ServiceHostOptions("STOP"));
  const auto status = host->WaitExit(20s);
  ASSERT_TRUE(status.has_value()) << host->Log();
  EXPECT_EQ(*status, 1) << host->Log();
  const std::string log = host->Log();
  EXPECT_EQ(log.find("status RUNNING"), std::string::npos) << log;
  EXPECT_NE(log.find("status STOPPED accepts=0 checkpoint=0 wait=0 win32=1066 service=1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ReportEventW L\"invalid setting MAX_CONNECTIONS: \\\"1k\\\" is not a count"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ReportEventW L\"a setting cannot be honoured\""), std::string::npos) << log;
}

TEST(WindowsService, ADatabaseThatStopsAnsweringIsAnEventOnceEachTime) {
  MongoServer server;
  ASSERT_TRUE(TestServer(server));
  MongoServer absent = server;
  absent.port = FreePort();  // nothing listens there
  TempDir dir;
  const int port = FreePort();
  const fs::path credentials = dir.path() / "common" / "database" / "mongodb" / "mongodb_auth.json";
  fs::create_directories(credentials.parent_path());
  WriteFile(credentials, CredentialsJson(absent, server.password));
  auto host = StartService(dir.path(), Settings(port, 2), ServiceHostOptions("STOP"));
  ASSERT_TRUE(host->WaitForLog("status RUNNING", 20s)) << host->Log();

  // Away, away, back, away: a chunk each, on a connection of its own; the
  // credentials are read for every chunk.
  const bool reachable[] = {false, false, true, false};
  int chunks = 0;
  for (bool back : reachable) {
    WriteFile(credentials, CredentialsJson(back ? server : absent, server.password));
    {
      Client client(port);
      ASSERT_TRUE(client.connected());
      client.Send("a chunk " + std::to_string(chunks));
    }
    ++chunks;
    ASSERT_TRUE(host->WaitForLog("connection is closed from client", 20s, chunks)) << host->Log();
  }
  WriteFile(dir.path() / "deliver", "");
  const auto status = host->WaitExit(20s);
  ASSERT_TRUE(status.has_value()) << host->Log();
  EXPECT_EQ(*status, 0) << host->Log();

  // Every failed chunk on the console, as always; in the event log the
  // first failure since the start and the first since the success.
  const std::string log = host->Log();
  EXPECT_EQ(CountOccurrences(log, ErrorLine("{100 DB 접속에 실패 했습니다. {}}")), 3) << log;
  EXPECT_EQ(CountOccurrences(log, ",0xc0000002,"), 2) << log;
}

TEST(WindowsService, TheInstallerRegistersTheServiceAndItsRemovalKeepsLogsAndSettings) {
  const char* msi = std::getenv("LOGCOLLECTOR_TEST_MSI");
  const char* prefix = std::getenv("WINEPREFIX");
  ASSERT_TRUE(msi != nullptr && prefix != nullptr) << "LOGCOLLECTOR_TEST_MSI and WINEPREFIX";
  const std::string package = ServicePath(fs::path(msi));
  const fs::path installed = fs::path(prefix) / "drive_c" / "Program Files" / "logcollector";
  const std::string name = "logcollector";
  struct Removed {
    std::string package;
    fs::path installed;
    bool done = false;
    ~Removed() {
      if (!done) RunWine({"msiexec", "/x", package, "/qn"}, 120s);
      std::error_code ignored;
      fs::remove_all(installed, ignored);
    }
  } removed{package, installed};

  const Ran install = RunWine({"msiexec", "/i", package, "/qn"}, 120s);
  ASSERT_EQ(install.status, 0) << install.output;
  // Registered, not started: its settings come first.
  EXPECT_EQ(QueryService(name).state, kStopped);
  EXPECT_EQ(RegistryValue(ServiceKey(name), "ImagePath"),
            "\"C:\\Program Files\\logcollector\\logcollector.exe\" run-service");
  EXPECT_EQ(RegistryValue(ServiceKey(name), "ObjectName"), "NT SERVICE\\logcollector");
  EXPECT_EQ(RegistryValue(ServiceKey(name) + "\\Parameters", "WorkingDirectory"),
            "C:\\Program Files\\logcollector\\");
  const std::string eventSource =
      "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\logcollector";
  EXPECT_EQ(RegistryValue(eventSource, "EventMessageFile"),
            "C:\\Program Files\\logcollector\\logcollector.exe");
  for (const char* file : {"logcollector.exe", "LICENSE.txt", "config/app.env.example"}) {
    EXPECT_TRUE(fs::exists(installed / file)) << file;
  }

  const int port = FreePort();
  WriteSettings(installed, Settings(port));
  const std::string sent = StartStoreAndStop(name, port, installed);

  const Ran uninstall = RunWine({"msiexec", "/x", package, "/qn"}, 120s);
  ASSERT_EQ(uninstall.status, 0) << uninstall.output;
  removed.done = true;
  EXPECT_EQ(QueryService(name).state, 0) << "the service is still registered";
  EXPECT_EQ(RegistryValue(eventSource, "EventMessageFile"), "");
  EXPECT_FALSE(fs::exists(installed / "logcollector.exe"));
  EXPECT_FALSE(fs::exists(installed / "config" / "app.env.example"));
  EXPECT_EQ(ReadLogDirectory(installed / "log"), sent) << "the logs must stay";
  EXPECT_TRUE(fs::exists(installed / "config" / "app.env")) << "the settings must stay";
}

}  // namespace
