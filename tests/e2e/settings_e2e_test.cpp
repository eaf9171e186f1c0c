/*
 * Starts the service in a temporary directory for each case and judges it by its log and exit
 * code. The tests of a successful start run the service with a settings file, an environment or
 * both, reduce the log to its messages and compare only how these begin, since more lines may
 * follow. The tests of a refused start wait for exit code 1 first, so that the log they read is
 * final, and then require that no start line was written.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "support/service.hpp"

namespace {

using namespace testsupport;

// Starts the service with the given settings file and environment and
// returns its log once the start line is written.
std::string StartupLog(std::string_view settings,
                       const std::map<std::string, std::string>& env = {},
                       const char* fileName = "app.env") {
  // Declared before the service, so destroyed after it: the directory outlives the process object
  // that runs in it.
  TempDir dir;
  if (!settings.empty()) WriteFile(dir.path() / "config" / fileName, settings);
  auto service = StartService(dir.path(), "", {.env = env});
  // An EXPECT, because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns a string.
  EXPECT_TRUE(Started(*service));
  return service->Log();
}

// The messages of the start-up lines, in order.
std::string Messages(const std::string& log) {
  std::string messages;
  // A message begins behind the colour reset and its space, 5 bytes in all, and runs to the line
  // feed: "\x1b[0m LogType [file]\n" gives "LogType [file]|". On a last line without a line feed,
  // end is npos and substr takes what is left.
  for (std::size_t pos = log.find("\x1b[0m "); pos != std::string::npos;
       pos = log.find("\x1b[0m ", pos + 1)) {
    std::size_t end = log.find('\n', pos);
    messages += log.substr(pos + 5, end - pos - 5) + "|";
  }
  return messages;
}

// Numbers outside the known types still start the service: -5 is shown as type 0 and 7 as type 7,
// both logging to the console. 08 does not count as a number, so the whole file is dropped, its
// valid port too: port 3000, type 1, and no LogType line before it.
TEST(Startup, SaveTypeAndPortChooseTheStartLines) {
  const std::string port = std::to_string(FreePort());
  struct Case {
    std::string settings;
    std::string expected;
  } cases[] = {
      {"SAVE_TYPE=2\nPORT=\n", "LogType [database]|Debugger Start - port , type 2|"},
      {"SAVE_TYPE=0\nPORT=\n",
       "LogType [console]|Debugger Start - default|Debugger Start - port 3000, type 1|"},
      {"SAVE_TYPE=-5\nPORT=" + port + "\n",
       "LogType [console]|Debugger Start - port " + port + ", type 0|"},
      {"SAVE_TYPE=7\nPORT=" + port + "\n",
       "LogType [console]|Debugger Start - port " + port + ", type 7|"},
      {"SAVE_TYPE=08\nPORT=" + port + "\n",
       "Debugger Start - default|Debugger Start - port 3000, type 1|"},
  };
  for (const auto& c : cases) {
    const std::string messages = Messages(StartupLog(c.settings));
    EXPECT_TRUE(messages.starts_with(c.expected)) << c.settings << "\n" << messages;
  }
}

TEST(Startup, EnvironmentOverridesTheFile) {
  const std::string port = std::to_string(FreePort());
  // The file and the environment differ in both values, so the expected line appears only if both
  // overrides win.
  std::string log = StartupLog("SAVE_TYPE=3\nPORT=1\n", {{"SAVE_TYPE", "1"}, {"PORT", port}});
  EXPECT_TRUE(
      Messages(log).starts_with("LogType [file]|Debugger Start - port " + port + ", type 1|"))
      << log;
}

TEST(Startup, EnvironmentNamesIgnoreCaseOnWindowsOnly) {
  const std::string port = std::to_string(FreePort());
  std::string log = StartupLog("SAVE_TYPE=3\nPORT=" + port + "\n", {{"save_type", "1"}});
  // Where case matters, save_type is ignored and the file's type 3 stands, which logs to the
  // console; where it does not, the override gives type 1, the file.
  const std::string expected = ServiceLauncher().empty() ? "LogType [console]|" : "LogType [file]|";
  EXPECT_TRUE(Messages(log).starts_with(expected)) << log;
}

TEST(Startup, LocalTimeAndItsOffsetFollowTheTimeZone) {
  struct Case {
    const char* zone;
    const char* offset;
    int minutesEast;
  } cases[] = {{"Asia/Tokyo", "+09:00", 540},
               {"Asia/Kolkata", "+05:30", 330},
               {"America/Caracas", "-04:00", -240}};
  for (const auto& c : cases) {
    const std::string log = StartupLog("SAVE_TYPE=3\nPORT=\n", {{"TZ", c.zone}});
    const std::time_t now = std::time(nullptr);
    // "YYYY-MM-DD hh:mm:ss.fraction+hh:mm" at the start of the first line.
    std::tm stamp{};
    ASSERT_NE(strptime(log.c_str(), "%Y-%m-%d %H:%M:%S", &stamp), nullptr) << log;
    // The date and time fill positions 0 to 18; a search from the start would stop at the date's
    // first hyphen.
    const std::size_t offsetAt = log.find_first_of("+-Z", 19);
    ASSERT_NE(offsetAt, std::string::npos) << log;
    EXPECT_EQ(log.substr(offsetAt, 6), c.offset) << c.zone << "\n" << log;
    // timegm reads the local fields as if they were UTC, so the offset is taken off again: 09:00
    // in Tokyo less 540 * 60 s is 00:00 UTC. For Caracas the negative offset adds four hours.
    const std::time_t shown = timegm(&stamp) - c.minutesEast * 60;
    // The minute covers the time between writing the first line and reading the clock here.
    EXPECT_LE(std::abs(now - shown), 60) << c.zone << "\n" << log;
  }
}

TEST(Startup, JsonSettingsFileIsTakenFirstAndFailsAsDotenv) {
  TempDir dir;
  WriteFile(dir.path() / "config" / "app.env", "SAVE_TYPE=2\nPORT=4000\n");
  WriteFile(dir.path() / "config" / "app.json", "{\"SAVE_TYPE\": 2}\n");
  auto service = StartService(dir.path(), "");
  ASSERT_TRUE(Started(*service));
  // Port 3000 and type 1 come from neither file: app.json was chosen, failed to load, and app.env
  // was not tried after it. The service still starts because app.json names no optional key.
  EXPECT_TRUE(Messages(service->Log())
                  .starts_with("Debugger Start - default|Debugger Start - port 3000, type 1|"))
      << service->Log();
}

// A file that cannot be loaded must not fall back to the defaults when it
// asks for anything that they would drop: it would then serve everyone, in
// clear text, on the default port.
TEST(Startup, UnloadableFileNamingAnOptionalKeyStopsTheService) {
  const std::string port = std::to_string(FreePort());
  struct Case {
    std::string file;
    std::string settings;
    std::map<std::string, std::string> env;
    // The key as the log spells it, in upper case even where the file has it in lower case.
    std::string named;
  } cases[] = {
      {"app.env",
       "SAVE_TYPE=08\nPORT=" + port + "\nTLS_CERT_FILE=server.pem\n",
       {},
       "TLS_CERT_FILE"},
      {"app.env", "TLS_KEY_FILE=server.key\nSAVE_TYPE=08\n", {}, "TLS_KEY_FILE"},
      {"app.env", "SAVE_TYPE=08\ntls_client_ca_file=ca.pem\n", {}, "TLS_CLIENT_CA_FILE"},
      {"app.env", "SAVE_TYPE=08\nALLOWED_SENDERS=10.0.0.0/8\n", {}, "ALLOWED_SENDERS"},
      {"app.env", "SAVE_TYPE=08\nREMOTE_TLS_CA_FILE=ca.pem\n", {}, "REMOTE_TLS_CA_FILE"},
      {"app.env", "SAVE_TYPE=08\nPROXY_PROTOCOL_FROM=127.0.0.1\n", {}, "PROXY_PROTOCOL_FROM"},
      {"app.env", "SAVE_TYPE=08\nMETRICS_ADDRESS=127.0.0.1:9\n", {}, "METRICS_ADDRESS"},
      // Not readable as settings at all: the key is known by its word.
      {"app.json", "{\"ALLOWED_SENDERS\": \"10.0.0.0/8\"}\n", {}, "ALLOWED_SENDERS"},
      // The file loads; the environment's override does not.
      {"app.env",
       "SAVE_TYPE=1\nPORT=" + port + "\nALLOWED_SENDERS=10.0.0.0/8\n",
       {{"SAVE_TYPE", "08"}},
       "ALLOWED_SENDERS"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.path() / "config" / c.file, c.settings);
    auto service = StartService(dir.path(), "", {.env = c.env});
    EXPECT_EQ(service->WaitExit(20s), 1) << c.settings << service->Log();
    const std::string log = service->Log();
    EXPECT_EQ(CountOccurrences(log, ErrorStart("invalid settings file: ")), 1) << log;
    EXPECT_NE(log.find("(it names " + c.named + "); the service does not start"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Debugger Start"), std::string::npos) << log;
  }
}

// One start names every setting that it cannot honour, not only the first
// of those that are checked together.
TEST(Startup, EverySettingItCannotHonourIsNamedInOneStart) {
  const std::string port = std::to_string(FreePort());
  struct Case {
    std::string settings;
    std::vector<std::string> named;
  } cases[] = {
      {"SAVE_TYPE=2\nPORT=" + port + "\nSPOOL_DIR=missing\nSPOOL_MAX_BYTES=1GB\n",
       {"SPOOL_DIR: \"missing\" is not a directory", "SPOOL_MAX_BYTES: \"1GB\" is not a size"}},
      {"SAVE_TYPE=1\nPORT=" + port +
           "\nTLS_CERT_FILE=server.pem\nTLS_KEY_FILE=server.key\nTLS_CLIENT_CA_FILE=ca.pem\n",
       {"TLS_CERT_FILE", "TLS_KEY_FILE", "TLS_CLIENT_CA_FILE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    TempDir dir;
    auto service = StartService(dir.path(), c.settings);
    EXPECT_EQ(service->WaitExit(20s), 1) << service->Log();
    const std::string log = service->Log();
    for (const std::string& named : c.named) {
      EXPECT_EQ(CountOccurrences(log, ErrorStart("invalid setting " + named)), 1) << log;
    }
    // Counts all refusals together, so a setting refused beyond those listed fails the case too.
    EXPECT_EQ(CountOccurrences(log, "; the service does not start"),
              static_cast<int>(c.named.size()))
        << log;
    EXPECT_EQ(log.find("Debugger Start"), std::string::npos) << log;
  }
}

}  // namespace
