// Arbitrary chunks through the field extraction: every field must be a
// piece of the chunk, and the data must be the whole chunk when no name
// was found.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/parse.hpp"

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view chunk(reinterpret_cast<const char*>(data), size);
  const auto pieces = logcollector::util::SplitPieces(chunk);
  const auto info = logcollector::util::ParseLogInfo(pieces);
  const auto text = logcollector::util::ParseLogData(chunk, info.name);
  if (!Inside(info.date, chunk) || !Inside(info.time, chunk) || !Inside(info.name, chunk) ||
      !Inside(text, chunk)) {
    __builtin_trap();
  }
  if (info.name.empty() && text != chunk) __builtin_trap();
  if (info.time.find('+') != std::string_view::npos) __builtin_trap();
  return 0;
}
