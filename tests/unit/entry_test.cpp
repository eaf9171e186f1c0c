/*
 * Checks, row by row, which port and save type Choose picks from the settings, and whether it
 * announces the default.
 */
#include "main/entry.hpp"

#include <gtest/gtest.h>

namespace logcollector::entry {
namespace {

TEST(EntryChoice, FollowsTheDecisionTable) {
  // A failed load ignores the settings and gives "3000", 1 and an announcement. Otherwise a
  // negative save type becomes 0, and the default applies only when the port is empty and the save
  // type is not positive: 2 with "" stays as it is.
  struct Case {
    bool loadFailed;
    std::int32_t saveType;
    std::string port;
    Choice expected;
  } cases[] = {
      {true, 2, "4000", {"3000", 1, true}},    {false, 2, "", {"", 2, false}},
      {false, 7, "4000", {"4000", 7, false}},  {false, 0, "4000", {"4000", 0, false}},
      {false, -5, "4000", {"4000", 0, false}}, {false, 0, "", {"3000", 1, true}},
      {false, -1, "", {"3000", 1, true}},
  };
  for (const auto& c : cases) {
    settings::AppConfig settings;
    settings.SaveType = c.saveType;
    settings.Port = c.port;
    Choice got = Choose(settings, c.loadFailed);
    EXPECT_EQ(got.port, c.expected.port) << c.saveType << " " << c.port;
    EXPECT_EQ(got.saveType, c.expected.saveType) << c.saveType << " " << c.port;
    EXPECT_EQ(got.announceDefault, c.expected.announceDefault) << c.saveType << " " << c.port;
  }
}

}  // namespace
}  // namespace logcollector::entry
