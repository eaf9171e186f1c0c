#include "settings/intliteral.hpp"

#include <limits>

namespace logcollector::settings {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

std::optional<std::int32_t> ParseInt32Literal(std::string_view text) {
  if (text.empty()) return 0;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;

  int base = 10;
  bool sawDigit = false;
  // Whether the character before the current one may precede a "_": a digit
  // or a base prefix.
  bool underscoreAllowed = false;
  if (text.size() >= 2 && text[0] == '0') {
    const char prefix = text[1];
    if (prefix == 'x' || prefix == 'X') {
      base = 16;
    } else if (prefix == 'o' || prefix == 'O') {
      base = 8;
    } else if (prefix == 'b' || prefix == 'B') {
      base = 2;
    } else {
      base = 8;  // a leading zero is both the octal prefix and a digit
      sawDigit = true;
    }
    text.remove_prefix(sawDigit ? 1 : 2);
    underscoreAllowed = true;
  }

  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t value = 0;
  bool lastWasUnderscore = false;
  for (char c : text) {
    if (c == '_') {
      if (!underscoreAllowed) return std::nullopt;
      underscoreAllowed = false;
      lastWasUnderscore = true;
      continue;
    }
    int digit = DigitValue(c);
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > kLimit) return std::nullopt;
    sawDigit = true;
    underscoreAllowed = true;
    lastWasUnderscore = false;
  }
  if (lastWasUnderscore || !sawDigit) return std::nullopt;
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() ||
      value < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace logcollector::settings
