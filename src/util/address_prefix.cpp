/*
 * Parses address prefixes, alone or as a comma-separated list, and tests addresses against them.
 * Parse settles each network into one form, with no bits beyond the length and IPv4-mapped
 * networks turned into IPv4, and Contains relies on that form when it picks the family to compare
 * in. The bit work is done on byte arrays, first byte first, by the same templates for both
 * families.
 */
#include "util/address_prefix.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace logcollector::util {
namespace {

template <std::size_t N>
bool PrefixesEqual(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                   unsigned length) {
  // For length 20, two whole bytes are compared, then the upper four bits of the third with mask
  // 0xF0.
  const unsigned whole = length / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  const unsigned rest = length % 8;
  // Needed for the bounds as well: at full length, 32 for IPv4, `whole` is 4 and a[whole] would
  // lie past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFFu << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

template <std::size_t N>
bool HostBitsClear(const std::array<unsigned char, N>& bytes, unsigned length) {
  for (unsigned bit = length; bit < N * 8; ++bit) {
    if (bytes[bit / 8] & (0x80u >> (bit % 8))) return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

Failure NotAPrefix(std::string_view text, std::string_view why) {
  std::string message = "\"";
  message.append(text).append("\" is not an address prefix: ").append(why);
  return Failure(std::move(message));
}

}  // namespace

Outcome<AddressPrefix> AddressPrefix::Parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string addressText(text.substr(0, slash));
  // Asio would accept a zone on some IPv6 addresses, but the comparison sees address bytes only
  // and would silently ignore it.
  if (addressText.find('%') != std::string::npos) {
    return Outcome<AddressPrefix>::Failed(NotAPrefix(text, "a zone cannot be named"));
  }
  std::error_code ec;
  AddressPrefix prefix;
  prefix.network_ = asio::ip::make_address(addressText, ec);
  if (ec) return Outcome<AddressPrefix>::Failed(NotAPrefix(text, "not a numeric address"));
  const unsigned bits = prefix.network_.is_v4() ? 32 : 128;
  prefix.length_ = bits;
  if (slash != std::string_view::npos) {
    const std::string_view lengthText = text.substr(slash + 1);
    unsigned length = 0;
    auto [end, error] =
        std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    // from_chars stops at the first character that is no digit, so "24x" is caught by `end` alone;
    // an empty or overflowing length sets `error`.
    if (error != std::errc{} || end != lengthText.data() + lengthText.size()) {
      return Outcome<AddressPrefix>::Failed(NotAPrefix(text, "the length is not a number"));
    }
    if (length > bits) {
      return Outcome<AddressPrefix>::Failed(
          NotAPrefix(text, "the length is above " + std::to_string(bits)));
    }
    prefix.length_ = length;
  }
  const bool clear = prefix.network_.is_v4()
                         ? HostBitsClear(prefix.network_.to_v4().to_bytes(), prefix.length_)
                         : HostBitsClear(prefix.network_.to_v6().to_bytes(), prefix.length_);
  if (!clear) {
    return Outcome<AddressPrefix>::Failed(
        NotAPrefix(text, "bits are set beyond the length (write the network's first address)"));
  }
  // An IPv4 network written in its IPv4-mapped form is that IPv4 network.
  if (prefix.network_.is_v6() && prefix.network_.to_v6().is_v4_mapped() && prefix.length_ >= 96) {
    prefix.network_ = asio::ip::make_address_v4(asio::ip::v4_mapped, prefix.network_.to_v6());
    prefix.length_ -= 96;
  }
  return {prefix, {}};
}

bool AddressPrefix::Contains(const asio::ip::address& address) const {
  if (network_.is_v4()) {
    asio::ip::address_v4 v4;
    if (address.is_v4()) {
      v4 = address.to_v4();
    } else if (address.to_v6().is_v4_mapped()) {
      // An IPv4 client may show up in IPv4-mapped form, as on a dual-stack socket; it is unwrapped
      // so that the same networks match it.
      v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    } else {
      return false;
    }
    return PrefixesEqual(network_.to_v4().to_bytes(), v4.to_bytes(), length_);
  }
  // An IPv4 client is matched by IPv4 networks only: "::/0" means every
  // IPv6 client, not everyone.
  if (!address.is_v6() || address.to_v6().is_v4_mapped()) return false;
  return PrefixesEqual(network_.to_v6().to_bytes(), address.to_v6().to_bytes(), length_);
}

std::string AddressPrefix::Text() const {
  return network_.to_string() + "/" + std::to_string(length_);
}

Outcome<AddressPrefixes> ParseAddressPrefixes(std::string_view text) {
  AddressPrefixes prefixes;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = Trimmed(text.substr(0, comma));
    // Empty text, "a,,b" and a trailing comma all end here: after "a," the remaining text is empty
    // and the loop takes one more turn. One bad entry fails the whole list.
    if (entry.empty()) {
      return Outcome<AddressPrefixes>::Failed(Failure("an empty entry in the list"));
    }
    auto [prefix, error] = AddressPrefix::Parse(entry);
    if (error) return Outcome<AddressPrefixes>::Failed(std::move(error));
    prefixes.push_back(prefix);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return {std::move(prefixes), {}};
}

// False for an empty list, so a caller that takes no prefixes to mean no restriction must test for
// that itself.
bool AnyContains(const AddressPrefixes& prefixes, const asio::ip::address& address) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const AddressPrefix& prefix) { return prefix.Contains(address); });
}

}  // namespace logcollector::util
