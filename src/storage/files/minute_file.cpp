/*
 * Converts local minutes to file names and back, and to Unix times. Parsing is strict: an accepted
 * name is exactly what formatting its minute gives. Temporary names wrap such a name in a dot and
 * a suffix, and are recognised by unwrapping and parsing the rest. Times begin as calendar fields
 * counted as if in UTC; subtracting a zone offset, taken from the platform's local time, gives the
 * real time.
 */
#include "storage/files/minute_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>

#include "util/util.hpp"

namespace logcollector::storage::files {
namespace {

constexpr char kSeparator = std::filesystem::path::preferred_separator;
constexpr std::string_view kCompressingSuffix = ".compressing";
constexpr std::string_view kRemovingSuffix = ".removing";
constexpr std::int64_t kMinuteSeconds = 60;
constexpr std::int64_t kDaySeconds = 86400;

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(int year, int month, int day) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  const int y = year - (month <= 2 ? 1 : 0);
  // Rounds down for negative years too: January of year 0 gives y = -1, era -1 and year 399 of
  // that era.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yearOfEra = y - era * 400;
  // With March as month 0, (153 * m + 2) / 5 gives the days before a month: for May, 308 / 5 = 61,
  // which is 31 + 30.
  const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // For 1970-01-01 the era is 4 and the day of the era 135080, so 584388 + 135080 - 719468 = 0.
  return static_cast<std::int64_t>(era) * 146097 + dayOfEra - 719468;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, or the index leaves the array.
int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

bool ParseDigits(std::string_view text, int& value) {
  // Tested first because from_chars accepts a minus sign and stops quietly at the first other
  // character, so "-1" and "1x" would pass.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{};
}

bool Matches(const platform::LocalTime& local, const Minute& minute) {
  return local.year == minute.year && local.month == minute.month && local.day == minute.day &&
         local.hour == minute.hour && local.minute == minute.minute;
}

// Something must precede the suffix: ".log" alone does not match.
bool HasSuffix(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

std::string LogDirectory() {
  std::string root = util::RootPath();
  if (root.empty()) return "log";
  // A root of "/" gives "/log", not "//log".
  if (root.back() != kSeparator) root += kSeparator;
  root += "log";
  return root;
}

std::string FileStem(const platform::LocalTime& time) {
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}", time.year, time.month, time.day, time.hour,
                     time.minute);
}

std::optional<MinuteFileName> ParseMinuteFileName(std::string_view name) {
  MinuteFileName parsed;
  if (HasSuffix(name, kCompressedSuffix)) {
    parsed.compressed = true;
    name.remove_suffix(kCompressedSuffix.size());
  } else if (HasSuffix(name, kLogSuffix)) {
    name.remove_suffix(kLogSuffix.size());
  } else {
    return std::nullopt;
  }
  if (name.size() != 13 || name[8] != '-') return std::nullopt;
  Minute& m = parsed.minute;
  if (!ParseDigits(name.substr(0, 4), m.year) || !ParseDigits(name.substr(4, 2), m.month) ||
      !ParseDigits(name.substr(6, 2), m.day) || !ParseDigits(name.substr(9, 2), m.hour) ||
      !ParseDigits(name.substr(11, 2), m.minute)) {
    return std::nullopt;
  }
  // The month is tested before DaysInMonth uses it as an index. 20240229 passes and 20230229 does
  // not.
  if (m.month < 1 || m.month > 12 || m.day < 1 || m.day > DaysInMonth(m.year, m.month) ||
      m.hour > 23 || m.minute > 59) {
    return std::nullopt;
  }
  return parsed;
}

std::string MinuteFileNameText(const Minute& minute, bool compressed) {
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{}", minute.year, minute.month, minute.day,
                     minute.hour, minute.minute, compressed ? kCompressedSuffix : kLogSuffix);
}

namespace {

// Appended piece by piece: GCC 12 warns falsely (-Wrestrict) of a literal
// added to a temporary string.
std::string TemporaryName(const Minute& minute, bool compressed, std::string_view suffix) {
  std::string name = ".";
  name.append(MinuteFileNameText(minute, compressed)).append(suffix);
  return name;
}

}  // namespace

std::string CompressingName(const Minute& minute) {
  return TemporaryName(minute, true, kCompressingSuffix);
}

std::string RemovingName(const Minute& minute, bool compressed) {
  return TemporaryName(minute, compressed, kRemovingSuffix);
}

bool IsTemporaryName(std::string_view name) {
  if (name.empty() || name.front() != '.') return false;
  name.remove_prefix(1);
  if (HasSuffix(name, kCompressingSuffix)) {
    name.remove_suffix(kCompressingSuffix.size());
    const auto parsed = ParseMinuteFileName(name);
    // A compression writes toward a ".log.zst" only, so a ".log" name with this suffix is not one
    // of the service's.
    return parsed && parsed->compressed;
  }
  if (HasSuffix(name, kRemovingSuffix)) {
    name.remove_suffix(kRemovingSuffix.size());
    return ParseMinuteFileName(name).has_value();
  }
  return false;
}

// 1970-01-02 01:01 gives 86400 + 3600 + 60 = 90060.
std::int64_t FieldSeconds(const Minute& minute) {
  return DaysFromCivil(minute.year, minute.month, minute.day) * kDaySeconds + minute.hour * 3600 +
         minute.minute * kMinuteSeconds;
}

std::int64_t UnixSeconds(const platform::LocalTime& time) {
  return FieldSeconds({time.year, time.month, time.day, time.hour, time.minute}) + time.second -
         time.utcOffsetSeconds;
}

std::optional<std::int64_t> MinuteEnd(const Minute& minute, std::int64_t now) {
  const std::int64_t fields = FieldSeconds(minute);
  // Every offset that the zone has near this minute: at most one change of
  // offset falls within a day in any zone.
  std::array<int, 3> offsets{};
  std::size_t count = 0;
  for (std::int64_t probe : {fields - kDaySeconds, fields, fields + kDaySeconds}) {
    const int offset = platform::LocalTimeAt(probe).utcOffsetSeconds;
    // Keeps distinct offsets in the order found, so offsets[0] is the one of the day before, which
    // the skipped case below needs.
    if (std::find(offsets.begin(), offsets.begin() + count, offset) == offsets.begin() + count) {
      offsets[count++] = offset;
    }
  }
  std::optional<std::int64_t> latest;
  bool occurs = false;
  for (std::size_t n = 0; n < count; ++n) {
    const std::int64_t start = fields - offsets[n];
    // An offset counts only if converting the candidate back gives the same minute; one not in
    // force at that moment fails here.
    if (!Matches(platform::LocalTimeAt(start), minute)) continue;
    occurs = true;
    // When 02:30 occurs at offsets 7200 and 3600, its starts lie an hour apart. The first counts
    // until the second has begun, and the second from then on.
    if (start <= now && (!latest || start > *latest)) latest = start;
  }
  if (!occurs) {
    // Skipped: the offset of the day before, the one in force up to the skip.
    const std::int64_t start = fields - offsets[0];
    if (start <= now) latest = start;
  }
  if (!latest) return std::nullopt;
  return *latest + kMinuteSeconds;
}

}  // namespace logcollector::storage::files
