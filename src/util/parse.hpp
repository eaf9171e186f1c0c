#pragma once

// Positional rules that take a chunk in the layout of an RFC 5424 line apart
// into date, time and name (host) and the message data. Nothing is
// validated: any chunk gives some result.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace logcollector::util {

// The leading pieces of a chunk split at every single space (empty pieces
// count). Only the first five matter to the rules, so only they are kept:
// a chunk of 409,600 spaces costs no allocation.
class Pieces {
 public:
  static constexpr std::size_t kKept = 5;

  explicit Pieces(std::string_view message);
  // The first min(5, number of pieces) pieces.
  std::span<const std::string_view> leading() const { return {pieces_.data(), count_}; }
  operator std::span<const std::string_view>() const { return leading(); }

 private:
  std::array<std::string_view, kKept> pieces_{};
  std::size_t count_ = 0;
};

inline Pieces SplitPieces(std::string_view message) { return Pieces(message); }

struct LogInfo {
  std::string_view date;
  std::string_view time;
  std::string_view name;
};

// Date and time from piece 1 ("2022-10-17T09:42:31.123+09:00": the text
// before the first "T", and after it up to a "+"), name from piece 2; all
// empty with fewer than five pieces. Reads no piece past the fifth.
LogInfo ParseLogInfo(std::span<const std::string_view> pieces);

// The text after the first occurrence of the name, up to its next
// occurrence; the whole message when the name is empty or absent.
std::string_view ParseLogData(std::string_view message, std::string_view name);

}  // namespace logcollector::util
