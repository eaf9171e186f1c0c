#pragma once

// Reader for settings files in dotenv format: KEY=value lines, comments,
// "export", quoted values, escapes in double quotes and $NAME references.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/outcome.hpp"

namespace logcollector::settings {

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Assignments in the order in which their keys were first assigned; a key
// assigned again keeps its place and takes the later value.
using DotenvValues = std::vector<std::pair<std::string, std::string>>;

// Reads the text of a settings file. References that no earlier line
// assigns are looked up with env. A malformed line fails the whole read,
// and then no value is returned.
Outcome<DotenvValues> ParseDotenv(std::string_view text, const EnvLookup& env);

// The length of the reference "$NAME" or "${NAME}" at pos, with the name's
// characters those that isNameChar takes; 0 when there is none there. The
// name itself goes to name.
std::size_t ReferenceAt(std::string_view text, std::size_t pos, bool (*isNameChar)(char),
                        std::string_view& name);

// Lines this long or longer end the reading; the lines before them count.
inline constexpr std::size_t kMaxLineLength = 65536;

// Upper bound on all values together after references are replaced, so that
// a file of nested references cannot exhaust memory.
inline constexpr std::size_t kMaxExpandedBytes = 16u << 20;
// How deep a value's embedded lines may carry further embedded lines.
inline constexpr int kMaxEmbeddedDepth = 32;

}  // namespace logcollector::settings
