#pragma once

// Positional rules that take a chunk in the layout of an RFC 5424 line apart
// into date, time and name (host) and the message data. Nothing is
// validated: any chunk gives some result.

#include <span>
#include <string_view>
#include <vector>

namespace common::util {

// The chunk split at every single space; empty pieces count.
std::vector<std::string_view> SplitPieces(std::string_view message);

struct LogInfo {
  std::string_view date;
  std::string_view time;
  std::string_view name;
};

// Date and time from piece 1 ("2022-10-17T09:42:31.123+09:00": the text
// before the first "T", and after it up to a "+"), name from piece 2; all
// empty with fewer than five pieces.
LogInfo ParseLogInfo(std::span<const std::string_view> pieces);

// The text after the first occurrence of the name, up to its next
// occurrence; the whole message when the name is empty or absent.
std::string_view ParseLogData(std::string_view message, std::string_view name);

}  // namespace common::util
