// Arbitrary first bytes of a connection through the PROXY header reader: a
// complete header lies within the bytes and the limit, its prefixes are
// incomplete, the bytes after it change nothing, and the reader never asks
// for more once the limit is reached (a reader that did would wait for
// ever).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/proxy_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using logcollector::util::ParseProxyHeader;
  using State = logcollector::util::ProxyHeader::State;
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const auto header = ParseProxyHeader(received);
  if (header.state == State::Incomplete && size >= logcollector::util::kMaxProxyHeaderBytes) {
    __builtin_trap();
  }
  if (header.state == State::Malformed && header.reason.empty()) __builtin_trap();
  if (header.state != State::Complete) return 0;
  if (header.length == 0 || header.length > size ||
      header.length > logcollector::util::kMaxProxyHeaderBytes) {
    __builtin_trap();
  }
  const auto alone = ParseProxyHeader(received.substr(0, header.length));
  if (alone.state != State::Complete || alone.length != header.length ||
      alone.source != header.source) {
    __builtin_trap();
  }
  for (std::size_t cut : {header.length - 1, header.length / 2}) {
    if (ParseProxyHeader(received.substr(0, cut)).state != State::Incomplete) __builtin_trap();
  }
  return 0;
}
