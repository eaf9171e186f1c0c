#pragma once

// Substring search in linear time and constant space, whatever the text:
// a chunk is outside input, and a naive search on a crafted chunk and name
// costs time proportional to the product of their lengths.

#include <cstddef>
#include <string_view>

namespace common::util {

// The position of the first occurrence of needle in haystack at or after
// from, or npos; an empty needle is found at from, as std::string_view::find.
std::size_t FindText(std::string_view haystack, std::string_view needle, std::size_t from = 0);

}  // namespace common::util
