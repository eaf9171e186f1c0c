// The spool's files: checksums, frames, and the log of records that must
// survive a crash whole, in order, with nothing made up.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/spool/frame.hpp"
#include "storage/spool/spool_log.hpp"
#include "support/service.hpp"
#include "util/crc32c.hpp"

namespace logcollector::storage::spool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Crc32c, MatchesTheStandardsCheckValues) {
  // The check value of the CRC catalogues, and iSCSI's (RFC 3720, B.4).
  std::string ascending;
  for (int i = 0; i < 32; ++i) ascending += static_cast<char>(i);
  struct Case {
    std::string bytes;
    std::uint32_t crc;
  } cases[] = {
      {"", 0},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xFF'), 0x62A8AB43u},
      {ascending, 0x46DD794Eu},
  };
  // The processor's instruction (where there is one) and the tables.
  for (auto crc32c : {&util::Crc32c, &util::detail::Crc32cPortable}) {
    for (const Case& c : cases) {
      EXPECT_EQ(crc32c(c.bytes, 0), c.crc) << c.bytes.size();
      // In two parts, as a caller that continues gets it.
      const std::size_t half = c.bytes.size() / 2;
      EXPECT_EQ(crc32c(std::string_view(c.bytes).substr(half),
                       crc32c(std::string_view(c.bytes).substr(0, half), 0)),
                c.crc);
    }
  }
  // Every length and alignment: the word loop and the byte tail agree.
  std::string bytes;
  for (int i = 0; i < 67; ++i) bytes += static_cast<char>(i * 37 + 11);
  for (std::size_t from = 0; from < 8; ++from) {
    for (std::size_t length = 0; from + length <= bytes.size(); ++length) {
      const std::string_view part = std::string_view(bytes).substr(from, length);
      ASSERT_EQ(util::Crc32c(part), util::detail::Crc32cPortable(part)) << from << " " << length;
    }
  }
}

TEST(Frame, EveryDamageIsFoundAndACutFrameIsTold) {
  for (const Framing& framing : {NewFraming(), QuarantineFraming()}) {
    SCOPED_TRACE(framing.version);
    std::string frame;
    AppendFrame(frame, framing, "a line of text\n");
    ASSERT_EQ(frame.size(), framing.FrameHeaderBytes() + 15);
    const Frame whole = ReadFrame(frame, framing);
    EXPECT_EQ(whole.state, Frame::State::Whole);
    EXPECT_EQ(whole.bytes, frame.size());
    EXPECT_EQ(whole.payload, "a line of text\n");
    // Every single flipped bit, in the header or the payload, is found.
    for (std::size_t at = 0; at < frame.size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string damaged = frame;
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
        const Frame read = ReadFrame(damaged, framing);
        EXPECT_NE(read.state, Frame::State::Whole) << at << " " << bit;
      }
    }
    for (std::size_t size :
         {std::size_t{0}, std::size_t{3}, framing.FrameHeaderBytes(), frame.size() - 1}) {
      EXPECT_EQ(ReadFrame(std::string_view(frame).substr(0, size), framing).state,
                Frame::State::Cut)
          << size;
    }
  }
  // Past damage, the next whole frame of the file's own marker is found,
  // also past a false start; one of another marker is no frame of its.
  const Framing framing = NewFraming();
  std::string frame;
  AppendFrame(frame, framing, "a line of text\n");
  std::string other;
  AppendFrame(other, NewFraming(), "a line of text\n");
  const std::string bytes = "xx" + frame.substr(0, 18) + "yy" + other + frame;
  EXPECT_EQ(FindWholeFrame(bytes, 0, framing), 22 + other.size());
  EXPECT_EQ(FindWholeFrame(bytes, 23 + other.size(), framing), std::string_view::npos);
  // A file of the earlier format is never searched.
  std::string earlier;
  AppendFrame(earlier, QuarantineFraming(), "x");
  EXPECT_EQ(FindWholeFrame("xx" + earlier, 0, QuarantineFraming()), std::string_view::npos);
}

TEST(Frame, AFileSaysItsFramingOrThatItHasNone) {
  const Framing framing = NewFraming();
  const std::string header = FileHeader(framing);
  ASSERT_EQ(header.size(), kFileHeaderBytes);
  std::string earlier;
  AppendFrame(earlier, QuarantineFraming(), "x");
  std::string flipped = header;
  flipped[9] ^= 0x01;
  struct Case {
    std::string bytes;
    FileStart::State state;
    int version;
  } cases[] = {
      {header, FileStart::State::Framed, 2},
      {header + "more", FileStart::State::Framed, 2},
      {earlier, FileStart::State::Framed, 1},
      {"", FileStart::State::Unfinished, 0},
      {header.substr(0, 10), FileStart::State::Unfinished, 0},
      {flipped, FileStart::State::Damaged, 0},
      {"LCS3" + header.substr(4), FileStart::State::Damaged, 0},
  };
  for (const Case& c : cases) {
    const FileStart start = ReadFileStart(c.bytes);
    EXPECT_EQ(start.state, c.state) << c.bytes.size();
    if (c.state != FileStart::State::Framed) continue;
    EXPECT_EQ(start.framing.version, c.version);
    if (c.version == 2) {
      EXPECT_EQ(start.framing.marker, framing.marker);
    }
  }
  // Each file draws its own marker.
  EXPECT_NE(NewFraming().marker, NewFraming().marker);
}

// The spool in the directory, opened and checked whole (the earlier
// segments too); null when it does not open (the failure is the test's).
std::unique_ptr<SpoolLog> OpenChecked(const SpoolLog::Options& options, Recovery& found) {
  auto [log, error] = SpoolLog::Open(options, found);
  EXPECT_FALSE(error) << error.Text();
  if (!log) return nullptr;
  const Failure failed = log->CheckEarlier(found, [] { return false; });
  EXPECT_FALSE(failed) << failed.Text();
  EXPECT_TRUE(log->EarlierChecked());
  return std::move(log);
}

// The same in segments of 1 MiB.
std::unique_ptr<SpoolLog> OpenSpool(const fs::path& directory, Recovery& found) {
  return OpenChecked({directory.string(), 1 << 20}, found);
}

// The size of each of Numbered's records in a segment.
constexpr std::size_t kRecordBytes = kFrameHeaderBytes + 700;

// A spool directory of the test's own.
class SpoolLogTest : public ::testing::Test {
 protected:
  std::unique_ptr<SpoolLog> Open(Recovery& found, std::uint64_t segmentBytes = 4096) {
    return OpenChecked({dir.path().string(), segmentBytes}, found);
  }

  // Every record from the head, released as read.
  static std::vector<std::string> Drain(SpoolLog& log, std::size_t batch = 3) {
    std::vector<std::string> payloads;
    std::vector<Record> records;
    for (;;) {
      EXPECT_FALSE(log.ReadHead(batch, 1 << 20, records));
      if (records.empty()) return payloads;
      for (const Record& record : records) payloads.push_back(record.payload);
      EXPECT_FALSE(log.Release(records.back().next, records.size()));
    }
  }

  // Every record from the head, left where it is.
  static std::vector<std::string> Peek(SpoolLog& log) {
    std::vector<Record> records;
    EXPECT_FALSE(log.ReadHead(1 << 20, std::size_t{1} << 30, records));
    std::vector<std::string> payloads;
    for (const Record& record : records) payloads.push_back(record.payload);
    return payloads;
  }

  // The payloads appended, then a byte of the second record of the first
  // segment flipped on the disk; the segments.
  std::vector<fs::path> SpooledWithTheSecondRecordFlipped(
      const std::vector<std::string>& payloads) {
    {
      Recovery found;
      auto log = Open(found);
      for (const auto& payload : payloads) EXPECT_FALSE(log->Append(payload));
    }
    const auto segments = Segments();
    std::fstream file(segments.at(0), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(kFileHeaderBytes + kRecordBytes + kFrameHeaderBytes + 20);
    file.put('#');
    return segments;
  }

  std::vector<fs::path> Segments() const {
    std::vector<fs::path> segments;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().extension() == ".spool") segments.push_back(entry.path());
    }
    std::sort(segments.begin(), segments.end());
    return segments;
  }

  testsupport::TempDir dir;
};

// The framing of a segment file, as its header says.
Framing FramingOf(const fs::path& segment) {
  std::ifstream in(segment, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const FileStart start = ReadFileStart(bytes);
  EXPECT_EQ(start.state, FileStart::State::Framed) << segment;
  return start.framing;
}

std::vector<std::string> Numbered(int count, std::size_t size = 700) {
  std::vector<std::string> payloads;
  for (int i = 0; i < count; ++i) {
    std::string payload = "record " + std::to_string(i) + " ";
    payload.resize(size, static_cast<char>('a' + i % 26));
    payloads.push_back(payload);
  }
  return payloads;
}

TEST_F(SpoolLogTest, RecordsComeBackInOrderAfterAReopenAndLeaveOnceReleased) {
  const auto payloads = Numbered(40);
  Recovery found;
  {
    auto log = Open(found);
    for (const auto& payload : payloads) ASSERT_FALSE(log->Append(payload));
    EXPECT_EQ(log->Records(), 40u);
    // 4 KiB segments of 724-byte frames: several segments.
    EXPECT_GE(Segments().size(), 7u);
  }
  auto log = Open(found);
  EXPECT_EQ(found.records, 40u);
  EXPECT_EQ(found.tornTailBytes, 0u);
  EXPECT_EQ(found.damagedRegions, 0u);
  EXPECT_EQ(Peek(*log), payloads);
  EXPECT_EQ(Drain(*log), payloads);
  EXPECT_EQ(log->Records(), 0u);
  EXPECT_EQ(log->DiskBytes(), kFileHeaderBytes);
  // Released: gone from the disk too, and not there after a reopen.
  EXPECT_EQ(Segments().size(), 1u);
  log.reset();
  log = Open(found);
  EXPECT_EQ(found.records, 0u);
  // Appends go on after everything was released.
  ASSERT_FALSE(log->Append("after"));
  EXPECT_EQ(Drain(*log), std::vector<std::string>{"after"});
}

TEST_F(SpoolLogTest, ATornTailIsCutAndDamageElsewhereGoesToQuarantine) {
  const auto payloads = Numbered(20);
  Recovery found;
  Open(found).reset();
  const auto segments = SpooledWithTheSecondRecordFlipped(payloads);
  ASSERT_GE(segments.size(), 3u);
  // A frame cut short at the end of the last segment, as a crash leaves it.
  std::string unfinished;
  AppendFrame(unfinished, FramingOf(segments.back()), "never acknowledged");
  {
    std::ofstream file(segments.back(), std::ios::app | std::ios::binary);
    file << unfinished.substr(0, unfinished.size() - 5);
  }
  auto log = Open(found);
  EXPECT_EQ(found.damagedRegions, 1u);
  EXPECT_EQ(found.damagedBytes, kRecordBytes);
  EXPECT_EQ(found.tornTailBytes, unfinished.size() - 5);
  std::vector<std::string> expected = payloads;
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(found.records, expected.size());
  EXPECT_EQ(Peek(*log), expected);
  // The damaged record is in quarantine, as one frame with its bytes.
  std::ifstream quarantine(dir.path() / "quarantine", std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(quarantine)), {});
  const Frame frame = ReadFrame(kept, QuarantineFraming());
  ASSERT_EQ(frame.state, Frame::State::Whole);
  EXPECT_EQ(frame.bytes, kept.size());
  EXPECT_EQ(frame.payload.size(), kRecordBytes);
  EXPECT_NE(frame.payload.find("record 1 "), std::string_view::npos);
  // Mended for good: a second opening finds nothing more to do.
  log.reset();
  log = Open(found);
  EXPECT_EQ(found.damagedRegions, 0u);
  EXPECT_EQ(found.tornTailBytes, 0u);
  EXPECT_EQ(Drain(*log), expected);
}

// The opening checks the last segment only, so that its time does not grow
// with the spool; the earlier ones are checked afterwards, one after the
// other, and a stop ends that between two of them. Appends go on meanwhile.
TEST_F(SpoolLogTest, TheEarlierSegmentsAreCheckedAfterTheOpening) {
  const auto payloads = Numbered(20);
  ASSERT_GE(SpooledWithTheSecondRecordFlipped(payloads).size(), 3u);
  Recovery found;
  auto [log, error] = SpoolLog::Open({dir.path().string(), 4096}, found);
  ASSERT_TRUE(log) << error.Text();
  EXPECT_FALSE(log->EarlierChecked());
  EXPECT_EQ(found.damagedRegions, 0u);
  EXPECT_LT(found.records, payloads.size());
  EXPECT_FALSE(fs::exists(dir.path() / "quarantine"));
  ASSERT_FALSE(log->Append("after"));
  // A stop after the first segment.
  int looks = 0;
  EXPECT_FALSE(log->CheckEarlier(found, [&] { return looks++ > 0; }));
  EXPECT_FALSE(log->EarlierChecked());
  EXPECT_EQ(found.damagedRegions, 1u);
  EXPECT_TRUE(fs::exists(dir.path() / "quarantine"));
  EXPECT_FALSE(log->CheckEarlier(found, [] { return false; }));
  EXPECT_TRUE(log->EarlierChecked());
  std::vector<std::string> expected = payloads;
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(found.records, expected.size());
  EXPECT_EQ(found.damagedRegions, 1u);
  expected.push_back("after");
  EXPECT_EQ(log->Records(), expected.size());
  EXPECT_EQ(Drain(*log), expected);
}

// A sender's bytes may hold whole records of either format. Whatever is
// damaged around them, none is ever taken for a record of the spool; and a
// record at the end that is complete but fails its check is damage, kept,
// not an unfinished append.
TEST_F(SpoolLogTest, NoRecordIsMadeUpFromAPayloadAndACompleteDamagedRecordIsKept) {
  std::string forged = "before ";
  AppendFrame(forged, QuarantineFraming(), "forged-by-its-sender\n");
  AppendFrame(forged, NewFraming(), "forged-by-its-sender\n");
  forged += " after";
  const std::size_t firstBytes = kFrameHeaderBytes + 5;
  struct Case {
    const char* what;
    std::vector<std::string> payloads;
    std::size_t damageAt;  // from the start of the second record; npos: none
    std::size_t tearBytes;
    std::vector<std::string> kept;
    std::uint64_t tornTail;
    std::uint64_t damaged;
  } cases[] = {
      {"its record's length flipped", {"first", forged, "last"}, 17, 0, {"first", "last"}, 0, 1},
      {"its record's marker flipped", {"first", forged, "last"}, 0, 0, {"first", "last"}, 0, 1},
      {"its record torn at the end",
       {"first", forged},
       std::string::npos,
       3,
       {"first"},
       kFrameHeaderBytes + forged.size() - 3,
       0},
      {"the last record's payload flipped",
       {"first", "last"},
       kFrameHeaderBytes + 1,
       0,
       {"first"},
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir own;
    Recovery found;
    {
      auto log = OpenSpool(own.path(), found);
      ASSERT_TRUE(log);
      for (const auto& payload : c.payloads) ASSERT_FALSE(log->Append(payload));
    }
    const fs::path segment = own.path() / "00000000000000000001.spool";
    std::string bytes;
    {
      std::ifstream in(segment, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (c.damageAt != std::string::npos) {
      bytes[kFileHeaderBytes + firstBytes + c.damageAt] ^= 0x40;
    }
    bytes.resize(bytes.size() - c.tearBytes);
    std::ofstream(segment, std::ios::binary | std::ios::trunc) << bytes;

    auto log = OpenSpool(own.path(), found);
    ASSERT_TRUE(log);
    std::vector<Record> records;
    ASSERT_FALSE(log->ReadHead(100, 1 << 20, records));
    std::vector<std::string> payloads;
    for (const Record& record : records) payloads.push_back(record.payload);
    EXPECT_EQ(payloads, c.kept);
    EXPECT_EQ(found.records, c.kept.size());
    EXPECT_EQ(found.tornTailBytes, c.tornTail);
    EXPECT_EQ(found.damagedRegions, c.damaged);
    std::ifstream quarantine(own.path() / "quarantine", std::ios::binary);
    const std::string set((std::istreambuf_iterator<char>(quarantine)), {});
    EXPECT_EQ(set.empty(), c.damaged == 0);
  }
}

// A spool of the earlier format is read, from the start of each file only:
// after damage, the rest of that file is set aside whole, never searched for
// records a payload could imitate. Appends then go to a new segment.
TEST_F(SpoolLogTest, ASpoolOfTheEarlierFormatIsReadAndNeverResynchronised) {
  std::string forged;
  AppendFrame(forged, QuarantineFraming(), "forged-by-its-sender\n");
  std::string earlier;
  for (const std::string& payload : {std::string("one"), "two" + forged, std::string("three")}) {
    AppendFrame(earlier, QuarantineFraming(), payload);
  }
  const std::size_t second = kVersion1FrameHeaderBytes + 3;
  struct Case {
    const char* what;
    std::size_t flipAt;  // npos: none
    std::vector<std::string> kept;
    std::uint64_t damagedBytes;
  } cases[] = {
      {"whole", std::string::npos, {"one", "two" + forged, "three"}, 0},
      {"the second record's check flipped", second + 8, {"one"}, earlier.size() - second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir own;
    std::string bytes = earlier;
    if (c.flipAt != std::string::npos) bytes[c.flipAt] ^= 0x01;
    std::ofstream(own.path() / "00000000000000000001.spool", std::ios::binary) << bytes;
    Recovery found;
    auto log = OpenSpool(own.path(), found);
    ASSERT_TRUE(log);
    EXPECT_EQ(found.damagedBytes, c.damagedBytes);
    ASSERT_FALSE(log->Append("after"));
    std::vector<std::string> expected = c.kept;
    expected.push_back("after");
    std::vector<Record> records;
    std::vector<std::string> payloads;
    for (;;) {
      ASSERT_FALSE(log->ReadHead(100, 1 << 20, records));
      if (records.empty()) break;
      for (const Record& record : records) payloads.push_back(record.payload);
      ASSERT_FALSE(log->Release(records.back().next, records.size()));
    }
    EXPECT_EQ(payloads, expected);
    EXPECT_TRUE(fs::exists(own.path() / "00000000000000000002.spool"));
  }
}

// Damage that appears while the spool is open: the records before it are
// read, the damage at the head is set aside with the count of the records
// it held, and reading goes on behind it; with a second damage further on,
// everything to the segment's end is set aside, so that the count stays
// exact.
TEST_F(SpoolLogTest, DamageFoundWhileOpenIsSetAsideWithTheRecordsItHeld) {
  struct Case {
    const char* what;
    std::vector<int> damaged;  // the records whose payload gets a flipped byte
    std::vector<std::string> read;
    std::uint64_t setAside;
  } cases[] = {
      {"one record", {2}, {"r0", "r1", "r3", "r4", "r5"}, 1},
      {"two records apart", {2, 4}, {"r0", "r1"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir own;
    Recovery found;
    auto log = OpenSpool(own.path(), found);
    ASSERT_TRUE(log);
    for (int n = 0; n < 6; ++n) ASSERT_FALSE(log->Append("r" + std::to_string(n)));
    {
      std::fstream file(own.path() / "00000000000000000001.spool",
                        std::ios::in | std::ios::out | std::ios::binary);
      for (int n : c.damaged) {
        file.seekp(static_cast<std::streamoff>(
            kFileHeaderBytes + static_cast<std::size_t>(n) * (kFrameHeaderBytes + 2) +
            kFrameHeaderBytes + 1));
        file.put('#');
      }
    }
    std::vector<std::string> read;
    std::vector<Record> records;
    std::uint64_t setAside = 0;
    for (int turn = 0; turn < 10; ++turn) {
      const std::error_code failed = log->ReadHead(100, 1 << 20, records);
      if (failed == std::errc::illegal_byte_sequence) {
        auto [aside, refused] = log->SetAsideDamage();
        ASSERT_FALSE(refused) << refused.Text();
        EXPECT_FALSE(aside.again);
        setAside += aside.records;
        ASSERT_FALSE(log->Release(aside.to, aside.records));
        continue;
      }
      ASSERT_FALSE(failed) << failed.message();
      if (records.empty()) break;
      for (const Record& record : records) read.push_back(record.payload);
      ASSERT_FALSE(log->Release(records.back().next, records.size()));
    }
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(setAside, c.setAside);
    EXPECT_EQ(log->Records(), 0u);
    // Appends go on behind it.
    ASSERT_FALSE(log->Append("after"));
    ASSERT_FALSE(log->ReadHead(100, 1 << 20, records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payload, "after");
    EXPECT_TRUE(fs::exists(own.path() / "quarantine"));
  }
}

TEST_F(SpoolLogTest, ConcurrentAppendsAllArriveInEachWritersOrder) {
  Recovery found;
  auto log = Open(found, 64 * 1024);
  constexpr int kWriters = 16;
  constexpr int kEach = 40;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < kEach; ++n) {
        ASSERT_FALSE(log->Append(std::to_string(w) + ":" + std::to_string(n)));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  log.reset();
  log = Open(found);
  std::map<int, int> next;
  int total = 0;
  for (const std::string& payload : Drain(*log, 7)) {
    const int writer = std::stoi(payload.substr(0, payload.find(':')));
    const int number = std::stoi(payload.substr(payload.find(':') + 1));
    EXPECT_EQ(number, next[writer]++) << payload;
    ++total;
  }
  EXPECT_EQ(total, kWriters * kEach);
}

TEST_F(SpoolLogTest, ADirectoryItCannotUseIsAFailureThatNamesIt) {
  const fs::path file = dir.path() / "a-file";
  std::ofstream(file) << "x";
  struct Case {
    std::string directory;
    std::string error;
  } cases[] = {
      {(dir.path() / "absent").string(), "is not a directory"},
      {file.string(), "is not a directory"},
  };
  for (const Case& c : cases) {
    Recovery found;
    auto [log, error] = SpoolLog::Open({c.directory, 4096}, found);
    EXPECT_FALSE(log);
    EXPECT_NE(error.Text().find("SPOOL_DIR: \"" + c.directory + "\" " + c.error), std::string::npos)
        << error.Text();
  }
}

// The writer that the crash test kills: appends numbered records from four
// threads and, once each append has returned, says so on standard output.
TEST(SpoolCrash, Writer) {
  const char* directory = std::getenv("SPOOL_CRASH_WRITER_DIR");
  if (directory == nullptr) GTEST_SKIP() << "run by SpoolCrash.AcknowledgedRecordsSurviveSigkill";
  Recovery found;
  auto [log, error] = SpoolLog::Open({directory, 16 * 1024}, found);
  ASSERT_FALSE(error) << error.Text();
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0;; ++n) {
        std::string payload = std::to_string(w) + ":" + std::to_string(n) + ":";
        payload.resize(200 + static_cast<std::size_t>(n % 7) * 150, 'x');
        if (log->Append(payload)) std::abort();
        const std::string said = std::to_string(w) + ":" + std::to_string(n) + "\n";
        if (::write(STDOUT_FILENO, said.data(), said.size()) != static_cast<ssize_t>(said.size()))
          std::abort();
      }
    });
  }
  for (auto& writer : writers) writer.join();
}

TEST(SpoolCrash, AcknowledgedRecordsSurviveSigkill) {
  testsupport::TempDir dir;
  std::mt19937 random(std::random_device{}());
  std::map<int, int> acknowledged;  // writer -> highest number said
  for (int round = 0; round < 20; ++round) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::setenv("SPOOL_CRASH_WRITER_DIR", dir.path().c_str(), 1);
      const char* argv[] = {"unit_tests", "--gtest_filter=SpoolCrash.Writer", nullptr};
      ::execv("/proc/self/exe", const_cast<char**>(argv));
      ::_exit(127);
    }
    ::close(out[1]);
    // Killed while it appends: some time after its first record was
    // acknowledged (its start takes long under a sanitizer).
    std::string said;
    char buffer[65536];
    const auto startBound = std::chrono::steady_clock::now() + 20s;
    while (said.find("0:0\n") == std::string::npos &&
           std::chrono::steady_clock::now() < startBound) {
      pollfd readable{out[0], POLLIN, 0};
      if (::poll(&readable, 1, 100) != 1) continue;
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0) break;
      said.append(buffer, static_cast<std::size_t>(got));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 100));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
    ::close(out[0]);
    // Each round's writer numbers its records from 0; the test framework's
    // own lines come on the same output.
    std::map<int, int> roundAcknowledged;
    for (std::size_t at = 0, end; (end = said.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = said.substr(at, end - at);
      if (line.empty() || line.find_first_not_of("0123456789:") != std::string::npos) continue;
      const int writer = std::stoi(line.substr(0, line.find(':')));
      roundAcknowledged[writer] = std::stoi(line.substr(line.find(':') + 1));
    }

    Recovery found;
    const auto log = OpenChecked({dir.path().string(), 16 * 1024}, found);
    ASSERT_TRUE(log);
    EXPECT_EQ(found.damagedRegions, 0u) << "round " << round;
    // Each writer's records, whole and in order; every acknowledged one is
    // there (more may be: appended, not yet said).
    std::map<int, int> next;
    std::vector<Record> records;
    for (;;) {
      ASSERT_FALSE(log->ReadHead(64, 1 << 20, records));
      if (records.empty()) break;
      for (const Record& record : records) {
        const std::string& payload = record.payload;
        const std::size_t colon = payload.find(':');
        const int writer = std::stoi(payload.substr(0, colon));
        const int number = std::stoi(payload.substr(colon + 1));
        ASSERT_EQ(number, next[writer]++) << "round " << round;
        ASSERT_EQ(payload.size(), 200 + static_cast<std::size_t>(number % 7) * 150);
      }
      ASSERT_FALSE(log->Release(records.back().next, records.size()));
    }
    for (const auto& [writer, number] : roundAcknowledged) {
      EXPECT_GT(next[writer], number)
          << "round " << round << ": writer " << writer << " lost an acknowledged record";
    }
    acknowledged = roundAcknowledged;
  }
  EXPECT_FALSE(acknowledged.empty()) << "no append was ever acknowledged";
}

}  // namespace
}  // namespace logcollector::storage::spool
