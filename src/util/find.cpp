/*
 * Finds a needle by cutting it at a critical position and comparing the right half first, then the
 * left half backwards. The constructor computes the cut, the period and a table of last-byte
 * shifts, and the search only reads them. Each window is first tested by its last byte, which
 * often moves it on without further comparison. After a full move of a periodic needle, the search
 * remembers how many leading bytes already match, so they are not compared again.
 */
#include "util/find.hpp"

#include <algorithm>
#include <cstring>

namespace logcollector::util {
namespace {

using Bytes = const unsigned char*;

// For "aab" the forward order gives split 1 and period 1: the halves are "aa" and "b".
struct Factorization {
  std::size_t split = 0;   // the critical position: the needle is cut after byte `split`
  std::size_t period = 0;  // period of the right half
};

// The maximal suffix of the needle under one byte order, with its period.
Factorization MaximalSuffix(Bytes n, std::size_t length, bool reversed) {
  // ip and jp stand one byte before the best suffix so far and its challenger, k is the offset
  // being compared, and p is the period found so far.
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

}  // namespace

// Keeps a view, not a copy: the needle's bytes must outlive this object.
TextSearch::TextSearch(std::string_view needle) : needle_(needle) {
  const auto n = reinterpret_cast<Bytes>(needle.data());
  const std::size_t length = needle.size();
  if (length < 2) return;  // searched with memchr
  for (std::size_t i = 0; i < length; ++i) {
    present_.set(n[i]);
    // One past the last place of the byte, so later duplicates overwrite earlier ones. In "abab"
    // 'a' gives 3, and a window ending in 'a' moves by 4 - 3 = 1.
    shift_[n[i]] = i + 1;
  }
  const Factorization forward = MaximalSuffix(n, length, false);
  const Factorization backward = MaximalSuffix(n, length, true);
  // Adding 1 wraps the empty left half's -1 to 0, so that it compares as the smallest split.
  const Factorization& critical = backward.split + 1 > forward.split + 1 ? backward : forward;
  ms_ = critical.split;
  period_ = critical.period;
  // If the left half recurs one period later, the whole needle has that period: "abab" has split 0
  // and period 2, and keeps 4 - 2 = 2 bytes. Otherwise, as for "aab", a longer move is valid and
  // nothing is remembered.
  if (std::memcmp(n, n + period_, ms_ + 1) != 0) {
    memory0_ = 0;
    period_ = std::max(ms_, length - ms_ - 1) + 1;
  } else {
    memory0_ = length - period_;
  }
}

std::size_t TextSearch::FindIn(std::string_view haystack) const {
  const std::size_t length = needle_.size();
  if (length == 0) return 0;
  if (length > haystack.size()) return std::string_view::npos;
  if (length == 1) {
    const void* found = std::memchr(haystack.data(), needle_[0], haystack.size());
    return found == nullptr
               ? std::string_view::npos
               : static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data());
  }
  const auto n = reinterpret_cast<Bytes>(needle_.data());
  const auto h = reinterpret_cast<Bytes>(haystack.data());
  std::size_t memory = 0;
  std::size_t at = 0;
  while (haystack.size() - at >= length) {
    Bytes window = h + at;
    const unsigned char last = window[length - 1];
    if (!present_.test(last)) {
      at += length;
      memory = 0;
      continue;
    }
    if (std::size_t k = length - shift_[last]; k != 0) {
      at += std::max(k, memory);
      memory = 0;
      continue;
    }
    std::size_t k = std::max(ms_ + 1, memory);
    while (k < length && n[k] == window[k]) ++k;
    if (k < length) {
      // The cut is critical, so no occurrence can start within the distance matched beyond it.
      at += k - ms_;
      memory = 0;
      continue;
    }
    k = ms_ + 1;
    while (k > memory && n[k - 1] == window[k - 1]) --k;
    // Everything from the remembered prefix up to the cut matched too. Windows move only
    // rightwards, so this is the first occurrence.
    if (k <= memory) return at;
    at += period_;
    memory = memory0_;
  }
  return std::string_view::npos;
}

std::size_t FindText(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  const std::size_t found = TextSearch(needle).FindIn(haystack.substr(from));
  return found == std::string_view::npos ? found : from + found;
}

}  // namespace logcollector::util
