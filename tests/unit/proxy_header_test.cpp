/*
 * Feeds byte strings to ParseProxyHeader and checks which of three states comes back: Complete,
 * Incomplete or Malformed. Valid headers of both protocol versions are parsed with data behind
 * them and then cut at every earlier byte, since a stream may deliver them in parts. Malformed
 * ones are checked together with the exact reason text. The constants and helpers at the top build
 * the binary headers of version 2.
 */
#include "util/proxy_header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/proxy_protocol.hpp"

namespace {

using logcollector::util::ParseProxyHeader;
using State = logcollector::util::ProxyHeader::State;

// The length is given because the signature contains a zero byte; without it the string would end
// after four characters.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);
const auto Version2 = testsupport::ProxyV2;

// Taking int lets callers write values above 127, such as 0xC9, without a narrowing error, and
// zero bytes are kept.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// Source address, destination address, then the two ports with the high byte first: 0xC9 0x58 is
// 201 * 256 + 88 = 51544, and 0x0B 0xB8 is 3000.
const std::string kInetBlock = Bytes({192, 0, 2, 7, 198, 51, 100, 1, 0xC9, 0x58, 0x0B, 0xB8});
const std::string kInet6Block =
    Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,  // 2001:db8::7
           0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // 2001:db8::1
           0xC9, 0x58, 0x0B, 0xB8});
// Two extensions (an ALPN and a NOOP with nothing in it).
const std::string kExtensions = Bytes({0x01, 0x00, 0x02, 'h', '2', 0x04, 0x00, 0x00});

// A header can be complete and still name no source: UNKNOWN, LOCAL, UDP, UNIX and UNSPEC are
// accepted, and the connection's own address stays in use.
TEST(ProxyHeader, ReadsEveryFormAndTellsWhatItCarries) {
  struct Case {
    std::string name;
    std::string header;  // followed by data in the test
    std::string source;  // as address text and port; empty: the connection's own
  };
  const std::vector<Case> cases = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 51544 3000\r\n", "192.0.2.7:51544"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 51544 3000\r\n", "[2001:db8::7]:51544"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ""},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", ""},
      {"v1 port 0 and 65535", "PROXY TCP4 192.0.2.7 198.51.100.1 0 65535\r\n", "192.0.2.7:0"},
      {"v2 PROXY over IPv4", Version2(1, 0x11, kInetBlock), "192.0.2.7:51544"},
      {"v2 PROXY over IPv6", Version2(1, 0x21, kInet6Block), "[2001:db8::7]:51544"},
      {"v2 with extensions", Version2(1, 0x11, kInetBlock + kExtensions), "192.0.2.7:51544"},
      {"v2 LOCAL", Version2(0, 0x00, ""), ""},
      {"v2 LOCAL with addresses", Version2(0, 0x11, kInetBlock), ""},
      {"v2 over UDP", Version2(1, 0x12, kInetBlock), ""},
      {"v2 UNIX", Version2(1, 0x31, std::string(216, '\0')), ""},
      {"v2 UNSPEC", Version2(1, 0x00, ""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data right after the header, in the same read, is not part of it.
    const std::string received = c.header + "first line\n";
    const auto header = ParseProxyHeader(received);
    ASSERT_EQ(header.state, State::Complete) << header.reason;
    // The length has to stop at the header's end, because the bytes after it are the client's
    // first data.
    EXPECT_EQ(header.length, c.header.size());
    if (c.source.empty()) {
      EXPECT_FALSE(header.source);
    } else {
      ASSERT_TRUE(header.source);
      const auto address = header.source->address();
      EXPECT_EQ((address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
                    std::to_string(header.source->port()),
                c.source);
    }
    // Split anywhere, as packets may split it: every prefix asks for more.
    for (std::size_t cut = 0; cut < c.header.size(); ++cut) {
      // This begins with no bytes at all and ends one byte short, so a version 1 header that lacks
      // just its line feed still counts as incomplete.
      EXPECT_EQ(ParseProxyHeader(c.header.substr(0, cut)).state, State::Incomplete) << cut;
    }
  }
}

// The reasons are compared word for word, so rewording one in the parser means changing it here
// too.
TEST(ProxyHeader, RefusesWhatIsNotAHeader) {
  struct Case {
    std::string name;
    std::string received;
    std::string reason;
  };
  // Only the length field is raised; the string still holds a 12-byte block. The parser has to
  // refuse the stated length itself and not wait for 4,096 bytes to arrive.
  std::string longBlock = Version2(1, 0x11, kInetBlock);
  longBlock[14] = 0x10;  // 4,096 bytes of block: 4,112 in all
  longBlock[15] = 0x00;
  // Inputs without a proper line end are made longer than 107 bytes, since a shorter one would be
  // incomplete and not malformed: the first has 11 + 100 = 111. A bare line feed does not end a
  // header. A double space makes an empty field and so one field too many. In version 2, an IPv6
  // family needs 36 bytes of addresses where the block has 12, and an extension that states 9
  // bytes is followed by one.
  const std::vector<Case> cases = {
      {"data", "<14>1 2022-10-17T09:42:31Z web01 app - - - hello\n", "no PROXY protocol header"},
      {"lower case", "proxy TCP4 192.0.2.7 198.51.100.1 1 2\r\n", "no PROXY protocol header"},
      {"wrong signature", kSignature.substr(0, 11) + "X" + std::string(8, '\0'),
       "no PROXY protocol header"},
      {"v1 without its end", "PROXY TCP4 " + std::string(100, '1'),
       "a version 1 header without its line end in 107 bytes"},
      {"v1 too long", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n",
       "a version 1 header longer than 107 bytes"},
      {"v1 bare line feed", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2\n" + std::string(80, 'x'),
       "a version 1 header without its line end in 107 bytes"},
      {"v1 unknown protocol", "PROXY UDP4 192.0.2.7 198.51.100.1 1 2\r\n",
       "an unknown version 1 protocol"},
      {"v1 missing port", "PROXY TCP4 192.0.2.7 198.51.100.1 1\r\n",
       "a version 1 header with too few fields"},
      {"v1 extra field", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2 3\r\n",
       "a version 1 header with too many fields"},
      {"v1 double space", "PROXY TCP4  192.0.2.7 198.51.100.1 1 2\r\n",
       "a version 1 header with too many fields"},
      {"v1 IPv6 in TCP4", "PROXY TCP4 2001:db8::7 198.51.100.1 1 2\r\n",
       "a version 1 source address that is not one of its protocol"},
      {"v1 name", "PROXY TCP4 host.example 198.51.100.1 1 2\r\n",
       "a version 1 source address that is not one of its protocol"},
      {"v1 port above 65535", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 2\r\n",
       "a version 1 port that is no port"},
      {"v1 port with a sign", "PROXY TCP4 192.0.2.7 198.51.100.1 +1 2\r\n",
       "a version 1 port that is no port"},
      {"v2 version 1", kSignature + Bytes({0x11, 0x11, 0, 0}),
       "a version 2 signature with another version"},
      {"v2 command 2", kSignature + Bytes({0x22, 0x11, 0, 0}), "an unknown version 2 command"},
      {"v2 family 4", Version2(1, 0x41, kInetBlock), "an unknown version 2 address family"},
      {"v2 oversized", longBlock, "a version 2 header longer than 4096 bytes"},
      {"v2 addresses cut short", Version2(1, 0x21, kInetBlock),
       "version 2 addresses longer than their block"},
      {"v2 extension overrun", Version2(1, 0x11, kInetBlock + Bytes({0x01, 0x00, 0x09, 'h'})),
       "version 2 extensions that overrun their block"},
      {"v2 extension cut in its head", Version2(1, 0x11, kInetBlock + Bytes({0x01, 0x00})),
       "version 2 extensions that overrun their block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither check below stops the case, so a wrong state is reported along with the reason that
    // came with it.
    const auto header = ParseProxyHeader(c.received);
    EXPECT_EQ(header.state, State::Malformed);
    EXPECT_EQ(header.reason, c.reason);
  }
}

}  // namespace
