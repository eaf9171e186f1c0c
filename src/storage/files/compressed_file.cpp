/*
 * Compresses a byte range of a file into one zstd frame, and writes and reads the fixed-size
 * trailer that records which source bytes are in. AppendFrame reads, checksums and compresses
 * block by block, and the CRC it hands back can be passed to the next call as its start.
 * EncodeTrailer and DecodeTrailer share one byte layout, so a change to either must be made in
 * both. CrcOfStart computes the same CRC-32C from a file's beginning, comparable with a trailer's
 * sourceCrc.
 */
#include "storage/files/compressed_file.hpp"

#include <zstd.h>

#include "base/owned.hpp"
#include "util/crc32c.hpp"

namespace logcollector::storage::files {
namespace {

// A skippable frame's magic number (one of the sixteen that zstd keeps for
// them), the length of its payload, then the payload.
constexpr std::uint32_t kSkippableMagic = 0x184D2A5E;
constexpr std::string_view kTag = "LCtr";
constexpr std::uint32_t kVersion = 1;
// The 8 bytes taken off are the magic number and the length field, which the length does not
// count: 56 - 8 = 48.
constexpr std::size_t kPayloadBytes = kTrailerBytes - 8;
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

// Lowest byte first whatever the machine's byte order: 48 in 4 bytes becomes 30 00 00 00 in hex.
void PutLittle(std::string& out, std::uint64_t value, int bytes) {
  for (int n = 0; n < bytes; ++n) out.push_back(static_cast<char>((value >> (8 * n)) & 0xFF));
}

// Goes from the highest byte down. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended over the others. The caller makes sure that at + bytes lies within the input.
std::uint64_t GetLittle(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int n = bytes - 1; n >= 0; --n) {
    value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(n)]);
  }
  return value;
}

Failure ZstdFailure(std::string_view what, std::size_t code) {
  return Failure(std::string(what) + ": " + ZSTD_getErrorName(code));
}

}  // namespace

std::string EncodeTrailer(const Trailer& trailer) {
  std::string out;
  out.reserve(kTrailerBytes);
  PutLittle(out, kSkippableMagic, 4);
  PutLittle(out, kPayloadBytes, 4);
  out.append(kTag);
  PutLittle(out, kVersion, 4);
  PutLittle(out, trailer.source.volume, 8);
  PutLittle(out, trailer.source.index, 8);
  PutLittle(out, trailer.source.birth, 8);
  PutLittle(out, trailer.sourceBytes, 8);
  PutLittle(out, trailer.sourceCrc, 4);
  // Fills the payload up to its 48 bytes; DecodeTrailer does not look at these four.
  PutLittle(out, 0, 4);
  return out;
}

std::optional<Trailer> DecodeTrailer(std::string_view tail) {
  if (tail.size() < kTrailerBytes) return std::nullopt;
  // Only the last 56 bytes count, so a caller may pass a longer tail and the offsets below stay
  // fixed.
  tail = tail.substr(tail.size() - kTrailerBytes);
  if (GetLittle(tail, 0, 4) != kSkippableMagic || GetLittle(tail, 4, 4) != kPayloadBytes ||
      tail.substr(8, 4) != kTag || GetLittle(tail, 12, 4) != kVersion) {
    return std::nullopt;
  }
  Trailer trailer;
  trailer.source.volume = GetLittle(tail, 16, 8);
  trailer.source.index = GetLittle(tail, 24, 8);
  trailer.source.birth = GetLittle(tail, 32, 8);
  trailer.sourceBytes = GetLittle(tail, 40, 8);
  trailer.sourceCrc = static_cast<std::uint32_t>(GetLittle(tail, 48, 4));
  return trailer;
}

// A read may give less than was asked for, since the position moves by what came. For zero bytes
// the result is 0, without a read.
Outcome<std::uint32_t> CrcOfStart(const platform::DurableFile& file, std::uint64_t bytes) {
  std::uint32_t crc = 0;
  std::string block;
  for (std::uint64_t at = 0; at < bytes;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, bytes - at));
    if (auto ec = file.ReadAt(at, want, block)) {
      return Outcome<std::uint32_t>::Failed(Failure::FromCode("read", ec));
    }
    // Without this, a file that ends early would keep the loop from ever advancing.
    if (block.empty()) return Outcome<std::uint32_t>::Failed(Failure("read: the file is shorter"));
    crc = util::Crc32c(block, crc);
    at += block.size();
  }
  return {crc, {}};
}

Outcome<CompressedRange> AppendFrame(const platform::DurableFile& source, std::uint64_t from,
                                     std::uint64_t to, std::uint32_t crc, int level,
                                     platform::DurableFile& out,
                                     const std::atomic<bool>& stopping) {
  using Result = Outcome<CompressedRange>;
  Owned<ZSTD_CCtx, ZSTD_freeCCtx> context(ZSTD_createCCtx());
  if (!context) return Result::Failed(Failure("zstd: no memory for a compression"));
  // The frame says its size and ends with a checksum of its contents, so
  // that "zstd -t" finds any damage.
  for (auto [parameter, value] :
       {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_checksumFlag, 1}}) {
    if (const std::size_t set = ZSTD_CCtx_setParameter(context.get(), parameter, value);
        ZSTD_isError(set)) {
      return Result::Failed(ZstdFailure("zstd", set));
    }
  }
  // Lets the frame header carry the size; zstd reports an error if the bytes fed in do not add up
  // to it.
  if (const std::size_t set = ZSTD_CCtx_setPledgedSrcSize(context.get(), to - from);
      ZSTD_isError(set)) {
    return Result::Failed(ZstdFailure("zstd", set));
  }
  CompressedRange range;
  range.crc = crc;
  std::string block;
  std::string compressed(ZSTD_CStreamOutSize(), '\0');
  std::uint64_t at = from;
  bool last = false;
  while (!last) {
    if (stopping.load(std::memory_order_relaxed)) {
      range.stopped = true;
      return {range, {}};
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, to - at));
    if (auto ec = source.ReadAt(at, want, block)) {
      return Result::Failed(Failure::FromCode("read", ec));
    }
    if (block.size() != want) return Result::Failed(Failure("read: the file became shorter"));
    at += want;
    // Known before compressing, so that the final block itself closes the frame: 2.5 MiB goes as
    // 1, 1 and 0.5 MiB, the third with ZSTD_e_end.
    last = at == to;
    range.crc = util::Crc32c(block, range.crc);
    range.in += want;
    ZSTD_inBuffer input{block.data(), block.size(), 0};
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    for (bool finished = false; !finished;) {
      ZSTD_outBuffer output{compressed.data(), compressed.size(), 0};
      const std::size_t left = ZSTD_compressStream2(context.get(), &output, &input, mode);
      if (ZSTD_isError(left)) return Result::Failed(ZstdFailure("zstd", left));
      if (output.pos > 0) {
        if (auto ec = out.Append(std::string_view(compressed.data(), output.pos))) {
          return Result::Failed(Failure::FromCode("write", ec));
        }
        range.out += output.pos;
      }
      // At the end, zstd must return 0, meaning that the frame is wholly flushed. Before that,
      // taking all the input is enough, as zstd may hold output back for later calls.
      finished = last ? left == 0 : input.pos == input.size;
    }
  }
  return {range, {}};
}

}  // namespace logcollector::storage::files
