#pragma once

// One spool record as it lies in a file:
//
//   offset  size  field
//   0       4     magic, the bytes "LCS1"
//   4       4     payload length, unsigned, little-endian, at most 1 MiB
//   8       4     CRC-32C of the length's 4 bytes and the payload,
//                 little-endian
//   12      n     payload
//
// The checksum covers the length, so that a damaged length is found as
// surely as a damaged payload.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common::spool {

inline constexpr std::size_t kFrameHeaderBytes = 12;
inline constexpr std::size_t kMaxPayloadBytes = std::size_t{1} << 20;

// Appends the payload's frame to out.
void AppendFrame(std::string& out, std::string_view payload);

struct Frame {
  enum class State {
    Whole,    // a frame whose check holds
    Cut,      // the bytes end before the frame would
    Damaged,  // not a frame: wrong magic, a length beyond the bound, or a failed check
  };
  State state = State::Damaged;
  std::size_t bytes = 0;     // Whole: the frame's size, header included
  std::string_view payload;  // Whole: its payload
};

// What lies at the start of the bytes.
Frame ReadFrame(std::string_view bytes);

// The offset of the first whole frame at or after from; npos when none.
std::size_t FindWholeFrame(std::string_view bytes, std::size_t from);

}  // namespace common::spool
