// Feeds arbitrary bytes to the settings reader and the integer rules: any
// input must end in a result or an error, within bounded time and memory,
// and what comes out must be well formed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "settings/dotenv.hpp"
#include "settings/intliteral.hpp"

namespace {

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An independent reading of the two plainest literal forms: a decimal
// number without leading zeros, and "0x" with hexadecimal digits, each with
// an optional sign. Nothing for any other text.
std::optional<__int128> PlainLiteral(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.empty() || (text[0] == '0' && text.size() > 1)) {
    return std::nullopt;
  }
  __int128 value = 0;
  for (char c : text) {
    const int digit = HexValue(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > (__int128{1} << 40)) value = __int128{1} << 40;  // far out of range
  }
  return negative ? -value : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/home/fuzz");
    return std::nullopt;
  };
  const auto result = logcollector::settings::ParseDotenv(text, env);
  std::size_t total = 0;
  for (const auto& [key, value] : result.value) {
    total += value.size();
    if (key.empty()) __builtin_trap();
    for (char c : key) {
      if (!IsKeyChar(c)) __builtin_trap();
    }
  }
  if (total > 2 * logcollector::settings::kMaxExpandedBytes + size) __builtin_trap();
  if (result.error && !result.value.empty()) __builtin_trap();  // a failed read assigns nothing

  const auto parsed = logcollector::settings::ParseInt32Literal(text);
  if (auto plain = PlainLiteral(text)) {
    const bool inRange = *plain >= INT32_MIN && *plain <= INT32_MAX;
    if (parsed.has_value() != inRange) __builtin_trap();
    if (parsed && *parsed != *plain) __builtin_trap();
  }
  for (char c : text) {
    const bool literalChar = HexValue(c) >= 0 || c == '_' || c == '+' || c == '-' || c == 'x' ||
                             c == 'X' || c == 'o' || c == 'O' || c == 'b' || c == 'B';
    if (!literalChar && parsed) __builtin_trap();
  }
  return 0;
}
