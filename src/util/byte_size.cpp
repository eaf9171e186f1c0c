#include "util/byte_size.hpp"

#include <charconv>
#include <initializer_list>
#include <limits>
#include <string>

namespace logcollector::util {
namespace {

// A refusal of the text as the kind of value named ("size", "count").
template <class Result>
Result Refused(std::string_view text, std::string_view kind, std::string_view why,
               std::string_view form) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) of a
  // literal added to a temporary string.
  std::string message = "\"";
  message.append(text).append("\" is not a ").append(kind).append(": ").append(why);
  message.append(" (").append(form) += ')';
  return Result::Failed(Failure(message));
}

struct Unit {
  std::string_view name;
  std::uint64_t factor;
};

struct UnitRules {
  std::initializer_list<Unit> units;
  std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  bool spaceBeforeUnit = false;
  std::string_view noUnit = "unknown unit";
  std::string_view otherUnit = "unknown unit";
};

// The count that the text begins with, times the factor of the unit that
// follows it; a reason instead: no digits, another unit, zero, or a
// product above the largest.
std::pair<std::uint64_t, std::string_view> Scaled(std::string_view text, const UnitRules& rules) {
  std::uint64_t count = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, count);
  if (stop == text.data()) return {0, "it does not start with digits"};
  if (error == std::errc::result_out_of_range) return {0, "it is too large"};
  std::string_view unit(stop, static_cast<std::size_t>(end - stop));
  while (rules.spaceBeforeUnit && unit.starts_with(' ')) unit.remove_prefix(1);
  for (const Unit& known : rules.units) {
    if (unit != known.name) continue;
    if (count > rules.largest / known.factor) return {0, "it is too large"};
    if (count == 0) return {0, "it is zero"};
    return {count * known.factor, {}};
  }
  return {0, unit.empty() ? rules.noUnit : rules.otherUnit};
}

}  // namespace

Outcome<std::uint64_t> ParseByteSize(std::string_view text) {
  auto [bytes, problem] =
      Scaled(text, {.units = {{"", 1}, {"KiB", 1 << 10}, {"MiB", 1 << 20}, {"GiB", 1 << 30}},
                    .spaceBeforeUnit = true});
  if (!problem.empty()) {
    return Refused<Outcome<std::uint64_t>>(text, "size", problem,
                                           "a byte count, or one with KiB, MiB or GiB");
  }
  return {bytes, {}};
}

Outcome<std::uint64_t> ParseCount(std::string_view text) {
  auto [count, problem] =
      Scaled(text, {.units = {{"", 1}}, .otherUnit = "something follows the digits"});
  if (!problem.empty()) {
    return Refused<Outcome<std::uint64_t>>(text, "count", problem, "a whole number above zero");
  }
  return {count, {}};
}

Outcome<std::chrono::seconds> ParseDuration(std::string_view text) {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto [seconds, problem] = Scaled(text, {.units = {{"m", 60}, {"h", 3600}, {"d", 86400}},
                                          .largest = kLargest,
                                          .noUnit = "it has no unit"});
  if (!problem.empty()) {
    return Refused<Outcome<std::chrono::seconds>>(
        text, "duration", problem, "a whole number with m, h or d, such as 90m, 36h or 30d");
  }
  return {std::chrono::seconds(static_cast<std::int64_t>(seconds)), {}};
}

}  // namespace logcollector::util
