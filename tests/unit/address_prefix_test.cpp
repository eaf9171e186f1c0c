#include "util/address_prefix.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using logcollector::util::AddressPrefix;
using logcollector::util::AnyContains;
using logcollector::util::ParseAddressPrefixes;

asio::ip::address Address(const std::string& text) { return asio::ip::make_address(text); }

TEST(AddressPrefix, MatchesAddressesAtTheEdgesOfItsNetwork) {
  struct Case {
    const char* prefix;
    const char* address;
    bool contained;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", true},  // a bare address is the whole length
      {"192.0.2.7", "192.0.2.6", false},
      {"192.0.2.7/32", "192.0.2.8", false},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"192.0.2.4/30", "192.0.2.7", true},  // a length that is not a whole byte
      {"192.0.2.4/30", "192.0.2.8", false},
      {"192.0.2.4/30", "192.0.2.3", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 prefix holds no IPv6 address
      // An IPv4 client on the dual-stack socket matches IPv4 prefixes.
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "::ffff:11.1.2.3", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1/128", "::1", true},
      {"::1", "::2", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "192.0.2.1", false},  // an IPv6 prefix holds no plain IPv4 address
      // Nor an IPv4 client on the dual-stack socket: "::/0" is not everyone.
      {"::/0", "::ffff:192.0.2.1", false},
      {"::/64", "::ffff:192.0.2.1", false},
      {"::/0", "::fffe:0:1", true},  // beside the mapped range
      // An IPv4 network written in the mapped form is that IPv4 network.
      {"::ffff:10.0.0.0/104", "10.9.8.7", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.9.8.7", true},
      {"::ffff:10.0.0.0/104", "11.0.0.0", false},
      {"::ffff:0:0/96", "203.0.113.9", true},
  };
  for (const Case& c : cases) {
    auto [prefix, error] = AddressPrefix::Parse(c.prefix);
    ASSERT_FALSE(error) << c.prefix << ": " << error.Text();
    EXPECT_EQ(prefix.Contains(Address(c.address)), c.contained) << c.prefix << " " << c.address;
  }
}

TEST(AddressPrefix, RefusesWhatIsNotAPrefix) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"10.0.0.0/33", "the length is above 32"},
      {"2001:db8::/129", "the length is above 128"},
      {"10.0.0.0/", "the length is not a number"},
      {"10.0.0.0/+8", "the length is not a number"},
      {"10.0.0.0/8x", "the length is not a number"},
      {"10.0.0.0/99999999999", "the length is not a number"},
      {"10.0.0", "not a numeric address"},
      {"localhost", "not a numeric address"},
      {"10.0.0.0 /8", "not a numeric address"},
      {"fe80::1%eth0", "a zone cannot be named"},
      {"10.1.0.0/8", "bits are set beyond the length"},
      {"2001:db8::1/64", "bits are set beyond the length"},
  };
  for (const Case& c : cases) {
    auto [prefix, error] = AddressPrefix::Parse(c.text);
    ASSERT_TRUE(error) << c.text << " was taken as " << prefix.Text();
    EXPECT_EQ(
        error.Text(),
        std::string("\"") + c.text + "\" is not an address prefix: " + c.reason +
            (std::string(c.reason).starts_with("bits") ? " (write the network's first address)"
                                                       : ""));
  }
}

TEST(AddressPrefix, ListsAreCommaSeparatedAndEveryEntryCounts) {
  auto [prefixes, error] = ParseAddressPrefixes(" 10.0.0.0/8,2001:db8::/32 ,\t192.0.2.7 ");
  ASSERT_FALSE(error) << error.Text();
  ASSERT_EQ(prefixes.size(), 3u);
  EXPECT_EQ(prefixes[1].Text(), "2001:db8::/32");
  EXPECT_TRUE(AnyContains(prefixes, Address("192.0.2.7")));
  EXPECT_TRUE(AnyContains(prefixes, Address("2001:db8::9")));
  EXPECT_FALSE(AnyContains(prefixes, Address("192.0.2.8")));

  // One bad entry refuses the whole list, so that nothing is served on a
  // list the operator did not write.
  for (const char* text : {"10.0.0.0/8,", ",10.0.0.0/8", "10.0.0.0/8,,192.0.2.7", "10.0.0.0/8 x"}) {
    EXPECT_TRUE(ParseAddressPrefixes(text).error) << text;
  }
}

}  // namespace
