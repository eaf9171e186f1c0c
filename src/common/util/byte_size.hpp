#pragma once

// Sizes in settings: a plain count of bytes, or one followed by KiB, MiB or
// GiB ("1GiB", "512 MiB").

#include <cstdint>
#include <string_view>

#include "common/outcome.hpp"

namespace common::util {

// The size the text names; a failure that says why for anything else: no
// digits, another unit, zero, or more than 64 bits hold.
Outcome<std::uint64_t> ParseByteSize(std::string_view text);

}  // namespace common::util
