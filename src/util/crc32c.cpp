#include "util/crc32c.hpp"

#include <array>
#include <cstring>

namespace logcollector::util {
namespace {

// The reflected Castagnoli polynomial.
constexpr std::uint32_t kPolynomial = 0x82F63B78u;

// Eight tables, so that the loop takes eight bytes a step ("slicing by
// 8"): several times the speed of a byte at a time, with no instruction
// that not every processor has.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables tables{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) != 0 ? kPolynomial : 0u);
    tables[0][byte] = crc;
  }
  for (std::size_t byte = 0; byte < 256; ++byte) {
    for (std::size_t table = 1; table < 8; ++table) {
      const std::uint32_t previous = tables[table - 1][byte];
      tables[table][byte] = (previous >> 8) ^ tables[0][previous & 0xFFu];
    }
  }
  return tables;
}

constexpr Tables kTables = MakeTables();

std::uint32_t Byte(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}

}  // namespace

namespace detail {

std::uint32_t Crc32cPortable(std::string_view bytes, std::uint32_t previous) {
  std::uint32_t crc = ~previous;
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    const std::uint32_t low = crc ^ (Byte(bytes, at) | Byte(bytes, at + 1) << 8 |
                                     Byte(bytes, at + 2) << 16 | Byte(bytes, at + 3) << 24);
    crc = kTables[7][low & 0xFFu] ^ kTables[6][(low >> 8) & 0xFFu] ^
          kTables[5][(low >> 16) & 0xFFu] ^ kTables[4][low >> 24] ^
          kTables[3][Byte(bytes, at + 4)] ^ kTables[2][Byte(bytes, at + 5)] ^
          kTables[1][Byte(bytes, at + 6)] ^ kTables[0][Byte(bytes, at + 7)];
  }
  for (; at < bytes.size(); ++at) crc = (crc >> 8) ^ kTables[0][(crc ^ Byte(bytes, at)) & 0xFFu];
  return ~crc;
}

}  // namespace detail

namespace {

#if defined(__x86_64__)
// SSE 4.2's crc32 instruction computes this very checksum, several times
// faster than the tables: what a start with a large spool waits for.
__attribute__((target("sse4.2"))) std::uint32_t Crc32cInstruction(std::string_view bytes,
                                                                  std::uint32_t previous) {
  std::uint64_t crc = ~previous;
  const char* at = bytes.data();
  const char* end = at + bytes.size();
  for (; end - at >= 8; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);  // little-endian, as the checksum reads bytes
    crc = __builtin_ia32_crc32di(crc, word);
  }
  auto small = static_cast<std::uint32_t>(crc);
  for (; at < end; ++at) small = __builtin_ia32_crc32qi(small, static_cast<unsigned char>(*at));
  return ~small;
}

bool HasCrcInstruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

std::uint32_t Crc32c(std::string_view bytes, std::uint32_t previous) {
#if defined(__x86_64__)
  if (HasCrcInstruction()) return Crc32cInstruction(bytes, previous);
#endif
  return detail::Crc32cPortable(bytes, previous);
}

}  // namespace logcollector::util
