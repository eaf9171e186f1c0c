/*
 * Finds the settings file, reads it and turns it into an AppConfig, which is loaded once per
 * process and then handed out as copies. A load picks one file from the expanded search directory,
 * parses its text, lowers the keys, lets the environment replace values and finally assigns the
 * fields. Failures travel as values beside the settings, so a caller must check the error before
 * using them.
 */
#include "common/config/config.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "common/config/dotenv.hpp"
#include "common/config/intliteral.hpp"
#include "common/util/util.hpp"
#include "platform/platform.hpp"

namespace common::config {
namespace {

namespace fs = std::filesystem;

// The settings file's possible extensions, in the order they are tried; the
// bare name comes last.
constexpr std::array<std::string_view, 12> kExtensions = {
    "json", "toml", "yaml",   "yml",    "properties", "props",
    "prop", "hcl",  "tfvars", "dotenv", "env",        "ini",
};

// Settings and load error are kept together, so a failed load is remembered as well and not tried
// again.
struct config {
  std::shared_ptr<const AppConfig> appConfig;
  Failure appConfigError;
  std::string configPath;  // the directory as first built, before expansion
};

// Changes ASCII letters only, so the result does not depend on the locale.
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
    if (path[i] == '$') {
      const bool braced = i + 1 < path.size() && path[i + 1] == '{';
      std::size_t start = i + (braced ? 2 : 1);
      std::size_t end = start;
      while (end < path.size() && IsEnvNameChar(path[end])) ++end;
      // A name that is empty or lacks its closing brace is no reference, and its text is copied as
      // it stands: "$/x" and "${HOME" stay unchanged. An unset variable becomes nothing, so
      // "a${NONE}b" gives "ab".
      bool closed = !braced || (end < path.size() && path[end] == '}');
      if (end > start && closed) {
        out += platform::GetEnv(std::string(path.substr(start, end - start))).value_or("");
        i = end + (braced ? 1 : 0);
        continue;
      }
    }
    out += path[i++];
  }
  return out;
}

// Expansion comes first, because a variable may supply the leading part that makes the path
// absolute; a path still relative is taken from the root path.
std::string SearchDirectory(const std::string& path) {
  fs::path directory(ExpandEnvironment(path));
  if (!directory.is_absolute()) directory = fs::path(util::RootPath()) / directory;
  return directory.lexically_normal().string();
}

bool IsRegularCandidate(const fs::path& candidate) {
  // With an error code, a path that cannot be examined counts as no candidate instead of throwing.
  std::error_code ec;
  auto status = fs::status(candidate, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

// Keys must already be lower case. A missing key leaves the field's default. SAVE_TYPE is decoded
// last, so when it fails the text fields are already assigned and SaveType is still 0.
Failure AssignFields(const std::unordered_map<std::string, std::string>& settings,
                     AppConfig& config) {
  auto text = [&](std::string_view key, std::string& field) {
    if (auto found = settings.find(std::string(key)); found != settings.end())
      field = found->second;
  };
  text("mode", config.Mode);
  text("local_script_path", config.LocalScriptPath);
  text("local_common_script_path", config.LocalCommonScriptPath);
  text("ip_address", config.IpAddress);
  text("port", config.Port);
  text("tls_cert_file", config.TlsCertFile);
  text("tls_key_file", config.TlsKeyFile);
  text("tls_client_ca_file", config.TlsClientCaFile);
  text("allowed_senders", config.AllowedSenders);
  text("remote_tls_ca_file", config.RemoteTlsCaFile);
  text("metrics_address", config.MetricsAddress);
  text("proxy_protocol_from", config.ProxyProtocolFrom);
  if (auto found = settings.find("save_type"); found != settings.end()) {
    auto value = ParseInt32Literal(found->second);
    if (!value) {
      return Failure("decoding SAVE_TYPE: cannot parse \"" + found->second +
                     "\" as a 32-bit integer");
    }
    config.SaveType = *value;
  }
  return {};
}

const config& sharedInstance() {
  // Initialising a local static runs once even when several threads call first; the others wait
  // for it to finish.
  static const config instance = [] {
    std::string root = util::RootPath();
    std::string directory = root.empty() ? "config" : (fs::path(root) / "config").string();
    LoadedConfig loaded = loadConfig(directory, "app");
    return config{std::make_shared<const AppConfig>(std::move(loaded.value)),
                  std::move(loaded.error), std::move(directory)};
  }();
  return instance;
}

}  // namespace

LoadedConfig loadConfig(const std::string& path, const std::string& name) {
  const fs::path directory(SearchDirectory(path));
  fs::path chosen;
  for (std::string_view extension : kExtensions) {
    // The first match wins: with both app.json and app.env present, app.json is read. The
    // extension only selects the file, since the same parser reads each of them.
    fs::path candidate = directory / (name + "." + std::string(extension));
    if (IsRegularCandidate(candidate)) {
      chosen = std::move(candidate);
      break;
    }
  }
  if (chosen.empty() && IsRegularCandidate(directory / name)) chosen = directory / name;
  if (chosen.empty()) {
    return LoadedConfig::Failed(
        Failure("settings file \"" + name + "\" not found in \"" + directory.string() + "\""));
  }

  auto [text, readError] = util::ReadFile(chosen.string());
  if (readError) return LoadedConfig::Failed(readError);

  auto [values, parseError] = ParseDotenv(text, platform::GetEnv);
  if (parseError) return LoadedConfig::Failed(parseError);

  std::unordered_map<std::string, std::string> settings;
  // Lowering the keys lets the file write them in any case; keys that differ only in case fall
  // together into one entry.
  for (auto& [key, value] : values) settings[ToLower(key)] = std::move(value);
  // Only keys named in the file are looked up, under their upper-case names: "port" is replaced by
  // PORT if that is set and not empty. A variable for a key the file lacks has no effect.
  for (auto& [key, value] : settings) {
    auto override = platform::GetEnv(ToUpper(key));
    if (override && !override->empty()) value = std::move(*override);
  }

  LoadedConfig loaded;
  // Unlike the earlier failures, an error here comes with the fields assigned so far.
  loaded.error = AssignFields(settings, loaded.value);
  return loaded;
}

LoadedConfig GetAppConfig() {
  const config& shared = sharedInstance();
  return {*shared.appConfig, shared.appConfigError};
}

}  // namespace common::config
