#include "util/byte_size.hpp"

#include <charconv>
#include <limits>
#include <string>

namespace logcollector::util {
namespace {

using Result = Outcome<std::uint64_t>;

// A refusal of the text as the kind of value named ("size", "count").
template <class Result = Outcome<std::uint64_t>>
Result Refused(std::string_view text, std::string_view kind, std::string_view why,
               std::string_view form) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) of a
  // literal added to a temporary string.
  std::string message = "\"";
  message.append(text).append("\" is not a ").append(kind).append(": ").append(why);
  message.append(" (").append(form) += ')';
  return Result::Failed(Failure(message));
}

// The number the text begins with, and what follows it; a reason instead
// when it begins with no digits or with more than 64 bits hold.
struct Leading {
  std::uint64_t count = 0;
  std::string_view rest;
  std::string_view problem;
};

Leading LeadingCount(std::string_view text) {
  Leading leading;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, leading.count);
  if (stop == text.data()) {
    leading.problem = "it does not start with digits";
  } else if (error == std::errc::result_out_of_range) {
    leading.problem = "it is too large";
  }
  leading.rest = std::string_view(stop, static_cast<std::size_t>(end - stop));
  return leading;
}

}  // namespace

Outcome<std::uint64_t> ParseByteSize(std::string_view text) {
  auto refused = [text](std::string_view why) {
    return Refused(text, "size", why, "a byte count, or one with KiB, MiB or GiB");
  };
  auto [count, unit, problem] = LeadingCount(text);
  if (!problem.empty()) return refused(problem);
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  struct Unit {
    std::string_view name;
    unsigned shift;
  };
  constexpr Unit kUnits[] = {{"", 0}, {"KiB", 10}, {"MiB", 20}, {"GiB", 30}};
  for (const Unit& known : kUnits) {
    if (unit != known.name) continue;
    if (count > (std::numeric_limits<std::uint64_t>::max() >> known.shift)) {
      return refused("it is too large");
    }
    if (count == 0) return refused("it is zero");
    return {count << known.shift, {}};
  }
  return refused("unknown unit");
}

Outcome<std::uint64_t> ParseCount(std::string_view text) {
  auto refused = [text](std::string_view why) {
    return Refused(text, "count", why, "a whole number above zero");
  };
  const auto [count, rest, problem] = LeadingCount(text);
  if (!problem.empty()) return refused(problem);
  if (!rest.empty()) return refused("something follows the digits");
  if (count == 0) return refused("it is zero");
  return {count, {}};
}

}  // namespace logcollector::util

namespace logcollector::util {

Outcome<std::chrono::seconds> ParseDuration(std::string_view text) {
  auto refused = [text](std::string_view why) {
    return Refused<Outcome<std::chrono::seconds>>(
        text, "duration", why, "a whole number with m, h or d, such as 90m, 36h or 30d");
  };
  const auto [count, unit, problem] = LeadingCount(text);
  if (!problem.empty()) return refused(problem);
  struct Unit {
    std::string_view name;
    std::uint64_t seconds;
  };
  constexpr Unit kUnits[] = {{"m", 60}, {"h", 3600}, {"d", 86400}};
  for (const Unit& known : kUnits) {
    if (unit != known.name) continue;
    if (count >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / known.seconds) {
      return refused("it is too large");
    }
    if (count == 0) return refused("it is zero");
    return {std::chrono::seconds(static_cast<std::int64_t>(count * known.seconds)), {}};
  }
  return refused(unit.empty() ? "it has no unit" : "unknown unit");
}

}  // namespace logcollector::util
