/*
 * Writes and reads checksummed frames: a sync sequence, the payload's length, a CRC-32C and the
 * payload. In version 2 the sync is a random marker carried by the file header; version 1 has a
 * fixed sync and starts with it directly. Reading a file's start yields the framing that later
 * reads and searches need.
 */
#include "storage/spool/frame.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include "util/crc32c.hpp"

namespace logcollector::storage::spool {
namespace {

constexpr std::string_view kFileMagic = "LCS2";
constexpr std::string_view kVersion1Magic = "LCS1";

void AppendLittleEndian(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFFu);
}

// At least four bytes must follow the position. The cast keeps bytes from 0x80 up from being
// sign-extended.
std::uint32_t LittleEndianAt(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

// What begins each frame of the framing.
std::string_view Sync(const Framing& framing) {
  // The view points into the framing, which must outlive it.
  return framing.version == 2 ? std::string_view(framing.marker.data(), framing.marker.size())
                              : kVersion1Magic;
}

}  // namespace

Framing NewFraming() {
  Framing framing;
  auto* bytes = reinterpret_cast<unsigned char*>(framing.marker.data());
  if (RAND_bytes(bytes, static_cast<int>(framing.marker.size())) != 1) {
    // The system's source did not answer through OpenSSL: ask it directly.
    std::random_device source;
    for (char& byte : framing.marker) byte = static_cast<char>(source());
  }
  return framing;
}

Framing QuarantineFraming() { return Framing{1, {}}; }

std::string FileHeader(const Framing& framing) {
  std::string header(kFileMagic);
  header.append(framing.marker.data(), framing.marker.size());
  // The checksum is computed before its own four bytes are added, so it covers the magic and the
  // marker.
  AppendLittleEndian(header, util::Crc32c(header));
  return header;
}

FileStart ReadFileStart(std::string_view bytes) {
  FileStart start;
  if (bytes.substr(0, kVersion1Magic.size()) == kVersion1Magic) {
    start.state = FileStart::State::Framed;
    start.framing = QuarantineFraming();
    return start;
  }
  if (bytes.size() < kFileHeaderBytes) {
    // An empty file, or one cut inside its header, counts as unfinished if what is there agrees
    // with the magic.
    const std::size_t seen = std::min(bytes.size(), kFileMagic.size());
    if (bytes.substr(0, seen) == kFileMagic.substr(0, seen)) {
      start.state = FileStart::State::Unfinished;
    }
    return start;
  }
  if (bytes.substr(0, kFileMagic.size()) != kFileMagic ||
      util::Crc32c(bytes.substr(0, kFileHeaderBytes - 4)) !=
          LittleEndianAt(bytes, kFileHeaderBytes - 4)) {
    return start;
  }
  start.state = FileStart::State::Framed;
  std::copy_n(bytes.data() + kFileMagic.size(), kMarkerBytes, start.framing.marker.begin());
  return start;
}

void AppendFrame(std::string& out, const Framing& framing, std::string_view payload) {
  out += Sync(framing);
  const std::size_t lengthAt = out.size();
  AppendLittleEndian(out, static_cast<std::uint32_t>(payload.size()));
  // Covers the length bytes first and then the payload, so a damaged length is noticed too; the
  // reader must use the same order.
  const std::uint32_t check =
      util::Crc32c(payload, util::Crc32c(std::string_view(out).substr(lengthAt, 4)));
  AppendLittleEndian(out, check);
  out += payload;
}

Frame ReadFrame(std::string_view bytes, const Framing& framing) {
  Frame frame;
  const std::string_view sync = Sync(framing);
  const std::size_t header = framing.FrameHeaderBytes();
  if (bytes.size() < header) {
    // A header cut short is one only if what is there begins like one.
    const std::size_t seen = std::min(bytes.size(), sync.size());
    frame.state =
        bytes.substr(0, seen) == sync.substr(0, seen) ? Frame::State::Cut : Frame::State::Damaged;
    return frame;
  }
  if (bytes.substr(0, sync.size()) != sync) return frame;
  const std::size_t lengthAt = sync.size();
  const std::size_t length = LittleEndianAt(bytes, lengthAt);
  // Tested before the size: a damaged, huge length would otherwise pass for a frame cut short.
  if (length > kMaxPayloadBytes) return frame;
  if (bytes.size() < header + length) {
    frame.state = Frame::State::Cut;
    return frame;
  }
  const std::string_view payload = bytes.substr(header, length);
  if (util::Crc32c(payload, util::Crc32c(bytes.substr(lengthAt, 4))) !=
      LittleEndianAt(bytes, lengthAt + 4)) {
    return frame;
  }
  frame.state = Frame::State::Whole;
  frame.bytes = header + length;
  // A view into the caller's bytes, not a copy.
  frame.payload = payload;
  return frame;
}

std::size_t FindWholeFrame(std::string_view bytes, std::size_t from, const Framing& framing) {
  // Searching is for version 2 alone; version 1 finds nothing.
  if (framing.version != 2) return std::string_view::npos;
  const std::string_view sync = Sync(framing);
  for (std::size_t at = bytes.find(sync, from); at != std::string_view::npos;
       at = bytes.find(sync, at + 1)) {
    // A marker alone proves nothing: the frame behind it must pass its checksum, or the search
    // goes on one byte further.
    if (ReadFrame(bytes.substr(at), framing).state == Frame::State::Whole) return at;
  }
  return std::string_view::npos;
}

}  // namespace logcollector::storage::spool
