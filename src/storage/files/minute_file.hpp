#pragma once

// The names of the files that save type 1 writes, one for each local
// minute under the log directory: "YYYYMMDD-HHMM.log", and once compressed
// "YYYYMMDD-HHMM.log.zst". The rule of these names, and of the service's
// own temporary names beside them, is here and nowhere else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace logcollector::storage::files {

inline constexpr std::string_view kLogSuffix = ".log";
inline constexpr std::string_view kCompressedSuffix = ".log.zst";

// The log directory: "log" under the working directory.
std::string LogDirectory();

// The file stem of a local minute, such as "20221017-0942".
std::string FileStem(const platform::LocalTime& time);

// A local minute, as a minute file's name gives it.
struct Minute {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  auto operator<=>(const Minute&) const = default;
};

struct MinuteFileName {
  Minute minute;
  bool compressed = false;  // ".log.zst" rather than ".log"
};

// The minute of a file name that the service makes, none for any other
// name (another pattern, a date that does not exist, a temporary name).
std::optional<MinuteFileName> ParseMinuteFileName(std::string_view name);

std::string MinuteFileNameText(const Minute& minute, bool compressed);

// The temporary names: a dot, then the minute file's name and a suffix of
// their own. Never the name of a minute file, and never taken for one.
// What a compression writes before it takes the ".log.zst" name:
std::string CompressingName(const Minute& minute);
// What a minute file is renamed to before its removal:
std::string RemovingName(const Minute& minute, bool compressed);
// Whether the name is one of the two: left by a crash, removed at a start.
bool IsTemporaryName(std::string_view name);

// The Unix time of the local minute's start when read as if it were UTC:
// the local time's fields counted from the epoch.
std::int64_t FieldSeconds(const Minute& minute);

// The Unix time at which the latest occurrence of the local minute that has
// begun by now ends: a minute repeats when the clocks go back. None while
// no occurrence has begun (a name ahead of the clock). A minute that the
// clocks skipped is taken as if it had occurred at the zone's offset before
// the skip.
std::optional<std::int64_t> MinuteEnd(const Minute& minute, std::int64_t now);

// The Unix time of a local time.
std::int64_t UnixSeconds(const platform::LocalTime& time);

}  // namespace logcollector::storage::files
