// The key table against what reads it and what tells of it: every key is
// loaded into its own setting, and the README's table, the example
// settings files and the manual page name exactly the table's keys.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "settings/config.hpp"
#include "settings/keys.hpp"
#include "support/service.hpp"

namespace logcollector::settings {
namespace {

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(LOGCOLLECTOR_SOURCE_DIR) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> TableNames() {
  std::set<std::string> names;
  for (const Key& key : kKeys) names.emplace(key.name);
  return names;
}

// Read all at once, each key's value is in its own setting: no two keys
// fill one, and none is left out of the file's reading.
TEST(SettingsKeys, EachKeyFillsASettingOfItsOwn) {
  testsupport::TempDir dir;
  {
    std::ofstream file(dir.path() / "app.env");
    for (const Key& key : kKeys) {
      if (key.field != nullptr) file << key.name << "=value-of-" << key.name << "\n";
    }
    file << "SAVE_TYPE=2\n";
  }
  const LoadedConfig loaded = loadConfig(dir.path().string(), "app");
  ASSERT_FALSE(loaded.error) << loaded.error.Text();
  for (const Key& key : kKeys) {
    if (key.field == nullptr) continue;
    EXPECT_EQ(loaded.value.*key.field, "value-of-" + std::string(key.name));
  }
  EXPECT_EQ(loaded.value.SaveType, 2);
}

TEST(SettingsKeys, TheReadmeTableHasARowForEachKeyInOrder) {
  const std::string readme = ReadSource("README.md");
  const std::size_t from = readme.find("## Settings\n");
  ASSERT_NE(from, std::string::npos);
  const std::string section = readme.substr(from, readme.find("\n## ", from + 1) - from);
  std::vector<std::string> rows;
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("| `")) rows.push_back(line);
  }
  std::vector<std::string> expected;
  for (const Key& key : kKeys) {
    const std::string cells[] = {
        "`" + std::string(key.name) + "`", std::string(key.description), std::string(key.whenEmpty),
        key.section.empty() ? std::string() : "\"" + std::string(key.section) + "\""};
    std::string row = "|";
    for (const std::string& cell : cells) row += " " + cell + " |";
    expected.push_back(row);
  }
  EXPECT_EQ(rows, expected);
}

TEST(SettingsKeys, TheSettingsFilesAndTheManualPageNameEveryKey) {
  const std::regex assignment("^([A-Z_]+)=", std::regex::multiline);
  for (const char* file : {"config/app.env.example", "packaging/app.env"}) {
    const std::string text = ReadSource(file);
    std::set<std::string> named;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), assignment);
         it != std::sregex_iterator(); ++it) {
      named.insert((*it)[1]);
    }
    EXPECT_EQ(named, TableNames()) << file;
  }
  const std::string manual = ReadSource("packaging/logcollector.8");
  for (const Key& key : kKeys) {
    EXPECT_NE(manual.find(key.name), std::string::npos) << key.name << " in the manual page";
  }
}

}  // namespace
}  // namespace logcollector::settings
