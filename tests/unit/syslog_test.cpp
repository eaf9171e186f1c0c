/*
 * Compares whole formatted lines with literal expected text, then checks separately the severity
 * number that each log level maps to.
 */
#include <gtest/gtest.h>

#include "forwarding/syslog_format.hpp"

namespace logcollector::forwarding {
namespace {

TEST(SyslogLine, MatchesTheWireFormat) {
  const SyslogHeader header{0, "build7", "C:\\svc\\collector.exe", 4242};
  // The half second is dropped from the output, and the offset of 32400 seconds is written as
  // +09:00.
  const platform::LocalTime nineAhead{2023, 4, 5, 14, 3, 9, 500000000, 9 * 3600};
  const platform::LocalTime utc{2023, 4, 5, 5, 3, 9, 0, 0};
  // The sign covers hours and minutes together: -12600 seconds becomes -03:30.
  const platform::LocalTime behind{2023, 12, 31, 23, 59, 59, 0, -(3 * 3600 + 30 * 60)};
  struct Case {
    logger::LogLevel level;
    platform::LocalTime time;
    std::string message;
    // A message's own final line feed is not doubled, an inner one stays, and an empty message
    // still ends the line.
    std::string expected;
  } cases[] = {
      {logger::LogLevel::Info, nineAhead, "LogType [file]",
       "<6> 2023-04-05T14:03:09+09:00 build7 C:\\svc\\collector.exe[4242]: LogType [file]\n"},
      {logger::LogLevel::Error, utc, "ends with a line feed\n",
       "<3> 2023-04-05T05:03:09Z build7 C:\\svc\\collector.exe[4242]: ends with a line feed\n"},
      {logger::LogLevel::Info, behind, "two\nlines",
       "<6> 2023-12-31T23:59:59-03:30 build7 C:\\svc\\collector.exe[4242]: two\nlines\n"},
      {logger::LogLevel::Info, utc, "",
       "<6> 2023-04-05T05:03:09Z build7 C:\\svc\\collector.exe[4242]: \n"},
  };
  for (const auto& c : cases) {
    std::string line;
    FormatSyslogLine(line, header, c.level, c.time, c.message);
    EXPECT_EQ(line, c.expected);
  }
}

TEST(SyslogLine, SeverityFollowsTheLevel) {
  // Indexed by logger::Index, so a level whose index is above 7 needs a new entry here.
  const int expected[] = {7, 6, 5, 4, 3, 1, 1, 2};
  for (logger::LogLevel level : logger::kAllLevels)
    EXPECT_EQ(Severity(level), expected[logger::Index(level)]);
}

}  // namespace
}  // namespace logcollector::forwarding
