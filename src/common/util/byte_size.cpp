/*
 * Turns settings text into 64-bit byte sizes and counts. Both parsers read the leading decimal
 * digits with std::from_chars and then judge what follows: a size accepts spaces and one unit from
 * a table, a count accepts nothing. The checks run in order, and the first that fails words the
 * refusal, which quotes the whole input.
 */
#include "common/util/byte_size.hpp"

#include <charconv>
#include <limits>
#include <string>

namespace common::util {

Outcome<std::uint64_t> ParseByteSize(std::string_view text) {
  using Result = Outcome<std::uint64_t>;
  auto refused = [text](std::string_view why) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) of a
    // literal added to a temporary string.
    std::string message = "\"";
    message.append(text).append("\" is not a size: ").append(why);
    message += " (a byte count, or one with KiB, MiB or GiB)";
    return Result::Failed(Failure(message));
  };

  std::uint64_t count = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, count);
  // from_chars skips no leading space and takes no sign for an unsigned value, so " 5", "-5" and
  // empty text all end here.
  if (stop == text.data()) return refused("it does not start with digits");
  if (error == std::errc::result_out_of_range) return refused("it is too large");
  std::string_view unit(stop, static_cast<std::size_t>(end - stop));
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  struct Unit {
    std::string_view name;
    unsigned shift;
  };
  constexpr Unit kUnits[] = {{"", 0}, {"KiB", 10}, {"MiB", 20}, {"GiB", 30}};
  for (const Unit& known : kUnits) {
    if (unit != known.name) continue;
    // Checked before the shift, which would silently lose the high bits: for GiB the limit is 2^34
    // - 1, so 17179869183GiB passes and 17179869184GiB is refused.
    if (count > (std::numeric_limits<std::uint64_t>::max() >> known.shift)) {
      return refused("it is too large");
    }
    if (count == 0) return refused("it is zero");
    return {count << known.shift, {}};
  }
  return refused("unknown unit");
}

Outcome<std::uint64_t> ParseCount(std::string_view text) {
  using Result = Outcome<std::uint64_t>;
  auto refused = [text](std::string_view why) {
    std::string message = "\"";
    message.append(text).append("\" is not a count: ").append(why);
    message += " (a whole number above zero)";
    return Result::Failed(Failure(message));
  };
  std::uint64_t count = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, count);
  if (stop == text.data()) return refused("it does not start with digits");
  if (error == std::errc::result_out_of_range) return refused("it is too large");
  // Stricter than a size: even a trailing space, as in "8 ", is refused.
  if (stop != end) return refused("something follows the digits");
  if (count == 0) return refused("it is zero");
  return {count, {}};
}

}  // namespace common::util
