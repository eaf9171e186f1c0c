#pragma once

// Substring search in linear time and constant space, whatever the text:
// a chunk is outside input, and a naive search on a crafted chunk and name
// costs time proportional to the product of their lengths.

#include <array>
#include <bitset>
#include <cstddef>
#include <string_view>

namespace logcollector::util {

// A needle prepared once (its critical factorization and last-byte shifts)
// for any number of searches with the two-way algorithm of Crochemore and
// Perrin: at most about 2n byte comparisons per search.
class TextSearch {
 public:
  explicit TextSearch(std::string_view needle);
  // The position of the first occurrence in haystack, or npos; an empty
  // needle is found at 0.
  std::size_t FindIn(std::string_view haystack) const;

 private:
  std::string_view needle_;
  std::bitset<256> present_;
  std::array<std::size_t, 256> shift_{};
  std::size_t ms_ = 0;       // last byte of the left half (-1 when it is empty)
  std::size_t period_ = 0;   // how far a full match moves the window
  std::size_t memory0_ = 0;  // what a periodic needle keeps matched after it moves
};

// The position of the first occurrence of needle in haystack at or after
// from, or npos; an empty needle is found at from, as std::string_view::find.
std::size_t FindText(std::string_view haystack, std::string_view needle, std::size_t from = 0);

}  // namespace logcollector::util
