/*
 * Pins down which texts the size, count and duration parsers take, and the exact message for those
 * they refuse. Each test walks a table and adds the input to its failure messages, so a failing
 * row can be found. The tables lean on the edges: zero, missing digits, odd units, and the values
 * around 64-bit overflow.
 */
#include "util/byte_size.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using logcollector::util::ParseByteSize;
using logcollector::util::ParseCount;

TEST(ByteSize, CountsAndBinaryUnitsAreTaken) {
  struct Case {
    std::string text;
    std::uint64_t bytes;
  };
  // The last row is the largest whole GiB count that fits: 2^34 - 1 GiB is 2^64 - 2^30 bytes. One
  // more, refused in the next test, would be exactly 2^64.
  const Case cases[] = {
      {"1", 1},
      {"4096", 4096},
      {"1KiB", 1024},
      {"512 MiB", std::uint64_t{512} << 20},
      {"1GiB", std::uint64_t{1} << 30},
      {"17179869183GiB", std::uint64_t{17179869183} << 30},
  };
  for (const Case& c : cases) {
    auto [bytes, error] = ParseByteSize(c.text);
    EXPECT_FALSE(error) << c.text << ": " << error.Text();
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

TEST(ByteSize, AnythingElseIsRefusedWithWhy) {
  struct Case {
    std::string text;
    std::string why;
  };
  // Whatever follows the digits is the unit, so "1.5GiB" fails on ".5GiB" and "1GiB " on its
  // trailing space. The last row overflows in its digits, before a unit matters.
  const Case cases[] = {
      {"", "it does not start with digits"},
      {"GiB", "it does not start with digits"},
      {"-1", "it does not start with digits"},
      {"0", "it is zero"},
      {"0KiB", "it is zero"},
      {"1GB", "unknown unit"},
      {"1 gib", "unknown unit"},
      {"1.5GiB", "unknown unit"},
      {"1GiB ", "unknown unit"},
      {"17179869184GiB", "it is too large"},
      {"99999999999999999999", "it is too large"},
  };
  for (const Case& c : cases) {
    auto [bytes, error] = ParseByteSize(c.text);
    // Stops the test if the text was taken, since there is then no error text to compare.
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error.Text(), "\"" + c.text + "\" is not a size: " + c.why +
                                " (a byte count, or one with KiB, MiB or GiB)");
  }
}

TEST(Count, OnlyAWholeNumberAboveZeroIsTaken) {
  struct Case {
    std::string text;
    std::uint64_t count;  // 0: refused for the reason
    std::string why;
  };
  const Case cases[] = {
      {"1", 1, ""},
      {"20000", 20000, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", 0, "it is too large"},
      {"0", 0, "it is zero"},
      {"", 0, "it does not start with digits"},
      {"+4", 0, "it does not start with digits"},
      {"4 ", 0, "something follows the digits"},
      {"4KiB", 0, "something follows the digits"},
  };
  for (const Case& c : cases) {
    auto [count, error] = ParseCount(c.text);
    // Zero can mark the refused rows because the parser never accepts a zero count.
    if (c.count != 0) {
      EXPECT_FALSE(error) << c.text << ": " << error.Text();
      EXPECT_EQ(count, c.count) << c.text;
      continue;
    }
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error.Text(),
              "\"" + c.text + "\" is not a count: " + c.why + " (a whole number above zero)");
  }
}

}  // namespace

namespace {

TEST(Duration, AWholeNumberWithMinutesHoursOrDaysIsTaken) {
  struct Case {
    std::string text;
    std::int64_t seconds;  // 0: refused for the reason
    std::string why;
  };
  // A signed 64-bit count of seconds holds 106751991167300 days with 55807 seconds to spare, so
  // one day more is too large. Unlike sizes, "1 d" shows that no space may precede the unit.
  const Case cases[] = {
      {"90m", 90 * 60, ""},
      {"36h", 36 * 3600, ""},
      {"30d", 30 * 86400, ""},
      {"1d", 86400, ""},
      {"30", 0, "it has no unit"},
      {"0d", 0, "it is zero"},
      {"0m", 0, "it is zero"},
      {"", 0, "it does not start with digits"},
      {"d", 0, "it does not start with digits"},
      {"-1d", 0, "it does not start with digits"},
      {"1w", 0, "unknown unit"},
      {"1D", 0, "unknown unit"},
      {"1 d", 0, "unknown unit"},
      {"1.5h", 0, "unknown unit"},
      {"106751991167301d", 0, "it is too large"},
      {"99999999999999999999m", 0, "it is too large"},
  };
  for (const Case& c : cases) {
    auto [duration, error] = logcollector::util::ParseDuration(c.text);
    if (c.seconds != 0) {
      EXPECT_FALSE(error) << c.text << ": " << error.Text();
      // The count is in seconds, so 90m has to come back as 5400.
      EXPECT_EQ(duration.count(), c.seconds) << c.text;
    } else {
      ASSERT_TRUE(error) << c.text;
      EXPECT_EQ(error.Text(), "\"" + c.text + "\" is not a duration: " + c.why +
                                  " (a whole number with m, h or d, such as 90m, 36h or 30d)");
    }
  }
}

}  // namespace
