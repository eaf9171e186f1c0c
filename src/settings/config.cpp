/*
 * Turns a settings file into an AppConfig, together with the list of optional keys that the file
 * names. LoadSettings does the work in a fixed order: resolve the directory, pick the file, parse
 * it, fold its keys to lower case, apply the environment, then assign the fields through the kKeys
 * table. The getters at the end share one result, built by sharedInstance on first use and
 * constant afterwards. Failures travel as values beside the settings, so a failed load can still
 * report optional keys.
 */
#include "settings/config.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/platform.hpp"
#include "settings/dotenv.hpp"
#include "settings/intliteral.hpp"
#include "settings/keys.hpp"
#include "util/util.hpp"

namespace logcollector::settings {
namespace {

namespace fs = std::filesystem;

// The settings file's possible extensions, in the order they are tried; the
// bare name comes last.
constexpr std::array<std::string_view, 12> kExtensions = {
    "json", "toml", "yaml",   "yml",    "properties", "props",
    "prop", "hcl",  "tfvars", "dotenv", "env",        "ini",
};

struct config {
  std::shared_ptr<const AppConfig> appConfig;
  Failure appConfigError;
  std::vector<std::string> optionalKeys;
  std::string configPath;  // the directory as first built, before expansion
};

// Folds ASCII letters only, independent of locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool IsEnvNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces "$NAME" and "${NAME}" by the environment's values.
std::string ExpandEnvironment(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    std::string_view name;
    if (const std::size_t length = ReferenceAt(path, i, IsEnvNameChar, name); length > 0) {
      // An unset variable expands to nothing. A length of 0 means no reference starts here, and
      // the character is copied as it is.
      out += platform::GetEnv(std::string(name)).value_or("");
      i += length;
    } else {
      out += path[i++];
    }
  }
  return out;
}

std::string SearchDirectory(const std::string& path) {
  fs::path directory(ExpandEnvironment(path));
  // Made absolute only after expansion, since a variable may itself supply an absolute path.
  if (!directory.is_absolute()) directory = fs::path(util::RootPath()) / directory;
  return directory.lexically_normal().string();
}

// Symbolic links are followed, and whatever exists and is not a directory passes. A status error
// counts as no candidate rather than throwing.
bool IsRegularCandidate(const fs::path& candidate) {
  std::error_code ec;
  auto status = fs::status(candidate, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

Failure AssignFields(const std::unordered_map<std::string, std::string>& settings,
                     AppConfig& config) {
  Failure failure;
  for (const Key& key : kKeys) {
    const auto found = settings.find(ToLower(key.name));
    if (found == settings.end()) continue;
    // A key without a string member is the integer one, SaveType. If its text does not parse,
    // SaveType keeps its value and the loop goes on, so the other fields are still filled beside
    // the returned failure.
    if (key.field != nullptr) {
      config.*key.field = found->second;
    } else if (auto value = ParseInt32Literal(found->second)) {
      config.SaveType = *value;
    } else {
      failure = Failure("decoding " + std::string(key.name) + ": cannot parse \"" + found->second +
                        "\" as a 32-bit integer");
    }
  }
  return failure;
}

// Whether the text, in lower case, holds the word with no key character
// (letter, digit, '_' or '.') on either side.
bool HoldsWord(std::string_view lower, std::string_view word) {
  auto keyChar = [](char c) { return IsEnvNameChar(c) || c == '.'; };
  // A rejected match moves the search on by one character: in "my_port port", the first "port"
  // fails because '_' precedes it, and the second is accepted.
  for (std::size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
    const bool startsWord = at == 0 || !keyChar(lower[at - 1]);
    const std::size_t end = at + word.size();
    if (startsWord && (end == lower.size() || !keyChar(lower[end]))) return true;
  }
  return false;
}

// The optional keys, in upper case, for which named(key in lower case) holds.
template <class Named>
std::vector<std::string> OptionalKeysWhere(Named named) {
  std::vector<std::string> keys;
  for (const Key& key : kKeys) {
    if (key.optional && named(ToLower(key.name))) keys.emplace_back(key.name);
  }
  return keys;
}

// The static's initializer runs once even when threads race to the first call. A failed load is
// kept too, so correcting the file has no effect until the process restarts.
const config& sharedInstance() {
  static const config instance = [] {
    std::string root = util::RootPath();
    std::string directory = root.empty() ? "config" : (fs::path(root) / "config").string();
    SettingsLoad load = LoadSettings(directory, "app");
    return config{std::make_shared<const AppConfig>(std::move(load.loaded.value)),
                  std::move(load.loaded.error), std::move(load.optionalKeys), std::move(directory)};
  }();
  return instance;
}

}  // namespace

SettingsLoad LoadSettings(const std::string& path, const std::string& name) {
  const fs::path directory(SearchDirectory(path));
  fs::path chosen;
  // The first match wins: with both app.json and app.toml present, only app.json is read.
  for (std::string_view extension : kExtensions) {
    fs::path candidate = directory / (name + "." + std::string(extension));
    if (IsRegularCandidate(candidate)) {
      chosen = std::move(candidate);
      break;
    }
  }
  if (chosen.empty() && IsRegularCandidate(directory / name)) chosen = directory / name;
  if (chosen.empty()) {
    return {LoadedConfig::Failed(Failure("settings file \"" + name + "\" not found in \"" +
                                         directory.string() + "\"")),
            {}};
  }

  auto [text, readError] = util::ReadFile(chosen.string());
  if (readError) return {LoadedConfig::Failed(readError), {}};

  auto [values, parseError] = ParseDotenv(text, platform::GetEnv);
  if (parseError) {
    // Not readable as settings, but a key it names may still be told by
    // its words.
    const std::string lower = ToLower(text);
    return {LoadedConfig::Failed(parseError),
            OptionalKeysWhere([&](std::string_view key) { return HoldsWord(lower, key); })};
  }

  std::unordered_map<std::string, std::string> settings;
  // Keys that differ only in case collapse into one entry, and the one visited last wins.
  for (auto& [key, value] : values) settings[ToLower(key)] = std::move(value);
  for (auto& [key, value] : settings) {
    // The variable is looked up in upper case, and one that is set but empty leaves the file's
    // value. With "port=3000" in the file and PORT=8080 in the environment, the entry becomes
    // "8080".
    auto override = platform::GetEnv(ToUpper(key));
    if (override && !override->empty()) value = std::move(*override);
  }

  SettingsLoad load;
  load.loaded.error = AssignFields(settings, load.loaded.value);
  // Tests the key's presence, not its value, so an optional key that is named but left empty is
  // still listed, even when AssignFields failed.
  load.optionalKeys =
      OptionalKeysWhere([&](std::string_view key) { return settings.contains(std::string(key)); });
  return load;
}

LoadedConfig loadConfig(const std::string& path, const std::string& name) {
  return LoadSettings(path, name).loaded;
}

std::vector<std::string> GetNamedOptionalKeys() { return sharedInstance().optionalKeys; }

LoadedConfig GetAppConfig() {
  const config& shared = sharedInstance();
  return {*shared.appConfig, shared.appConfigError};
}

}  // namespace logcollector::settings
