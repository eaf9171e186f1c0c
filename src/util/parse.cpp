/*
 * Cuts a chunk by position into views of the caller's text, which must outlive them; nothing is
 * copied.
 */
#include "util/parse.hpp"

#include "util/find.hpp"

namespace logcollector::util {

Pieces::Pieces(std::string_view message) {
  for (;;) {
    const std::size_t space = message.find(' ');
    // The fifth piece also ends at its next space and does not hold the rest. An empty message
    // gives one empty piece.
    pieces_[count_++] = message.substr(0, space);
    if (space == std::string_view::npos || count_ == kKept) return;
    message.remove_prefix(space + 1);
  }
}

LogInfo ParseLogInfo(std::span<const std::string_view> pieces) {
  if (pieces.size() < 5) return {};
  const std::string_view stamp = pieces[1];
  const std::size_t firstT = stamp.find('T');
  if (firstT == std::string_view::npos) return {{}, {}, pieces[2]};
  std::string_view afterT = stamp.substr(firstT + 1);
  // A second "T" ends the time as well, whether or not a "+" follows.
  afterT = afterT.substr(0, afterT.find('T'));
  return {stamp.substr(0, firstT), afterT.substr(0, afterT.find('+')), pieces[2]};
}

std::string_view ParseLogData(std::string_view message, std::string_view name) {
  if (name.empty()) return message;
  const TextSearch search(name);  // prepared once for both searches
  const std::size_t first = search.FindIn(message);
  if (first == std::string_view::npos) return message;
  const std::string_view rest = message.substr(first + name.size());
  // Without a second occurrence the search gives npos, and substr then keeps all of the rest.
  return rest.substr(0, search.FindIn(rest));
}

}  // namespace logcollector::util
