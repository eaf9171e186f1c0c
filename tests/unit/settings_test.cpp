/*
 * Pins down how settings text becomes settings, in three layers: dotenv parsing, integer literals,
 * and the loading of whole files. The parser cases go through Read, which stands a map in for the
 * environment, so they need neither files nor process state. The SettingsFile cases call
 * loadConfig on real files in a temporary directory and set real environment variables, which the
 * fixture removes after each test so that no case sees another's.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>

#include "settings/config.hpp"
#include "settings/dotenv.hpp"
#include "settings/intliteral.hpp"
#include "support/service.hpp"

namespace logcollector::settings {
namespace {

using Values = std::map<std::string, std::string>;

// Any parse error becomes nullopt, so a test can tell a failed read from one that gave no keys.
// Results are compared as maps, which leaves the order of assignments unchecked.
std::optional<Values> Read(std::string_view text, const Values& env = {{"FROM_ENV", "env"}}) {
  auto result = ParseDotenv(text, [&](const std::string& name) -> std::optional<std::string> {
    if (auto found = env.find(name); found != env.end()) return found->second;
    return std::nullopt;
  });
  if (result.error) return std::nullopt;
  return Values(result.value.begin(), result.value.end());
}

TEST(Dotenv, ReadsTheFormat) {
  // The embedded-line cases rest on a value being looked at again after its escapes are resolved.
  // A="x\nB=2" becomes two lines, and since the value also holds "=", A keeps "x" and B=2 is read
  // as an assignment. Without any "=", as in "x\ny", the value stays whole.
  struct Case {
    const char* name;
    std::string text;
    Values expected;
  } cases[] = {
      {"spaces around = and a comment", "PORT = 3000 # the port\n", {{"PORT", "3000"}}},
      {"export prefix", "export SAVE_TYPE=2\n", {{"SAVE_TYPE", "2"}}},
      {"export as a key", "export=1", {{"export", "1"}}},
      {"colon and space", "PORT: 4000", {{"PORT", "4000"}}},
      {"colon and more blanks", "PORT:   4000", {{"PORT", "4000"}}},
      {"comments and blank lines", "# c\n\n   \n  # indented\nA=1", {{"A", "1"}}},
      {"dots and digits in keys", "a.b_1=x", {{"a.b_1", "x"}}},
      {"single quotes then comment",
       "IP_ADDRESS='10.0.0.1' # office",
       {{"IP_ADDRESS", "10.0.0.1"}}},
      {"quotes keep hash", "A='x # y' # z", {{"A", "x # y"}}},
      {"unquoted stops at hash", "A=ab#cd", {{"A", "ab"}}},
      {"tab after unquoted value stays", "A=1\t", {{"A", "1\t"}}},
      {"empty value", "A=\nB=# only comment", {{"A", ""}, {"B", ""}}},
      {"mixed quotes are removed", "A='x\"", {{"A", "x"}}},
      {"unclosed quote is unquoted", "A='abc", {{"A", "'abc"}}},
      {"escapes in double quotes", R"(P="C:\new\"q\"\\")", {{"P", "C:\new\"q\"\\"}}},
      {"unquoted windows path", R"(P=C:\new\dir)", {{"P", R"(C:\new\dir)"}}},
      {"single-quoted windows path", R"(P='C:\new')", {{"P", R"(C:\new)"}}},
      {"reference to earlier line", "A=1\nB=${A}-$A", {{"A", "1"}, {"B", "1-1"}}},
      {"reference to environment", "B=$FROM_ENV/$MISSING.", {{"B", "env/."}}},
      {"reference in single quotes stays", "A=1\nB='$A'", {{"A", "1"}, {"B", "$A"}}},
      {"escaped reference stays",
       R"(A=1
B=\$A and \${A})",
       {{"A", "1"}, {"B", "$A and ${A}"}}},
      {"lower-case name is no reference", "A=1\nB=$a$", {{"A", "1"}, {"B", "$a$"}}},
      {"last assignment wins", "A=1\nA=2", {{"A", "2"}}},
      {"BOM and CRLF",
       "\xEF\xBB\xBF"
       "A=1\r\nB=2\r\n",
       {{"A", "1"}, {"B", "2"}}},
      {"CR at the very end", "A=1\r", {{"A", "1"}}},
      {"embedded line carries a further assignment", "A=\"x\\nB=2\"", {{"B", "2"}, {"A", "x"}}},
      {"malformed embedded piece is skipped", "A=\"x=1\\nnot valid\"", {{"A", "x=1"}}},
      {"line break without = stays", "A=\"x\\ny\"", {{"A", "x\ny"}}},
  };
  for (const auto& c : cases) {
    auto got = Read(c.text);
    // Stops the table here, because the next line dereferences the result; a mere mismatch of
    // values lets the remaining cases run.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

// One bad line discards the good ones before it too: "A=1" does not survive "what is this". A
// colon separates only with a blank after it, so "PORT:4000" fails where "PORT: 4000" is read.
TEST(Dotenv, MalformedLinesFailTheWholeRead) {
  for (std::string text : {"A=1\nexport B", "A=1\nexport A", "BAD-KEY=1", "NOSEPARATOR",
                           "PORT:4000", "PORT :4000", "=value", "A=1\nwhat is this"}) {
    EXPECT_FALSE(Read(text).has_value()) << text;
  }
}

TEST(Dotenv, OverlongLineEndsTheReadingWithoutError) {
  std::string text = "A=1\nB=" + std::string(70000, 'x') + "\nC=3\n";
  // B is too long, so it and C after it are missing, yet A is kept and no error is reported.
  EXPECT_EQ(Read(text), (Values{{"A", "1"}}));
  // With "A=" in front, this line is kMaxLineLength - 1 characters long and must still be read
  // whole.
  EXPECT_EQ(Read("A=" + std::string(kMaxLineLength - 3, 'x')).value().at("A").size(),
            kMaxLineLength - 3);
}

TEST(Dotenv, NestedReferencesCannotExhaustMemory) {
  // Each line doubles the previous value many times over.
  std::string text = "A0=" + std::string(1000, 'x') + "\n";
  // A0 is 1000 bytes and every line repeats the one before 1000 times: A1 would be a million
  // bytes, A2 a billion, A5 10^18. The read has to end in an error before building them.
  for (int i = 1; i < 6; ++i) {
    text += "A" + std::to_string(i) + "=";
    for (int j = 0; j < 1000; ++j) text += "$A" + std::to_string(i - 1);
    text += "\n";
  }
  EXPECT_FALSE(Read(text).has_value());
}

TEST(Dotenv, ValueThatRebuildsItsOwnEmbeddedLineFailsTheRead) {
  // X's value holds "=" and a line break, so its second line is read as a
  // line of its own; that line's value is rebuilt from the same references.
  const std::string text = "A='='\nL=\"\\n\"\nP='Q=\"$A$L$P\"'\nX=\"$A$L$P\"\n";
  // P is single-quoted, so its references stay as text. X expands to "=", a line break and
  // Q="$A$L$P"; reading that second line expands to the same text again, without end.
  EXPECT_FALSE(Read(text).has_value());
  // One level of embedding still assigns both keys.
  EXPECT_EQ(Read("A='='\nX=\"B=2$A\\nC=3\"\n"), (Values{{"A", "="}, {"C", "3"}, {"X", "B=2="}}));
}

TEST(IntLiteral, FollowsTheIntegerRules) {
  struct Case {
    std::string text;
    // An empty optional means the text is refused, which differs from the 0 that empty text gives.
    // A leading 0 means octal, so "010" is 8 and "08" is refused; an underscore must stand between
    // digits or right after a prefix.
    std::optional<std::int32_t> value;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"2", 2},
      {"+7", 7},
      {"-5", -5},
      {"0x2", 2},
      {"0XfF", 255},
      {"010", 8},
      {"0o17", 15},
      {"0b101", 5},
      {"1_0", 10},
      {"0x_1", 1},
      {"0_7", 7},
      {"-0x10", -16},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", {}},
      {"08", {}},
      {"1.0", {}},
      {"1__0", {}},
      {"_1", {}},
      {"1_", {}},
      {"0x", {}},
      {"0o", {}},
      {"+", {}},
      {" 1", {}},
      {"1\t", {}},
      {"0b2", {}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt32Literal(c.text), c.value) << c.text;
}

// Settings files in a directory of their own, with the environment set per case.
class SettingsFile : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the test early, so the process-wide environment is cleaned up
  // then as well.
  void TearDown() override {
    for (const auto& name : setVariables_) ::unsetenv(name.c_str());
  }
  // Tests set variables through this rather than setenv directly, since only names recorded here
  // are removed at the end.
  void SetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    setVariables_.push_back(name);
  }
  // Reads the files and the environment afresh on each call, so a test can change either between
  // two loads.
  LoadedConfig Load() { return loadConfig(dir.path().string(), "app"); }
  void Write(const std::string& name, std::string_view text) {
    testsupport::WriteFile(dir.path() / name, text);
  }

  testsupport::TempDir dir;

 private:
  std::vector<std::string> setVariables_;
};

TEST_F(SettingsFile, MissingFileFailsWithoutLookingAtTheEnvironment) {
  SetEnv("PORT", "4000");
  LoadedConfig loaded = Load();
  EXPECT_TRUE(loaded.error);
  // PORT is set, yet nothing is assigned: the environment only overrides keys that a file names.
  EXPECT_EQ(loaded.value, AppConfig{});
}

// An empty "Port=" still names its key, so the environment fills it with 4000. An empty variable
// overrides nothing, which leaves IP_ADDRESS at the file's 10.1.1.1.
TEST_F(SettingsFile, KeysIgnoreCaseAndTheEnvironmentOverridesNamedKeysOnly) {
  Write("app.env", "save_type=2\nPort=\nIP_ADDRESS=10.1.1.1\nMode=dev\n");
  SetEnv("SAVE_TYPE", "1");
  SetEnv("PORT", "4000");
  SetEnv("IP_ADDRESS", "");
  SetEnv("LOCAL_SCRIPT_PATH", "/not/named/in/file");
  LoadedConfig loaded = Load();
  ASSERT_FALSE(loaded.error) << loaded.error.Text();
  EXPECT_EQ(loaded.value.SaveType, 1);
  EXPECT_EQ(loaded.value.Port, "4000");
  EXPECT_EQ(loaded.value.IpAddress, "10.1.1.1");
  EXPECT_EQ(loaded.value.Mode, "dev");
  EXPECT_EQ(loaded.value.LocalScriptPath, "");
}

// The order is app.json, app.env, app. A directory by a candidate's name is passed over, but a
// malformed file ends the search with an error instead of falling back to the next one.
TEST_F(SettingsFile, CandidatesAreTriedInOrderAndDirectoriesSkipped) {
  Write("app.env", "PORT=1\n");
  Write("app", "PORT=2\n");
  EXPECT_EQ(Load().value.Port, "1");
  std::filesystem::create_directory(dir.path() / "app.json");
  EXPECT_EQ(Load().value.Port, "1");
  std::filesystem::remove(dir.path() / "app.json");
  Write("app.json", "{\"PORT\": \"9\"}");  // read as dotenv, and so malformed
  EXPECT_TRUE(Load().error);
  std::filesystem::remove(dir.path() / "app.json");
  std::filesystem::remove(dir.path() / "app.env");
  EXPECT_EQ(Load().value.Port, "2");
}

TEST_F(SettingsFile, CandidateThatIsNoRegularFileOrTooLargeFailsTheReadAtOnce) {
  const auto file = dir.path() / "app.env";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // nobody will ever write to it
  // An ordinary open for reading would block on a FIFO without a writer, so a regression here
  // hangs the test rather than failing it.
  EXPECT_TRUE(Load().error);
  std::filesystem::remove(file);

  std::filesystem::create_symlink("/dev/zero", file);  // endless
  EXPECT_TRUE(Load().error);
  std::filesystem::remove(file);

  // One byte over the bound, and read as dotenv it would have loaded: its
  // only line is too long and so ends the reading without an error.
  Write("app.env", "");
  std::filesystem::resize_file(file, 16u * 1024 * 1024 + 1);
  EXPECT_TRUE(Load().error);
  // Exactly 16 MiB is still accepted, so the bound is inclusive.
  std::filesystem::resize_file(file, 16u * 1024 * 1024);
  EXPECT_FALSE(Load().error);
}

TEST_F(SettingsFile, BadSaveTypeFailsButAssignsTheOtherFields) {
  Write("app.env", "SAVE_TYPE=1.0\nPORT=4000\n");
  LoadedConfig loaded = Load();
  ASSERT_TRUE(loaded.error);
  EXPECT_NE(loaded.error.Text().find("SAVE_TYPE"), std::string::npos);
  EXPECT_EQ(loaded.value.Port, "4000");
  // The refused "1.0" leaves the field at 0 rather than at a partly read 1.
  EXPECT_EQ(loaded.value.SaveType, 0);

  Write("app.env", "SAVE_TYPE=1\n");
  SetEnv("SAVE_TYPE", " 2");  // taken verbatim, so not a number
  // The bad override fails the load although the file's own value, 1, is valid; there is no
  // falling back to it.
  EXPECT_TRUE(Load().error);
}

// Unlike a missing file, an empty one is no error, but it names no key and so PORT from the
// environment is ignored.
TEST_F(SettingsFile, EmptyFileLoadsWithEverySettingEmpty) {
  Write("app.env", "");
  SetEnv("PORT", "4000");
  LoadedConfig loaded = Load();
  EXPECT_FALSE(loaded.error);
  EXPECT_EQ(loaded.value, AppConfig{});
}

TEST_F(SettingsFile, DirectoryPathExpandsEnvironmentReferences) {
  Write("app.env", "PORT=7\n");
  SetEnv("SETTINGS_TEST_DIR", dir.path().filename().string());
  // The test creates no directory x, so "x/.." has to be resolved in the path's text; the file
  // system could not walk through it.
  std::string path = (dir.path().parent_path() / "$SETTINGS_TEST_DIR/./x/..").string();
  EXPECT_EQ(loadConfig(path, "app").value.Port, "7");
  path = (dir.path().parent_path() / "${SETTINGS_TEST_DIR}").string();
  EXPECT_EQ(loadConfig(path, "app").value.Port, "7");
}

}  // namespace
}  // namespace logcollector::settings
