/*
 * Writes and checks length-prefixed, checksummed records. Reading tells an incomplete record from
 * a damaged one, and the search uses the same check to find the next intact record after damage.
 */
#include "common/spool/frame.hpp"

#include "common/spool/crc32c.hpp"

namespace common::spool {
namespace {

constexpr std::string_view kMagic = "LCS1";

void AppendLittleEndian(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFFu);
}

std::uint32_t LittleEndianAt(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

}  // namespace

void AppendFrame(std::string& out, std::string_view payload) {
  out += kMagic;
  const std::size_t lengthAt = out.size();
  AppendLittleEndian(out, static_cast<std::uint32_t>(payload.size()));
  // The checksum runs over the length bytes just appended, then continues over the payload.
  // lengthAt is needed because out may already hold earlier frames.
  const std::uint32_t check = Crc32c(payload, Crc32c(std::string_view(out).substr(lengthAt, 4)));
  AppendLittleEndian(out, check);
  out += payload;
}

// A frame starts out Damaged, so each plain early return reports damage. The payload is a view
// into bytes and is valid only as long as they are.
Frame ReadFrame(std::string_view bytes) {
  Frame frame;
  if (bytes.size() < kFrameHeaderBytes) {
    // A header cut short is one only if what is there begins like one.
    const std::size_t seen = std::min(bytes.size(), kMagic.size());
    frame.state =
        bytes.substr(0, seen) == kMagic.substr(0, seen) ? Frame::State::Cut : Frame::State::Damaged;
    return frame;
  }
  if (bytes.substr(0, kMagic.size()) != kMagic) return frame;
  const std::size_t length = LittleEndianAt(bytes, 4);
  if (length > kMaxPayloadBytes) return frame;
  // A 5-byte payload needs 17 bytes in all; with 16 the frame is Cut.
  if (bytes.size() < kFrameHeaderBytes + length) {
    frame.state = Frame::State::Cut;
    return frame;
  }
  const std::string_view payload = bytes.substr(kFrameHeaderBytes, length);
  if (Crc32c(payload, Crc32c(bytes.substr(4, 4))) != LittleEndianAt(bytes, 8)) return frame;
  frame.state = Frame::State::Whole;
  frame.bytes = kFrameHeaderBytes + length;
  frame.payload = payload;
  return frame;
}

std::size_t FindWholeFrame(std::string_view bytes, std::size_t from) {
  for (std::size_t at = bytes.find(kMagic, from); at != std::string_view::npos;
       at = bytes.find(kMagic, at + 1)) {
    if (ReadFrame(bytes.substr(at)).state == Frame::State::Whole) return at;
  }
  return std::string_view::npos;
}

}  // namespace common::spool
