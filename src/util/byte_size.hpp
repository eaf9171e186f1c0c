#pragma once

// Sizes, counts and durations in settings: a size is a plain count of
// bytes, or one followed by KiB, MiB or GiB ("1GiB", "512 MiB"); a count is
// a whole number above zero; a duration is a whole number above zero with
// m, h or d ("90m", "36h", "30d"; a day is 24 hours).

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/outcome.hpp"

namespace logcollector::util {

// The size the text names; a failure that says why for anything else: no
// digits, another unit, zero, or more than 64 bits hold.
Outcome<std::uint64_t> ParseByteSize(std::string_view text);

// The count the text names; a failure that says why for anything else: no
// digits, anything after them, zero, or more than 64 bits hold.
Outcome<std::uint64_t> ParseCount(std::string_view text);

// The duration the text names; a failure that says why for anything else:
// no digits, no unit or another one, zero, or more seconds than 64 bits hold.
Outcome<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace logcollector::util
