#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace logcollector::settings {

// Reads a 32-bit integer literal: an optional sign, then decimal digits,
// "0x"/"0o"/"0b" and digits of that base, or a leading "0" and octal digits.
// One "_" may stand between two digits or right after a base prefix. Empty
// text is 0. Anything else, surrounding blanks included, gives nullopt.
std::optional<std::int32_t> ParseInt32Literal(std::string_view text);

}  // namespace logcollector::settings
