/*
 * Recognises a PROXY protocol header, text or binary, at the start of the bytes received and
 * extracts the client's endpoint. The first bytes choose the version, and that version's parser
 * then answers incomplete, malformed or complete. No state is kept between calls, so after an
 * incomplete answer the caller passes the same bytes again with more appended. A complete answer
 * gives the header's length, where the payload begins, and a source only when the header carries a
 * usable TCP address.
 */
#include "util/proxy_header.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace logcollector::util {
namespace {

using State = ProxyHeader::State;
using asio::ip::tcp;

constexpr std::string_view kVersion1Start = "PROXY ";
// Counts the closing "\r\n" too.
constexpr std::size_t kVersion1MaxBytes = 107;
// The length is explicit because the signature contains a zero byte, at which a plain literal
// conversion would stop.
constexpr std::string_view kVersion2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t kVersion2FixedBytes = 16;

ProxyHeader Incomplete() { return {}; }

ProxyHeader Malformed(std::string reason) {
  ProxyHeader header;
  header.state = State::Malformed;
  header.reason = std::move(reason);
  return header;
}

// An empty source means that the header is valid but names no client to use.
ProxyHeader Complete(std::size_t length, std::optional<tcp::endpoint> source) {
  ProxyHeader header;
  header.state = State::Complete;
  header.length = length;
  header.source = source;
  return header;
}

// Whether the bytes so far could still become the expected text.
bool Begins(std::string_view received, std::string_view expected) {
  // Only the shared length is compared, so "PRO" still counts as a start of "PROXY ". Callers must
  // check separately that the whole text has arrived.
  const std::size_t n = std::min(received.size(), expected.size());
  return received.substr(0, n) == expected.substr(0, n);
}

std::optional<std::uint16_t> PortText(std::string_view text) {
  // Decimal, without a sign or leading zeros, as the format writes it.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses digits followed by anything else, such as "80x"; five digits can still
  // exceed the range, as 70000 does.
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// "PROXY TCP4 192.0.2.7 198.51.100.1 51544 3000\r\n", "PROXY TCP6 ...", or
// "PROXY UNKNOWN" followed by anything up to the line end.
ProxyHeader ParseVersion1(std::string_view received) {
  const std::size_t end = received.find("\r\n");
  if (end == std::string_view::npos) {
    // With 107 bytes and no line end the header can no longer fit, so a sender that never ends its
    // line is refused instead of awaited.
    if (received.size() >= kVersion1MaxBytes) {
      return Malformed("a version 1 header without its line end in 107 bytes");
    }
    return Incomplete();
  }
  const std::size_t length = end + 2;
  if (length > kVersion1MaxBytes) return Malformed("a version 1 header longer than 107 bytes");
  // The start contains no "\r", so the line end lies at or beyond it and the subtraction cannot
  // wrap.
  const std::string_view line = received.substr(kVersion1Start.size(), end - kVersion1Start.size());
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return Complete(length, std::nullopt);

  std::array<std::string_view, 5> fields;
  std::size_t count = 0;
  // The bound includes the line's size so that a trailing space yields one more, empty field.
  // Doubled or trailing spaces are thus refused by count or by content, not skipped.
  for (std::size_t start = 0; start <= line.size();) {
    const std::size_t space = std::min(line.find(' ', start), line.size());
    if (count == fields.size()) return Malformed("a version 1 header with too many fields");
    fields[count++] = line.substr(start, space - start);
    start = space + 1;
  }
  if (count != fields.size()) return Malformed("a version 1 header with too few fields");
  const bool v4 = fields[0] == "TCP4";
  if (!v4 && fields[0] != "TCP6") return Malformed("an unknown version 1 protocol");
  std::error_code ec;
  const asio::ip::address source = asio::ip::make_address(std::string(fields[1]), ec);
  // An address of the other family is refused, so "TCP4" with "::1" fails, as does a source with a
  // zone.
  if (ec || source.is_v4() != v4 || (source.is_v6() && source.to_v6().scope_id() != 0)) {
    return Malformed("a version 1 source address that is not one of its protocol");
  }
  const asio::ip::address destination = asio::ip::make_address(std::string(fields[2]), ec);
  if (ec || destination.is_v4() != v4) {
    return Malformed("a version 1 destination address that is not one of its protocol");
  }
  const auto sourcePort = PortText(fields[3]);
  // The destination port must be valid too, although only the source is returned.
  if (!sourcePort || !PortText(fields[4])) return Malformed("a version 1 port that is no port");
  return Complete(length, tcp::endpoint(source, *sourcePort));
}

// The bytes 0x0B 0xB8 give 11 * 256 + 184 = 3000.
std::uint16_t BigEndian16(const unsigned char* bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// The extensions after the addresses: type (1 byte), length (2 bytes),
// value. They are skipped; only their framing is checked, so that a block
// that claims more than it holds is refused.
bool ExtensionsFit(const unsigned char* bytes, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    if (size - at < 3) return false;
    const std::size_t value = BigEndian16(bytes + at + 1);
    // Compares with what is left, not with a sum. In a block of 7 bytes, a first extension may
    // claim 7 - 3 = 4 bytes of value, and a claim of 5 fails.
    if (size - at - 3 < value) return false;
    at += 3 + value;
  }
  return true;
}

ProxyHeader ParseVersion2(std::string_view received) {
  if (received.size() < kVersion2FixedBytes) return Incomplete();
  const auto* bytes = reinterpret_cast<const unsigned char*>(received.data());
  const unsigned version = bytes[12] >> 4;
  const unsigned command = bytes[12] & 0x0F;
  const unsigned family = bytes[13] >> 4;
  const unsigned transport = bytes[13] & 0x0F;
  const std::size_t blockBytes = BigEndian16(bytes + 14);
  const std::size_t length = kVersion2FixedBytes + blockBytes;
  // These checks need only the fixed 16 bytes, so a wrong version, an unknown command or an
  // excessive length is refused before the caller gathers the block.
  if (version != 2) return Malformed("a version 2 signature with another version");
  if (command > 1) return Malformed("an unknown version 2 command");
  if (length > kMaxProxyHeaderBytes) return Malformed("a version 2 header longer than 4096 bytes");
  if (received.size() < length) return Incomplete();
  const unsigned char* block = bytes + kVersion2FixedBytes;

  constexpr unsigned kLocal = 0;
  constexpr unsigned kInet = 1;
  constexpr unsigned kInet6 = 2;
  constexpr unsigned kUnix = 3;
  constexpr unsigned kStream = 1;
  // Two addresses and two 2-byte ports: 4 + 4 + 2 + 2 = 12 for IPv4 and 16 + 16 + 2 + 2 = 36 for
  // IPv6. Unix addresses are two paths of 108 bytes. Family 0 keeps 0, so its whole block is
  // checked as extensions.
  std::size_t addressBytes = 0;
  if (family == kInet) addressBytes = 12;
  if (family == kInet6) addressBytes = 36;
  if (family == kUnix) addressBytes = 216;
  if (family > kUnix || transport > 2) return Malformed("an unknown version 2 address family");
  // Must come before the extension check, whose size would otherwise wrap below zero.
  if (blockBytes < addressBytes) return Malformed("version 2 addresses longer than their block");
  if (!ExtensionsFit(block + addressBytes, blockBytes - addressBytes)) {
    return Malformed("version 2 extensions that overrun their block");
  }
  // The balancer's own connection, or one that is not TCP over IP: the
  // connection's own address stands.
  if (command == kLocal || (family != kInet && family != kInet6) || transport != kStream) {
    // The length still covers the whole block, so the caller skips the addresses and extensions
    // ignored here.
    return Complete(length, std::nullopt);
  }
  if (family == kInet) {
    asio::ip::address_v4::bytes_type address;
    std::memcpy(address.data(), block, address.size());
    // The source address comes first in the block; its port follows both addresses, at 4 + 4 = 8.
    return Complete(length, tcp::endpoint(asio::ip::address_v4(address), BigEndian16(block + 8)));
  }
  asio::ip::address_v6::bytes_type address;
  std::memcpy(address.data(), block, address.size());
  // Both addresses take 16 bytes here, which puts the source port at 32.
  return Complete(length, tcp::endpoint(asio::ip::address_v6(address), BigEndian16(block + 32)));
}

}  // namespace

// The two starts differ in their first byte, so even a single byte settles which version can
// follow. A partial start is incomplete; a byte that fits neither is refused at once.
ProxyHeader ParseProxyHeader(std::string_view received) {
  if (received.empty()) return Incomplete();
  if (Begins(received, kVersion2Signature)) {
    return received.size() < kVersion2Signature.size() ? Incomplete() : ParseVersion2(received);
  }
  if (Begins(received, kVersion1Start)) {
    return received.size() < kVersion1Start.size() ? Incomplete() : ParseVersion1(received);
  }
  return Malformed("no PROXY protocol header");
}

}  // namespace logcollector::util
