#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// The names of the minute files some minutes before the moment it was made:
// a test that named each file anew could cross a minute's end between
// writing a file and looking for it, and look for another name.
class MinuteNames {
 public:
  std::string Ago(std::chrono::minutes ago, const std::string& suffix = ".log") const {
    const std::time_t at = now_ - static_cast<std::time_t>(ago.count() * 60);
    std::tm local{};
    ::localtime_r(&at, &local);
    char name[32];
    std::strftime(name, sizeof name, "%Y%m%d-%H%M", &local);
    return name + suffix;
  }

 private:
  std::time_t now_ = std::time(nullptr);
};

// What "zstd -dc" gives for the file; fails the test when it refuses it.
std::string Decompressed(const fs::path& file) {
  const std::string command = "zstd -dc -- '" + file.string() + "' 2>&1";
  FILE* zstd = ::popen(command.c_str(), "r");
  if (zstd == nullptr) {
    ADD_FAILURE() << "cannot run zstd";
    return {};
  }
  std::string out;
  char buffer[1 << 16];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, zstd)) out.append(buffer, n);
  const int status = ::pclose(zstd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file << ": " << out.substr(0, 200);
  return out;
}

std::string Lines(const std::string& tag, std::size_t bytes) {
  std::string text;
  for (int n = 0; text.size() < bytes; ++n) {
    text += "<13>Jan  3 12:00:00 host app[42]: " + tag + " request " + std::to_string(n) +
            " served in " + std::to_string(n % 977) + " ms\n";
  }
  return text;
}

std::string KeepingSettings(int port, const std::string& keys) { return Settings(port) + keys; }

TEST(FileKeeping, MinuteFilesThereAtTheStartAreCompressedOrDeletedAndCounted) {
  const MinuteNames minute;
  TempDir dir;
  const fs::path log = dir.path() / "log";
  fs::create_directories(log);
  const std::string hourAgo = Lines("an hour ago", 2 << 20);
  const std::string twoHoursAgo = Lines("two hours ago", 1 << 20);
  WriteFile(log / minute.Ago(std::chrono::minutes(60)), hourAgo);
  WriteFile(log / minute.Ago(std::chrono::minutes(120)), twoHoursAgo);
  WriteFile(log / minute.Ago(std::chrono::minutes(3 * 24 * 60)), "three days ago\n");
  WriteFile(log / minute.Ago(std::chrono::minutes(4 * 24 * 60), ".log.zst"), "four days ago\n");
  WriteFile(log / "notes.log", "not a minute file\n");
  const int port = FreePort();
  const int metricsPort = FreePort();
  auto service = StartService(dir.path(), KeepingSettings(port,
                                                          "FILE_COMPRESSION=zstd\n"
                                                          "FILE_RETENTION=2d\n"
                                                          "METRICS_ADDRESS=127.0.0.1:" +
                                                              std::to_string(metricsPort) + "\n"));
  ASSERT_TRUE(Started(*service));
  const fs::path hour = log / minute.Ago(std::chrono::minutes(60), ".log.zst");
  const fs::path twoHours = log / minute.Ago(std::chrono::minutes(120), ".log.zst");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return fs::exists(hour) && fs::exists(twoHours) &&
               !fs::exists(log / minute.Ago(std::chrono::minutes(60)));
      },
      30s));
  EXPECT_EQ(Decompressed(hour), hourAgo);
  EXPECT_EQ(Decompressed(twoHours), twoHoursAgo);
  EXPECT_FALSE(fs::exists(log / minute.Ago(std::chrono::minutes(3 * 24 * 60))));
  EXPECT_FALSE(fs::exists(log / minute.Ago(std::chrono::minutes(4 * 24 * 60), ".log.zst")));
  EXPECT_EQ(ReadFile(log / "notes.log"), "not a minute file\n");
  // Chunks go on into the current minute's file, as ever.
  {
    Client client(port);
    client.Send("after the sweep\n");
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(log, ec)) {
          const std::string name = entry.path().filename().string();
          if (name.size() == 17 && name.ends_with(".log") && name != "notes.log" &&
              ReadFile(entry.path()) == "after the sweep\n") {
            return true;
          }
        }
        return false;
      },
      10s));
  const std::uint64_t compressedBytes = fs::file_size(hour) + fs::file_size(twoHours);
  // The sweep counts what it did once it has ended, after the directory's
  // last sync: later than the files show it.
  std::string page;
  EXPECT_TRUE(WaitUntil(
      [&] {
        page = HttpGet(metricsPort, "/metrics").body;
        return MetricValue(page, "logcollector_files_compressed_total") == 2;
      },
      30s))
      << page;
  EXPECT_EQ(MetricValue(page, R"(logcollector_file_bytes_compressed_total{stage="in"})"),
            hourAgo.size() + twoHoursAgo.size())
      << page;
  EXPECT_EQ(MetricValue(page, R"(logcollector_file_bytes_compressed_total{stage="out"})"),
            compressedBytes)
      << page;
  EXPECT_EQ(MetricValue(page, R"(logcollector_files_deleted_total{reason="retention"})"), 2)
      << page;
  EXPECT_EQ(MetricValue(page, R"(logcollector_files_deleted_total{reason="size"})"), 0) << page;
  EXPECT_EQ(MetricValue(page, "logcollector_log_directory_bytes"), compressedBytes) << page;
  const std::string said = service->Log();
  EXPECT_EQ(CountOccurrences(said, InfoLine("log directory: compressed 2 minute file(s), " +
                                            std::to_string(hourAgo.size() + twoHoursAgo.size()) +
                                            " bytes into " + std::to_string(compressedBytes) +
                                            "; deleted 2 file(s), 29 bytes (older than 2d)")),
            1)
      << said;
  EXPECT_EQ(service->Stop(), 0);
}

TEST(FileKeeping, OverItsBoundTheOldestMinutesGoAndTheCurrentOneStays) {
  const MinuteNames minute;
  TempDir dir;
  const fs::path log = dir.path() / "log";
  fs::create_directories(log);
  const std::string kib(1024, 'x');
  for (int hours : {5, 4, 3, 2}) {
    WriteFile(log / minute.Ago(std::chrono::minutes(60 * hours)), kib);
  }
  const int port = FreePort();
  auto service = StartService(dir.path(), KeepingSettings(port, "FILE_MAX_BYTES=2KiB\n"));
  ASSERT_TRUE(Started(*service));
  ASSERT_TRUE(
      WaitUntil([&] { return !fs::exists(log / minute.Ago(std::chrono::minutes(240))); }, 30s));
  EXPECT_FALSE(fs::exists(log / minute.Ago(std::chrono::minutes(300))));
  EXPECT_TRUE(fs::exists(log / minute.Ago(std::chrono::minutes(180))));
  EXPECT_TRUE(fs::exists(log / minute.Ago(std::chrono::minutes(120))));
  EXPECT_TRUE(service->WaitForLog(
      InfoLine("log directory: compressed 0 minute file(s), 0 bytes into 0; deleted 2 file(s), "
               "2048 bytes (over FILE_MAX_BYTES)")));
  EXPECT_EQ(service->Stop(), 0);
}

// The sweeps go on once a minute: a file that appears after the first one
// is compressed by a later one.
TEST(FileKeeping, AMinuteFileThatAppearsLaterIsCompressedWithinAMinute) {
  const MinuteNames minute;
  TempDir dir;
  const fs::path log = dir.path() / "log";
  fs::create_directories(log);
  // The first sweep's work shows that it is over.
  const std::string first = minute.Ago(std::chrono::minutes(40));
  WriteFile(log / first, "there at the start\n");
  const int port = FreePort();
  auto service = StartService(dir.path(), KeepingSettings(port, "FILE_COMPRESSION=zstd\n"));
  ASSERT_TRUE(Started(*service));
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(log / first); }, 30s));
  const std::string later = minute.Ago(std::chrono::minutes(30));
  WriteFile(log / later, "a late file\n");
  // The README promises a sweep at least once a minute; the rest is the
  // machine's slack.
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(log / later); }, 90s));
  EXPECT_EQ(Decompressed(log / (later + ".zst")), "a late file\n");
  EXPECT_EQ(service->Stop(), 0);
}

TEST(FileKeepingSettings, OneThatCannotBeHonouredStopsTheServiceBeforeItListens) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"FILE_COMPRESSION=gzip",
       "FILE_COMPRESSION: \"gzip\" is not a compression that this build has (zstd)"},
      {"FILE_RETENTION=30",
       "FILE_RETENTION: \"30\" is not a duration: it has no unit (a whole number with m, h or d, "
       "such as 90m, 36h or 30d)"},
      {"FILE_RETENTION=0d",
       "FILE_RETENTION: \"0d\" is not a duration: it is zero (a whole number with m, h or d, "
       "such as 90m, 36h or 30d)"},
      {"FILE_MAX_BYTES=0",
       "FILE_MAX_BYTES: \"0\" is not a size: it is zero (a byte count, or one with KiB, MiB or "
       "GiB)"},
      {"FILE_MAX_BYTES=lots",
       "FILE_MAX_BYTES: \"lots\" is not a size: it does not start with digits (a byte count, or "
       "one with KiB, MiB or GiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    auto service = StartService(dir.path(), Settings(FreePort()) + c.line + "\n");
    EXPECT_EQ(service->WaitExit(20s), 1);
    const std::string log = service->Log();
    EXPECT_EQ(CountOccurrences(
                  log, ErrorLine("invalid setting " + c.error + "; the service does not start")),
              1)
        << log;
    EXPECT_EQ(CountOccurrences(log, "Debugger Start"), 0) << log;
  }
  // All three at once: each said.
  TempDir dir;
  auto service =
      StartService(dir.path(), Settings(FreePort()) +
                                   "FILE_COMPRESSION=lz4\nFILE_RETENTION=1w\nFILE_MAX_BYTES=1GB\n");
  EXPECT_EQ(service->WaitExit(20s), 1);
  const std::string log = service->Log();
  for (const char* key : {"FILE_COMPRESSION", "FILE_RETENTION", "FILE_MAX_BYTES"}) {
    EXPECT_EQ(CountOccurrences(log, ErrorStart(std::string("invalid setting ") + key + ": ")), 1)
        << log;
  }
  EXPECT_EQ(CountOccurrences(log, "; the service does not start"), 3) << log;
}

// With another save type the keys are not used: each one set is a warning,
// its value unchecked, and the directory is left as it is.
TEST(FileKeepingSettings, WithAnotherSaveTypeEachKeySetIsOneWarningAndUnchecked) {
  const MinuteNames minute;
  TempDir dir;
  const fs::path log = dir.path() / "log";
  fs::create_directories(log);
  WriteFile(log / minute.Ago(std::chrono::minutes(600)), "old\n");
  const int port = FreePort();
  auto service = StartService(dir.path(), Settings(port, 3) +
                                              "FILE_COMPRESSION=gzip\nFILE_RETENTION=\n"
                                              "FILE_MAX_BYTES=lots\n");
  ASSERT_TRUE(Started(*service));
  {
    Client client(port);
    client.Send("logged only\n");
  }
  ASSERT_TRUE(service->WaitForLog("connection is closed from client"));
  const std::string said = service->Log();
  EXPECT_EQ(
      CountOccurrences(said,
                       "WARN\x1b[0m FILE_COMPRESSION is set, but the save type is not 1: it is "
                       "not used"),
      1)
      << said;
  EXPECT_EQ(CountOccurrences(said,
                             "WARN\x1b[0m FILE_MAX_BYTES is set, but the save type is not 1: it is "
                             "not used"),
            1)
      << said;
  EXPECT_EQ(CountOccurrences(said, "FILE_RETENTION"), 0) << said;
  EXPECT_EQ(ReadFile(log / minute.Ago(std::chrono::minutes(600))), "old\n");
  EXPECT_EQ(service->Stop(), 0);
}

// SIGKILL at random moments of a large file's compression, then a start
// that finishes it: every byte of the minute is in its ".log" or its
// ".log.zst", exactly once, at every moment.
TEST(FileKeepingCrash, AKillAtAnyMomentOfACompressionLeavesEveryByteExactlyOnce) {
  const MinuteNames minute;
  constexpr int kRounds = 20;
  const std::string bytes = Lines("killed", 48 << 20);
  int cutWhileWriting = 0;      // the ".log.zst" was being written
  int cutBeforeTheRemoval = 0;  // it was written, the ".log" still there
  TempDir dir;
  const fs::path log = dir.path() / "log";
  const std::string name = minute.Ago(std::chrono::minutes(90));
  const fs::path plain = log / name;
  const fs::path compressed = log / (name + ".zst");
  auto freshDirectory = [&] {
    fs::remove_all(log);
    fs::create_directories(log);
    WriteFile(plain, bytes);
  };
  const fs::path compressing = log / ("." + name + ".zst.compressing");
  // Until the compression's own file appears, at most a second: a kill
  // then falls within the compression, or just after it.
  auto compressionBegins = [&] {
    for (int tries = 0; tries < 1000 && !fs::exists(compressing) && fs::exists(plain); ++tries) {
      std::this_thread::sleep_for(1ms);
    }
  };
  // How long this machine takes to write the ".log.zst": the kills fall
  // within half as long again from the compression's start. A kill that
  // found the compression done shows it faster now (the machine's other
  // load comes and goes): the next kill falls within that kill's delay.
  freshDirectory();
  std::chrono::milliseconds took{};
  {
    auto service = StartService(dir.path(), KeepingSettings(FreePort(), "FILE_COMPRESSION=zstd\n"));
    ASSERT_TRUE(Started(*service));
    compressionBegins();
    const auto began = std::chrono::steady_clock::now();
    for (int tries = 0; tries < 60000 && fs::exists(compressing); ++tries) {
      std::this_thread::sleep_for(1ms);
    }
    took = std::chrono::duration_cast<std::chrono::milliseconds>(
        (std::chrono::steady_clock::now() - began) * 3 / 2);
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(plain); }, 60s));
    EXPECT_EQ(service->Stop(), 0);
  }
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    freshDirectory();
    const std::string settings = KeepingSettings(FreePort(), "FILE_COMPRESSION=zstd\n");
    {
      auto service = StartService(dir.path(), settings);
      ASSERT_TRUE(Started(*service));
      compressionBegins();
      const auto began = std::chrono::steady_clock::now();
      std::uniform_int_distribution<long> delayMs(0, took.count());
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
      service->Kill();
      (void)service->WaitExit(10s);
      if (!fs::exists(plain) && !fs::exists(compressing)) {
        took = std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - began));
      }
    }
    // As the kill left it: the whole minute in one of the two files (both
    // only in the moment between the ".log.zst"'s rename and the ".log"'s
    // removal, which the next start finishes).
    const bool plainWhole = fs::exists(plain) && ReadFile(plain) == bytes;
    const bool compressedWhole = fs::exists(compressed) && Decompressed(compressed) == bytes;
    EXPECT_TRUE(plainWhole || compressedWhole);
    EXPECT_TRUE(!fs::exists(plain) || plainWhole);
    EXPECT_TRUE(!fs::exists(compressed) || compressedWhole);
    if (fs::exists(compressing)) ++cutWhileWriting;
    if (fs::exists(plain) && fs::exists(compressed)) ++cutBeforeTheRemoval;
    auto service = StartService(dir.path(), settings);
    ASSERT_TRUE(Started(*service));
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(plain); }, 60s));
    EXPECT_EQ(service->Stop(), 0);
    EXPECT_EQ(Decompressed(compressed), bytes);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(log)) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{name + ".zst"});
  }
  std::printf(
      "[ kills    ] of %d kills (the last within %lld ms), %d came while the .log.zst was "
      "written, %d before the .log's removal\n",
      kRounds, static_cast<long long>(took.count()), cutWhileWriting, cutBeforeTheRemoval);
  // Kills that all came before or after the compression would prove nothing.
  EXPECT_GT(cutWhileWriting + cutBeforeTheRemoval, 0);
}

}  // namespace
