// Feeds arbitrary bytes to the settings reader and the integer rules: any
// input must end in a result or an error, within bounded time and memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/config/dotenv.hpp"
#include "common/config/intliteral.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/home/fuzz");
    return std::nullopt;
  };
  common::config::DotenvResult result = common::config::ParseDotenv(text, env);
  std::size_t total = 0;
  for (const auto& [key, value] : result.values) {
    total += value.size();
    if (key.empty()) __builtin_trap();
  }
  if (total > 2 * common::config::kMaxExpandedBytes + size) __builtin_trap();

  if (auto value = common::config::ParseInt32Literal(text); value && text.size() > 64) {
    // No 32-bit literal is that long without underscores or leading zeros
    // being involved; the parse must still have stayed in range.
    if (*value < INT32_MIN || *value > INT32_MAX) __builtin_trap();
  }
  return 0;
}
