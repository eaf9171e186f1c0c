#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/files/compressed_file.hpp"
#include "storage/files/keeper.hpp"
#include "storage/files/minute_file.hpp"
#include "support/service.hpp"

namespace {

namespace fs = std::filesystem;
using logcollector::storage::files::Keeper;
using logcollector::storage::files::KeepingSettings;
using logcollector::storage::files::Minute;
using logcollector::storage::files::MinuteEnd;
using logcollector::storage::files::ParseMinuteFileName;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The local zone for the test's length, put back after it.
class Zone {
 public:
  explicit Zone(const char* zone) {
    if (const char* was = std::getenv("TZ")) was_ = was;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~Zone() {
    if (was_) {
      ::setenv("TZ", was_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> was_;
};

// What "zstd -dc" gives: every frame's bytes in order, skippable ones skipped.
std::string Decompress(const fs::path& file) {
  const std::string compressed = ReadFile(file);
  std::string out;
  ZSTD_DStream* stream = ZSTD_createDStream();
  ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
  std::string block(ZSTD_DStreamOutSize(), '\0');
  std::size_t last = 0;
  while (input.pos < input.size) {
    ZSTD_outBuffer output{block.data(), block.size(), 0};
    last = ZSTD_decompressStream(stream, &output, &input);
    if (ZSTD_isError(last)) {
      ZSTD_freeDStream(stream);
      ADD_FAILURE() << file << ": " << ZSTD_getErrorName(last);
      return out;
    }
    out.append(block.data(), output.pos);
  }
  ZSTD_freeDStream(stream);
  EXPECT_EQ(last, 0u) << file << " ends inside a frame";
  return out;
}

std::vector<std::string> Names(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Lines enough to span several of the compression's blocks.
std::string Lines(const std::string& tag, int count) {
  std::string text;
  for (int n = 0; n < count; ++n) text += tag + " line " + std::to_string(n) + "\n";
  return text;
}

// 2027-01-03 12:00:00 UTC, the sweeps' now (the zone is UTC unless a test
// says otherwise).
constexpr std::int64_t kNow = 1798977600;

TEST(MinuteFileName, OnlyTheNamesTheServiceMakesAreMinuteFiles) {
  struct Case {
    std::string name;
    bool minute;
    bool compressed = false;
  };
  const Case cases[] = {
      {"20270103-1159.log", true},
      {"20270103-1159.log.zst", true, true},
      {"20240229-0000.log", true},
      {"20230229-0000.log", false},  // no such day
      {"20270103-2400.log", false},
      {"20270103-1160.log", false},
      {"20271303-1159.log", false},
      {"20270103-1159.LOG", false},
      {"20270103-1159.log.gz", false},
      {"20270103-1159.log.zst.tmp", false},
      {"2027013-11590.log", false},
      {"20270103_1159.log", false},
      {"2027010+-1159.log", false},
      {".20270103-1159.log", false},
      {".20270103-1159.log.zst.compressing", false},
      {"x20270103-1159.log", false},
      {"notes.log", false},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseMinuteFileName(c.name);
    EXPECT_EQ(parsed.has_value(), c.minute) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->compressed, c.compressed) << c.name;
    }
  }
  const Minute minute{2027, 1, 3, 11, 59};
  EXPECT_EQ(logcollector::storage::files::MinuteFileNameText(minute, false), "20270103-1159.log");
  EXPECT_TRUE(logcollector::storage::files::IsTemporaryName(
      logcollector::storage::files::CompressingName(minute)));
  EXPECT_TRUE(logcollector::storage::files::IsTemporaryName(
      logcollector::storage::files::RemovingName(minute, true)));
  EXPECT_FALSE(logcollector::storage::files::IsTemporaryName(".20270103-1159.log.compressing"));
  EXPECT_FALSE(logcollector::storage::files::IsTemporaryName(".notes.removing"));
  EXPECT_FALSE(logcollector::storage::files::IsTemporaryName("20270103-1159.log.removing"));
}

TEST(MinuteEnd, IsTheEndOfTheLatestOccurrenceThatHasBegun) {
  Zone berlin("Europe/Berlin");
  // 2026-10-25 02:30 happens twice in Berlin: at 00:30 UTC (summer time),
  // then at 01:30 UTC.
  const Minute repeated{2026, 10, 25, 2, 30};
  const std::int64_t first = 1792888200;
  const std::int64_t second = 1792891800;
  EXPECT_EQ(MinuteEnd(repeated, first - 1), std::nullopt);
  EXPECT_EQ(MinuteEnd(repeated, first), first + 60);
  EXPECT_EQ(MinuteEnd(repeated, second - 1), first + 60);
  EXPECT_EQ(MinuteEnd(repeated, second + 3600), second + 60);
  // 2026-03-29 02:30 never happens there: taken at winter time's offset.
  const Minute skipped{2026, 3, 29, 2, 30};
  EXPECT_EQ(MinuteEnd(skipped, 1774747800 + 600), 1774747800 + 60);
  EXPECT_EQ(MinuteEnd(skipped, 1774747800 - 1), std::nullopt);
  // An ordinary minute of winter time.
  EXPECT_EQ(MinuteEnd({2027, 1, 3, 13, 0}, kNow + 7200), kNow + 60);
  Zone utc("UTC");
  EXPECT_EQ(MinuteEnd({2027, 1, 3, 11, 59}, kNow), kNow);
  EXPECT_EQ(MinuteEnd({2027, 1, 3, 12, 1}, kNow), std::nullopt);
}

class KeeperTest : public ::testing::Test {
 protected:
  KeeperTest() : utc_("UTC"), log_(dir_.path() / "log") { fs::create_directories(log_); }

  fs::path Log(const std::string& name) const { return log_ / name; }

  logcollector::storage::files::SweepReport Sweep(KeepingSettings settings,
                                                  std::int64_t now = kNow) {
    Keeper keeper(log_.string(), std::move(settings));
    return keeper.Sweep(now);
  }

  static KeepingSettings Compressing() {
    KeepingSettings settings;
    settings.compress = true;
    return settings;
  }

  Zone utc_;
  TempDir dir_;
  fs::path log_;
};

TEST_F(KeeperTest, OnlyFinishedMinuteFilesAreCompressedAndTheirBytesComeBackExactly) {
  const std::string old = Lines("old", 200000);  // about 3 MiB: several blocks
  WriteFile(Log("20270103-1100.log"), old);
  // The current minute, one that ended less than a minute ago, and one
  // whose name is ahead of the clock: never touched.
  WriteFile(Log("20270103-1200.log"), "current\n");
  WriteFile(Log("20270103-1159.log"), "just ended\n");
  WriteFile(Log("20270103-1230.log"), "ahead\n");
  // Not the service's files, whatever their names.
  WriteFile(Log("notes.log"), "notes\n");
  WriteFile(Log(".20270103-1101.log"), "hidden\n");
  WriteFile(dir_.path() / "elsewhere.log", "linked to\n");
  fs::create_symlink(dir_.path() / "elsewhere.log", Log("20270103-1102.log"));
  fs::create_directory(Log("20270103-1103.log"));
  ASSERT_EQ(::mkfifo(Log("20270103-1104.log").c_str(), 0644), 0);

  const auto report = Sweep(Compressing());

  EXPECT_EQ(report.compressed, 1u);
  EXPECT_EQ(report.bytesIn, old.size());
  EXPECT_EQ(report.bytesOut, fs::file_size(Log("20270103-1100.log.zst")));
  EXPECT_LT(report.bytesOut, old.size() / 4);
  EXPECT_EQ(Decompress(Log("20270103-1100.log.zst")), old);
  EXPECT_EQ(Names(log_), (std::vector<std::string>{
                             ".20270103-1101.log", "20270103-1100.log.zst", "20270103-1102.log",
                             "20270103-1103.log", "20270103-1104.log", "20270103-1159.log",
                             "20270103-1200.log", "20270103-1230.log", "notes.log"}));
  EXPECT_EQ(ReadFile(Log("20270103-1102.log")), "linked to\n");
  EXPECT_EQ(ReadFile(dir_.path() / "elsewhere.log"), "linked to\n");
  EXPECT_EQ(report.directoryBytes, report.bytesOut + 8 + 11 + 6);
  // A sweep with nothing to do does nothing.
  const auto again = Sweep(Compressing());
  EXPECT_FALSE(again.DidSomething());
  EXPECT_EQ(again.directoryBytes, report.directoryBytes);
}

TEST_F(KeeperTest, BytesAddedAfterTheCompressionBecomeAFurtherFrameOfTheSameFile) {
  WriteFile(Log("20261025-0230.log"), "first occurrence\n");
  Sweep(Compressing());
  // The hour repeats, or the clock was set back: the same name again.
  WriteFile(Log("20261025-0230.log"), "second occurrence\n");
  const auto report = Sweep(Compressing());
  EXPECT_EQ(report.compressed, 1u);
  EXPECT_EQ(Decompress(Log("20261025-0230.log.zst")), "first occurrence\nsecond occurrence\n");
  EXPECT_EQ(Names(log_), std::vector<std::string>{"20261025-0230.log.zst"});
}

// A crash after the ".log.zst" took its new contents and before the ".log"
// went leaves both; the next sweep removes the ".log" without compressing
// its bytes again, or compresses only what it gained after them.
TEST_F(KeeperTest, ACompressionCutBeforeTheLogFileWentIsFinishedWithoutRepeatingBytes) {
  struct Case {
    std::string name;
    std::string added;  // to the same file after its compression
  };
  const Case cases[] = {{"nothing added", ""}, {"bytes added", "gained after\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(log_);
    fs::create_directories(log_);
    const std::string bytes = Lines("cut", 50000);
    WriteFile(Log("20270102-0900.log"), bytes);
    // A second name for the same file brings it back as the crash would
    // have left it.
    fs::create_hard_link(Log("20270102-0900.log"), dir_.path() / "kept");
    Sweep(Compressing());
    ASSERT_FALSE(fs::exists(Log("20270102-0900.log")));
    fs::rename(dir_.path() / "kept", Log("20270102-0900.log"));
    if (!c.added.empty()) {
      std::ofstream(Log("20270102-0900.log"), std::ios::app) << c.added;
    }
    const auto report = Sweep(Compressing());
    EXPECT_EQ(Decompress(Log("20270102-0900.log.zst")), bytes + c.added);
    EXPECT_EQ(report.compressed, c.added.empty() ? 0u : 1u);
    EXPECT_EQ(report.bytesIn, c.added.size());
    EXPECT_EQ(Names(log_), std::vector<std::string>{"20270102-0900.log.zst"});
  }
}

// Another file of the same name is all compressed, even when it begins with
// the first one's bytes and the system gave it the first one's inode.
TEST_F(KeeperTest, AnotherFileOfTheSameNameIsCompressedWhole) {
  WriteFile(Log("20270102-0900.log"), "the first file's bytes\n");
  Sweep(Compressing());
  WriteFile(Log("20270102-0900.log"), "the first file's bytes\nand more\n");
  Sweep(Compressing());
  EXPECT_EQ(Decompress(Log("20270102-0900.log.zst")),
            "the first file's bytes\nthe first file's bytes\nand more\n");
}

TEST_F(KeeperTest, TemporaryNamesThatACrashLeftAreRemovedAndNothingElse) {
  WriteFile(Log("20270102-0900.log"), "whole\n");
  WriteFile(Log(".20270102-0900.log.zst.compressing"), "a partial frame");
  WriteFile(Log(".20270102-0800.log.removing"), "was being removed\n");
  WriteFile(Log(".20270102-0800.log.zst.removing"), "was being removed\n");
  WriteFile(Log(".notes.removing"), "someone's\n");
  WriteFile(Log(".20270102-0900.log.compressing"), "someone's\n");
  fs::create_directory(Log(".20270102-0700.log.zst.compressing"));
  const auto report = Sweep(KeepingSettings{.maxBytes = 1 << 20});
  EXPECT_FALSE(report.DidSomething());
  EXPECT_EQ(Names(log_), (std::vector<std::string>{".20270102-0700.log.zst.compressing",
                                                   ".20270102-0900.log.compressing",
                                                   ".notes.removing", "20270102-0900.log"}));
  EXPECT_EQ(ReadFile(Log("20270102-0900.log")), "whole\n");
}

TEST_F(KeeperTest, FilesPastTheRetentionAreDeletedAndNoOthers) {
  // Ends of minutes, against a retention of 90 minutes at 12:00.
  WriteFile(Log("20270103-1028.log"), "ended 91 min ago\n");      // 10:29
  WriteFile(Log("20270103-1027.log.zst"), "ended 92 min ago\n");  // 10:28
  WriteFile(Log("20270103-1029.log"), "ended 90 min ago\n");      // kept: not longer
  WriteFile(Log("20261203-1200.log"), "a month ago\n");
  WriteFile(Log("20261203-1200.log.zst"), "a month ago too\n");
  WriteFile(Log("20270103-1200.log"), "current\n");
  WriteFile(Log("20280103-1200.log"), "ahead of the clock\n");
  WriteFile(Log("20250103-1200.txt"), "not a minute file\n");
  KeepingSettings settings;
  settings.retention = std::chrono::minutes(90);
  settings.retentionText = "90m";
  const auto report = Sweep(settings);
  EXPECT_EQ(report.deletedForAge, 4u);
  EXPECT_EQ(report.deletedForSize, 0u);
  EXPECT_EQ(report.bytesDeleted, 17u + 17u + 12u + 16u);
  EXPECT_EQ(Names(log_), (std::vector<std::string>{"20250103-1200.txt", "20270103-1029.log",
                                                   "20270103-1200.log", "20280103-1200.log"}));
}

TEST_F(KeeperTest, OverTheBoundTheOldestMinutesGoFirstButNeverTheCurrentOne) {
  const std::string kib(1024, 'x');
  // Oldest first: 09:00 (both files), 10:00, 11:00; then the current one.
  WriteFile(Log("20270103-0900.log.zst"), kib);
  WriteFile(Log("20270103-0900.log"), kib);
  WriteFile(Log("20270103-1000.log.zst"), kib);
  WriteFile(Log("20270103-1100.log"), kib);
  WriteFile(Log("20270103-1200.log"), kib + kib);
  KeepingSettings settings;
  settings.maxBytes = 3 * 1024;
  auto report = Sweep(settings);
  EXPECT_EQ(report.deletedForSize, 3u);
  EXPECT_EQ(report.directoryBytes, 3u * 1024);
  EXPECT_EQ(Names(log_), (std::vector<std::string>{"20270103-1100.log", "20270103-1200.log"}));
  // Alone over the bound, the current minute stays.
  settings.maxBytes = 1024;
  report = Sweep(settings);
  EXPECT_EQ(report.deletedForSize, 1u);
  EXPECT_EQ(Names(log_), std::vector<std::string>{"20270103-1200.log"});
  EXPECT_EQ(report.directoryBytes, 2u * 1024);
}

// Age first, then size, then compression: a file past the retention counts
// as retention, and the bound is judged before compression shrinks files.
TEST_F(KeeperTest, ASweepDeletesByAgeThenBySizeThenCompresses) {
  WriteFile(Log("20261203-1200.log"), Lines("a month ago", 1000));
  WriteFile(Log("20270103-1000.log"), Lines("ten", 1000));
  WriteFile(Log("20270103-1100.log"), Lines("eleven", 1000));
  KeepingSettings settings = Compressing();
  settings.retention = std::chrono::hours(24 * 30);
  settings.retentionText = "30d";
  settings.maxBytes = fs::file_size(Log("20270103-1100.log"));
  const auto report = Sweep(settings);
  EXPECT_EQ(report.deletedForAge, 1u);
  EXPECT_EQ(report.deletedForSize, 1u);
  EXPECT_EQ(report.compressed, 1u);
  EXPECT_EQ(Names(log_), std::vector<std::string>{"20270103-1100.log.zst"});
  EXPECT_EQ(Decompress(Log("20270103-1100.log.zst")), Lines("eleven", 1000));
}

TEST(CompressedFileTrailer, IsReadBackOnlyFromItsOwnEnd) {
  const logcollector::storage::files::Trailer trailer{
      {7, 1234567, 1798977600123456789}, 99, 0xDEADBEEF};
  const std::string encoded = logcollector::storage::files::EncodeTrailer(trailer);
  ASSERT_EQ(encoded.size(), logcollector::storage::files::kTrailerBytes);
  EXPECT_EQ(logcollector::storage::files::DecodeTrailer("frames before it" + encoded), trailer);
  EXPECT_EQ(logcollector::storage::files::DecodeTrailer(encoded.substr(1)), std::nullopt);
  std::string other = encoded;
  other[9] ^= 1;  // another program's skippable frame
  EXPECT_EQ(logcollector::storage::files::DecodeTrailer(other), std::nullopt);
}

}  // namespace

namespace {

// Appends that always overlap one another must not keep a rename of a
// minute file waiting for ever: the sweep would never finish.
TEST(AppendGate, ARenameGetsItsTurnBetweenAppendsThatNeverPause) {
  logcollector::storage::files::AppendGate gate;
  std::atomic<bool> done{false};
  std::vector<std::thread> appenders;
  for (int n = 0; n < 8; ++n) {
    appenders.emplace_back([&] {
      while (!done) {
        const logcollector::storage::files::AppendGate::Appending appending(gate);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::atomic<bool> renamed{false};
  std::thread renamer([&] {
    const logcollector::storage::files::AppendGate::Renaming renaming(gate);
    renamed = true;
  });
  // A guard only: the rename needs the appends under way to end, about
  // 200 µs; a rename kept out by the stream of appends never comes.
  for (int waited = 0; waited < 500 && !renamed; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool gotItsTurn = renamed;
  done = true;
  renamer.join();
  for (auto& appender : appenders) appender.join();
  EXPECT_TRUE(gotItsTurn);
}

}  // namespace
