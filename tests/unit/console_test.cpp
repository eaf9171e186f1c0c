/*
 * Pins the exact text the logger produces: the coloured console prefix, messages joined from
 * values or filled into a template, and the printed form of result codes. Small lambdas and Prefix
 * collect each formatter's output in a string, so that the tests compare whole results byte for
 * byte. The rules for matching templates to value types are checked while compiling, not while
 * running.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "base/code.hpp"
#include "base/error.hpp"
#include "logger/console_output.hpp"
#include "logger/text.hpp"

namespace logcollector::logger {
namespace {

LogEntry EntryAt(LogLevel level, int offsetSeconds, long nanos = 500000000) {
  return LogEntry{"", level, platform::LocalTime{2023, 4, 5, 14, 3, 9, nanos, offsetSeconds}};
}

// FormatConsolePrefix writes into a buffer of the caller's; copying it to a string lets a mismatch
// show the full prefix, escape codes included.
std::string Prefix(const LogEntry& entry) {
  fmt::memory_buffer buffer;
  FormatConsolePrefix(entry, buffer);
  return fmt::to_string(buffer);
}

TEST(ConsoleLine, PrefixBytesForEachLevelAndZone) {
  // The level is right-aligned to six characters inside its colour codes, as in "  INFO" against
  // "NOTICE". Nanoseconds are always nine digits, so 7 becomes "000000007". An offset of 0 prints
  // as "Z", and -(5 * 3600 + 30 * 60) = -19800 seconds as "-05:30".
  struct Case {
    LogLevel level;
    int offset;
    long nanos;
    std::string expected;
  } cases[] = {
      {LogLevel::Info, 9 * 3600, 500000000,
       "2023-04-05 14:03:09.500000000+09:00 \x1b[34m  INFO\x1b[0m "},
      {LogLevel::Error, 0, 7, "2023-04-05 14:03:09.000000007Z \x1b[31;1m ERROR\x1b[0m "},
      {LogLevel::Debug, -(5 * 3600 + 30 * 60), 0,
       "2023-04-05 14:03:09.000000000-05:30 \x1b[32m DEBUG\x1b[0m "},
      {LogLevel::Notice, 0, 0, "2023-04-05 14:03:09.000000000Z \x1b[36;1mNOTICE\x1b[0m "},
      {LogLevel::Warn, 0, 0, "2023-04-05 14:03:09.000000000Z \x1b[33;1m  WARN\x1b[0m "},
      {LogLevel::Panic, 0, 0, "2023-04-05 14:03:09.000000000Z \x1b[31m PANIC\x1b[0m "},
      {LogLevel::Alert, 0, 0, "2023-04-05 14:03:09.000000000Z \x1b[31m\x1b[4m ALERT\x1b[0m "},
      {LogLevel::Fatal, 0, 0,
       "2023-04-05 14:03:09.000000000Z \x1b[31m\x1b[4m\x1b[5m FATAL\x1b[0m "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Prefix(EntryAt(c.level, c.offset, c.nanos)), c.expected);
  }
}

TEST(MessageText, ValueRuleSpacesOnlyBetweenNonTextValues) {
  auto join = [](const auto&... values) {
    std::string out;
    text::AppendValues(out, values...);
    return out;
  };
  // The error code counts as a non-text value, but its neighbour is text, so no space is added.
  EXPECT_EQ(join("fail to accept; err:", std::make_error_code(std::errc::too_many_files_open)),
            "fail to accept; err:Too many open files");
  EXPECT_EQ(join("a", "b", std::string("c")), "abc");
  // Only 1 and 2 stand side by side as non-text values; "x" touches both of its neighbours.
  EXPECT_EQ(join(1, 2, "x", 3), "1 2x3");
  // A Failure is not text for this rule, though it prints as its message, hence the space before
  // -7.
  EXPECT_EQ(join(Failure("boom"), -7), "boom -7");
  EXPECT_EQ(join("fail to bind address to ", std::string("3000"), "\nerror : ", Failure("in use")),
            "fail to bind address to 3000\nerror : in use");
  EXPECT_EQ(join(), "");
}

TEST(MessageText, TemplateRuleReplacesDirectivesInOrder) {
  auto fill = [](std::string_view pattern, const auto&... values) {
    std::string out;
    text::AppendTemplate(out, pattern, values...);
    return out;
  };
  EXPECT_EQ(fill("received length: %d from %s\n", std::size_t{409600}, std::string("[::1]:5")),
            "received length: 409600 from [::1]:5\n");
  // An empty string still uses up its directive, so -1 goes to "%d" and not to "%s".
  EXPECT_EQ(fill("Debugger Start - port %s, type %d", std::string(""), -1),
            "Debugger Start - port , type -1");
  // A "%" that starts no directive is copied as it stands and takes no value.
  EXPECT_EQ(fill("100% sure %s", "yes"), "100% sure yes");
  EXPECT_EQ(fill("%s%s", "a", "b"), "ab");
}

// What the build checks for every Infof and Errorf call: one value per
// directive, an integer for each "%d", anything else for each "%s".
TEST(MessageText, TemplatesAreCheckedAgainstTheirValues) {
  using text::TemplateFits;
  static_assert(TemplateFits<std::size_t, std::string>("received length: %d from %s\n"));
  static_assert(TemplateFits<std::string, std::int32_t>("Debugger Start - port %s, type %d"));
  static_assert(TemplateFits<>("100% sure"));
  static_assert(TemplateFits<const char*, std::error_code>("%s%s"));
  static_assert(!TemplateFits<std::size_t>("received length: %d from %s\n"));  // too few
  static_assert(!TemplateFits<int, int>("%d"));                                // too many
  static_assert(!TemplateFits<std::string>("%d"));                             // text for %d
  static_assert(!TemplateFits<int>("%s"));                                     // number for %s
  static_assert(!TemplateFits<std::string>("no directive"));
  // The assertions above have already held once this compiles, so nothing is left to do at run
  // time.
  SUCCEED();
}

TEST(ResultCodes, TextFormShowsCodeMessageAndEmptyResult) {
  auto textOf = [](const CommonResult& result) {
    std::string out;
    text::AppendValues(out, result);
    return out;
  };
  EXPECT_EQ(textOf(ResultCodes.Success), "{000 성공 {}}");
  EXPECT_EQ(textOf(ResultCodes.InvalidParameter), "{001 잘못된 매개변수입니다. {}}");
  // Sizes count UTF-8 bytes: 10 Hangul syllables of 3 bytes and 11 ASCII characters make 41. A
  // source file saved or compiled in another encoding would fail here.
  EXPECT_EQ(textOf(ResultCodes.InvalidParameter).size(), 41u);
  EXPECT_EQ(textOf(ResultCodes.DBConnectFailed), "{100 DB 접속에 실패 했습니다. {}}");
  EXPECT_EQ(textOf(ResultCodes.SaveFailed), "{104 데이터 저장에 실패했습니다. {}}");
  EXPECT_EQ(ResultCodes.UnknownError.Code, "999");
  EXPECT_EQ(ResultCodes.UnknownError.Message.size(), 44u);
}

}  // namespace
}  // namespace logcollector::logger
