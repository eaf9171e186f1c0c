#pragma once

// Sizes and counts in settings: a size is a plain count of bytes, or one
// followed by KiB, MiB or GiB ("1GiB", "512 MiB"); a count is a whole
// number above zero.

#include <cstdint>
#include <string_view>

#include "common/outcome.hpp"

namespace common::util {

// The size the text names; a failure that says why for anything else: no
// digits, another unit, zero, or more than 64 bits hold.
Outcome<std::uint64_t> ParseByteSize(std::string_view text);

// The count the text names; a failure that says why for anything else: no
// digits, anything after them, zero, or more than 64 bits hold.
Outcome<std::uint64_t> ParseCount(std::string_view text);

}  // namespace common::util
