#pragma once

// Shared by the platform implementations: the read loop of ReadRegularFile,
// after each system has opened the file and measured its size.

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/platform.hpp"

namespace platform::detail {

// Reads a file of the measured size straight into text. One byte more than
// the size shows a file that grew since it was measured; it is read on while
// it stays within maxBytes. readSome(into, room) returns the bytes it read,
// 0 at the end of the file, or a negative number on a failure, which it has
// recorded itself.
template <class ReadSome>
ReadOutcome ReadMeasured(std::size_t measured, std::size_t maxBytes, std::string& text,
                         ReadSome readSome) {
  text.resize(measured + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      if (filled > maxBytes) {
        text.clear();
        return ReadOutcome::TooLarge;
      }
      text.resize(std::min(maxBytes + 1, 2 * filled));
    }
    const auto got = readSome(text.data() + filled, text.size() - filled);
    if (got <= 0) {
      text.resize(filled);
      return got == 0 ? ReadOutcome::Read : ReadOutcome::ReadFailed;
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace platform::detail
