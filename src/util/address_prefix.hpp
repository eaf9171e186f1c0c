#pragma once

// Networks written as address prefixes ("10.0.0.0/8", "2001:db8::/32", or a
// single address), as operators name the senders they trust.

#include <asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.hpp"

namespace logcollector::util {

class AddressPrefix {
 public:
  // "address/length" or a bare address (the whole length). Numeric
  // addresses only; a zone, host bits beyond the length or a length beyond
  // the family's are refused, so that a typing slip never widens a network.
  static Outcome<AddressPrefix> Parse(std::string_view text);

  // An IPv4 client on a dual-stack socket (::ffff:a.b.c.d) is matched as the
  // IPv4 address it is: by IPv4 networks only, also when one is written in
  // its IPv4-mapped form (::ffff:10.0.0.0/104 is 10.0.0.0/8). An IPv6
  // network (::/0 included) matches IPv6 clients only.
  bool Contains(const asio::ip::address& address) const;

  std::string Text() const;

 private:
  asio::ip::address network_;
  unsigned length_ = 0;
};

using AddressPrefixes = std::vector<AddressPrefix>;

// A comma-separated list; blanks around each prefix are ignored. Every
// entry must be a prefix: the failure names the first one that is not.
Outcome<AddressPrefixes> ParseAddressPrefixes(std::string_view text);

bool AnyContains(const AddressPrefixes& prefixes, const asio::ip::address& address);

}  // namespace logcollector::util
