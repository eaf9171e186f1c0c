#pragma once

// Test support: PROXY protocol headers as load balancers write them.

#include <cstdint>
#include <string>

namespace testsupport {

// "PROXY TCP4 <source> <destination> <source port> <destination port>\r\n"
// (TCP6 for IPv6 addresses).
std::string ProxyV1(const std::string& source, int sourcePort, const std::string& destination = "",
                    int destinationPort = 3000);

// A version 2 header: command (0 LOCAL, 1 PROXY), the family and transport
// byte (0x11 TCP over IPv4, 0x21 TCP over IPv6), and the block after the
// fixed part (addresses, ports, extensions).
std::string ProxyV2(int command, int familyTransport, const std::string& block);

// The version 2 PROXY header of a TCP client at address:port (IPv4 or
// IPv6), with the extensions' bytes appended to its block.
std::string ProxyV2For(const std::string& address, int port, const std::string& extensions = "");

}  // namespace testsupport
