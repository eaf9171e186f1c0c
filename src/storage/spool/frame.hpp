#pragma once

// How records lie in a spool file.
//
// Version 2, written by this build: a header, then frames.
//
//   header   offset  size  field
//            0       4     the bytes "LCS2"
//            4       16    the file's sync marker, drawn at random when the
//                          file is made
//            20      4     CRC-32C of the 20 bytes before it, little-endian
//
//   frame    offset  size  field
//            0       16    the file's sync marker
//            16      4     payload length, unsigned, little-endian, at most 1 MiB
//            20      4     CRC-32C of the length's 4 bytes and the payload,
//                          little-endian
//            24      n     payload
//
// After damage, reading resynchronises only on the file's marker. The
// marker never leaves the spool's files, so a payload (a sender's bytes)
// cannot hold a frame that the reader would take for one: that would take
// guessing 128 random bits. The checksum covers the length, so that a
// damaged length is found as surely as a damaged payload.
//
// Version 1, the earlier format (still read, never written to spool
// segments): frames "LCS1", length, CRC-32C, payload, with no header.
// Since a payload can imitate such a frame, a version 1 file is read from
// its start only and never resynchronised: what follows damage in it is
// set aside whole. The quarantine file keeps this framing: it is read by
// people from its start, never replayed.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace logcollector::storage::spool {

inline constexpr std::size_t kMaxPayloadBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMarkerBytes = 16;
inline constexpr std::size_t kFileHeaderBytes = 24;
inline constexpr std::size_t kFrameHeaderBytes = 24;
inline constexpr std::size_t kVersion1FrameHeaderBytes = 12;

using Marker = std::array<char, kMarkerBytes>;

// How the frames of one file look.
struct Framing {
  int version = 2;
  Marker marker{};
  // Where the first frame begins.
  std::size_t FirstFrame() const { return version == 2 ? kFileHeaderBytes : 0; }
  std::size_t FrameHeaderBytes() const {
    return version == 2 ? kFrameHeaderBytes : kVersion1FrameHeaderBytes;
  }
};

// A new version 2 framing, with a marker from the system's random source.
Framing NewFraming();
// The framing that the quarantine file is written in (version 1).
Framing QuarantineFraming();

// The header of a version 2 file.
std::string FileHeader(const Framing& framing);

struct FileStart {
  enum class State {
    Framed,      // a version 2 header whose check holds, or version 1 frames
    Unfinished,  // nothing, or the start of a header that a crash cut short
    Damaged,     // neither: the file's framing cannot be known
  };
  State state = State::Damaged;
  Framing framing;
};
// What a file's first bytes say of its framing.
FileStart ReadFileStart(std::string_view bytes);

// Appends the payload's frame to out.
void AppendFrame(std::string& out, const Framing& framing, std::string_view payload);

struct Frame {
  enum class State {
    Whole,    // a frame whose check holds
    Cut,      // the bytes end before the frame would
    Damaged,  // not a frame: wrong marker, a length beyond the bound, or a failed check
  };
  State state = State::Damaged;
  std::size_t bytes = 0;     // Whole: the frame's size, header included
  std::string_view payload;  // Whole: its payload
};

// What lies at the start of the bytes.
Frame ReadFrame(std::string_view bytes, const Framing& framing);

// The offset of the first whole frame at or after from; npos when none.
// Version 2 only: a version 1 file is never searched.
std::size_t FindWholeFrame(std::string_view bytes, std::size_t from, const Framing& framing);

}  // namespace logcollector::storage::spool
