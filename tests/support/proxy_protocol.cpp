/*
 * Builds PROXY protocol headers as byte strings for a test to send ahead of its data. ProxyV1
 * writes the text form; ProxyV2For packs addresses and ports into a block, which ProxyV2 prefixes
 * with signature, command, family and length.
 */
#include "proxy_protocol.hpp"

#include <arpa/inet.h>

namespace testsupport {

std::string ProxyV1(const std::string& source, int sourcePort, const std::string& destination,
                    int destinationPort) {
  const bool v6 = source.find(':') != std::string::npos;
  const std::string to = destination.empty() ? (v6 ? "::1" : "127.0.0.1") : destination;
  return std::string("PROXY ") + (v6 ? "TCP6 " : "TCP4 ") + source + " " + to + " " +
         std::to_string(sourcePort) + " " + std::to_string(destinationPort) + "\r\n";
}

std::string ProxyV2(int command, int familyTransport, const std::string& block) {
  // The explicit length is needed because the signature contains a NUL, which would otherwise end
  // the string after 4 bytes.
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += static_cast<char>(0x20 | command);
  header += static_cast<char>(familyTransport);
  // Big-endian, 16 bits: a block of 12 bytes gives 00 0C, and 65535 is the largest size that fits.
  header += static_cast<char>(block.size() >> 8);
  header += static_cast<char>(block.size() & 0xFF);
  return header + block;
}

std::string ProxyV2For(const std::string& address, int port, const std::string& extensions) {
  const bool v6 = address.find(':') != std::string::npos;
  unsigned char source[16] = {};
  unsigned char destination[16] = {};
  ::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), source);
  ::inet_pton(v6 ? AF_INET6 : AF_INET, v6 ? "::1" : "127.0.0.1", destination);
  const std::size_t size = v6 ? 16 : 4;
  std::string block(reinterpret_cast<const char*>(source), size);
  block.append(reinterpret_cast<const char*>(destination), size);
  // Network byte order: port 4000 is 0x0FA0, so 0F goes before A0.
  block += static_cast<char>(port >> 8);
  block += static_cast<char>(port & 0xFF);
  block += static_cast<char>(3000 >> 8);
  block += static_cast<char>(3000 & 0xFF);
  // The extensions join the block first so that the length field counts them. 0x21 is TCP over
  // IPv6, 0x11 TCP over IPv4.
  return ProxyV2(1, v6 ? 0x21 : 0x11, block + extensions);
}

}  // namespace testsupport
