#pragma once

// The contents of a ".log.zst": zstd frames whose decompressed bytes are
// the minute's bytes in order, each followed by a skippable frame of ours,
// the trailer, that says which file and how many of its bytes the frames
// before it hold. "zstd -dc" skips the trailers. A compression that a crash
// ended after the ".log.zst" took its new contents, but before the ".log"
// was removed, is finished at the next sweep by the trailer: its file's
// first bytes are in, only what follows them is compressed.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.hpp"
#include "platform/platform.hpp"

namespace logcollector::storage::files {

struct Trailer {
  platform::FileIdentity source;
  std::uint64_t sourceBytes = 0;  // the source's first bytes that the frames hold
  std::uint32_t sourceCrc = 0;    // CRC-32C of those bytes
  bool operator==(const Trailer&) const = default;
};

inline constexpr std::size_t kTrailerBytes = 56;

std::string EncodeTrailer(const Trailer& trailer);
// The trailer that the bytes end with; none when they end with anything
// else (a file compressed by another program, say).
std::optional<Trailer> DecodeTrailer(std::string_view tail);

// What one compression of a range took and gave.
struct CompressedRange {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
  std::uint32_t crc = 0;  // the CRC-32C so far, from the one before the range
  bool stopped = false;   // the stop flag ended it: out holds a partial frame
};

// Compresses the source's bytes [from, to) into one zstd frame appended to
// out (at the level given), the CRC-32C of the source carried on from crc.
// Stops between two blocks once stopping is set.
Outcome<CompressedRange> AppendFrame(const platform::DurableFile& source, std::uint64_t from,
                                     std::uint64_t to, std::uint32_t crc, int level,
                                     platform::DurableFile& out, const std::atomic<bool>& stopping);

// The CRC-32C of the file's first bytes.
Outcome<std::uint32_t> CrcOfStart(const platform::DurableFile& file, std::uint64_t bytes);

}  // namespace logcollector::storage::files
