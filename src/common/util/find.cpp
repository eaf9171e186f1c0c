#include "common/util/find.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>

namespace common::util {
namespace {

using Bytes = const unsigned char*;

struct Factorization {
  std::size_t split = 0;   // the critical position: the needle is cut after byte `split`
  std::size_t period = 0;  // period of the right half
};

// The maximal suffix of the needle under one byte order, with its period.
Factorization MaximalSuffix(Bytes n, std::size_t length, bool reversed) {
  std::size_t ip = static_cast<std::size_t>(-1);  // wraps to 0 when k is added
  std::size_t jp = 0;
  std::size_t k = 1;
  std::size_t p = 1;
  while (jp + k < length) {
    const unsigned char a = n[ip + k];
    const unsigned char b = n[jp + k];
    if (a == b) {
      if (k == p) {
        jp += p;
        k = 1;
      } else {
        ++k;
      }
    } else if (reversed ? a < b : a > b) {
      // The candidate suffix at ip + 1 stays ahead, and the whole stretch scanned since its start
      // becomes its period.
      jp += k;
      k = 1;
      p = jp - ip;
    } else {
      ip = jp++;
      k = p = 1;
    }
  }
  return {ip, p};
}

// The two-way algorithm (Crochemore and Perrin): at most about 2n byte
// comparisons, with a last-byte shift table for the common case.
std::size_t TwoWay(Bytes h, std::size_t hayLength, Bytes n, std::size_t length) {
  std::bitset<256> present;
  std::array<std::size_t, 256> shift{};
  for (std::size_t i = 0; i < length; ++i) {
    present.set(n[i]);
    shift[n[i]] = i + 1;
  }

  Factorization forward = MaximalSuffix(n, length, false);
  Factorization backward = MaximalSuffix(n, length, true);
  // ms is the index of the last byte of the left half (-1 when it is empty).
  std::size_t ms;
  std::size_t p;
  if (backward.split + 1 > forward.split + 1) {
    ms = backward.split;
    p = backward.period;
  } else {
    ms = forward.split;
    p = forward.period;
  }

  std::size_t memory0;
  if (std::memcmp(n, n + p, ms + 1) != 0) {
    memory0 = 0;
    p = std::max(ms, length - ms - 1) + 1;
  } else {
    memory0 = length - p;
  }

  std::size_t memory = 0;
  std::size_t at = 0;
  while (hayLength - at >= length) {
    Bytes window = h + at;
    const unsigned char last = window[length - 1];
    if (!present.test(last)) {
      at += length;
      memory = 0;
      continue;
    }
    if (std::size_t k = length - shift[last]; k != 0) {
      at += std::max(k, memory);
      memory = 0;
      continue;
    }
    std::size_t k = std::max(ms + 1, memory);
    while (k < length && n[k] == window[k]) ++k;
    if (k < length) {
      at += k - ms;
      memory = 0;
      continue;
    }
    k = ms + 1;
    while (k > memory && n[k - 1] == window[k - 1]) --k;
    if (k <= memory) return at;
    at += p;
    memory = memory0;
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t FindText(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const std::string_view rest = haystack.substr(from);
  if (needle.size() > rest.size()) return std::string_view::npos;
  if (needle.size() == 1) {
    const void* found = std::memchr(rest.data(), needle[0], rest.size());
    return found == nullptr
               ? std::string_view::npos
               : from + static_cast<std::size_t>(static_cast<const char*>(found) - rest.data());
  }
  std::size_t found = TwoWay(reinterpret_cast<Bytes>(rest.data()), rest.size(),
                             reinterpret_cast<Bytes>(needle.data()), needle.size());
  return found == std::string_view::npos ? found : from + found;
}

}  // namespace common::util
