#pragma once

// CRC-32C (Castagnoli), the checksum of each spool record: it finds the
// flipped bits and torn writes that a crash or a failing disk leaves, and
// is the one that storage formats commonly use for that.

#include <cstdint>
#include <string_view>

namespace logcollector::util {

// The CRC-32C of the bytes, continuing from a previous result (0 to start),
// with the processor's instruction where it has one.
std::uint32_t Crc32c(std::string_view bytes, std::uint32_t previous = 0);

namespace detail {
// The same from tables, on every processor; for the tests.
std::uint32_t Crc32cPortable(std::string_view bytes, std::uint32_t previous = 0);
}  // namespace detail

}  // namespace logcollector::util
