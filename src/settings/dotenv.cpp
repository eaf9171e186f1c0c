#include "settings/dotenv.hpp"

#include <unordered_map>

namespace logcollector::settings {
namespace {

// The whitespace of the format: space, tab, line feed, form feed, carriage return.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsKeyChar(char c) { return IsAsciiAlnum(c) || c == '_' || c == '.'; }

bool IsReferenceNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsQuote(char c) { return c == '\'' || c == '"'; }

std::size_t SkipSpaces(std::string_view text, std::size_t pos) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  return pos;
}

std::string_view TrimSpaceCharacters(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// True when only whitespace and an optional "#" comment follow.
bool IsBlankOrComment(std::string_view tail) {
  std::size_t pos = SkipSpaces(tail, 0);
  return pos == tail.size() || tail[pos] == '#';
}

// The part of the text after the separator that forms the value.
std::string_view ValueExtent(std::string_view rest) {
  std::size_t first = SkipSpaces(rest, 0);
  if (first < rest.size() && IsQuote(rest[first])) {
    const char quote = rest[first];
    for (std::size_t end = rest.size(); end-- > first + 1;) {
      if (rest[end] == quote && IsBlankOrComment(rest.substr(end + 1)))
        return rest.substr(0, end + 1);
    }
  }
  return rest.substr(0, rest.find('#'));
}

struct Assignment {
  std::string_view key;
  std::string_view rawValue;
};

// Key, separator and value extent from the given position on.
bool MatchAssignment(std::string_view line, std::size_t start, Assignment& out) {
  std::size_t keyEnd = start;
  while (keyEnd < line.size() && IsKeyChar(line[keyEnd])) ++keyEnd;
  if (keyEnd == start) return false;

  std::size_t valueStart;
  std::size_t afterSpaces = SkipSpaces(line, keyEnd);
  if (afterSpaces < line.size() && line[afterSpaces] == '=') {
    valueStart = afterSpaces + 1;
  } else if (keyEnd + 1 < line.size() && line[keyEnd] == ':' && IsSpace(line[keyEnd + 1])) {
    valueStart = keyEnd + 2;
  } else {
    return false;
  }
  out.key = line.substr(start, keyEnd - start);
  out.rawValue = ValueExtent(line.substr(valueStart));
  return true;
}

enum class LineKind { Skip, Assignment, Malformed };

LineKind ClassifyLine(std::string_view line, Assignment& out) {
  std::size_t start = SkipSpaces(line, 0);
  if (start == line.size() || line[start] == '#') return LineKind::Skip;
  constexpr std::string_view kExport = "export";
  if (line.substr(start).starts_with(kExport) && start + kExport.size() < line.size() &&
      IsSpace(line[start + kExport.size()])) {
    if (MatchAssignment(line, SkipSpaces(line, start + kExport.size()), out)) {
      return LineKind::Assignment;
    }
  }
  // "export" may also be a key of its own, as in "export=1".
  return MatchAssignment(line, start, out) ? LineKind::Assignment : LineKind::Malformed;
}

// "\n" and "\r" become line breaks, then a backslash makes the next
// character literal, except before "$", which the reference step handles.
std::string Unescape(std::string_view value) {
  std::string breaks;
  breaks.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == 'n' || value[i + 1] == 'r')) {
      breaks += value[i + 1] == 'n' ? '\n' : '\r';
      ++i;
    } else {
      breaks += value[i];
    }
  }
  std::string out;
  out.reserve(breaks.size());
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    if (breaks[i] == '\\' && i + 1 < breaks.size() && breaks[i + 1] != '$') ++i;
    out += breaks[i];
  }
  return out;
}

class Reader {
 public:
  explicit Reader(const EnvLookup& env) : env_(env) {}

  Outcome<DotenvValues> Read(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t pos = 0;
    while (pos <= text.size()) {
      std::size_t lineFeed = text.find('\n', pos);
      std::string_view line =
          text.substr(pos, lineFeed == std::string_view::npos ? text.npos : lineFeed - pos);
      if (line.size() >= kMaxLineLength) break;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!ReadLine(line, /*strict=*/true, /*depth=*/0))
        return Fail("unexpected character in line: ", line);
      if (failure_) return Outcome<DotenvValues>::Failed(failure_);
      if (lineFeed == std::string_view::npos) break;
      pos = lineFeed + 1;
    }
    return {std::move(values_), {}};
  }

 private:
  Outcome<DotenvValues> Fail(std::string_view what, std::string_view line) {
    return Outcome<DotenvValues>::Failed(Failure(std::string(what).append(line)));
  }

  // Returns false for a malformed line; strict lines fail the read, the
  // pieces of an embedded line break are skipped instead. Depth counts the
  // embedded lines that led here: a reference can rebuild the piece that
  // holds it, so without a bound the nesting would never end.
  bool ReadLine(std::string_view line, bool strict, int depth) {
    if (depth > kMaxEmbeddedDepth) {
      failure_ = Failure("embedded lines nested deeper than " + std::to_string(kMaxEmbeddedDepth) +
                         ": " + std::string(line));
      return true;
    }
    Assignment assignment;
    switch (ClassifyLine(line, assignment)) {
      case LineKind::Skip:
        return true;
      case LineKind::Malformed:
        return !strict;
      case LineKind::Assignment:
        break;
    }
    std::string value = ValueOf(assignment.rawValue);
    if (failure_) return true;

    // A value that now holds "=" and a line break carries further lines,
    // which are assigned before this line's key.
    if (value.find('=') != std::string::npos) {
      char lineBreak = value.find('\n') != std::string::npos   ? '\n'
                       : value.find('\r') != std::string::npos ? '\r'
                                                               : '\0';
      if (lineBreak != '\0') {
        std::size_t cut = value.find(lineBreak);
        std::string rest = value.substr(cut + 1);
        value.resize(cut);
        std::string_view pieces(rest);
        for (;;) {
          std::size_t next = pieces.find(lineBreak);
          ReadLine(pieces.substr(0, next), /*strict=*/false, depth + 1);
          if (failure_ || next == std::string_view::npos) break;
          pieces.remove_prefix(next + 1);
        }
        if (failure_) return true;
      }
    }
    Assign(std::string(assignment.key), std::move(value));
    return true;
  }

  std::string ValueOf(std::string_view raw) {
    std::string_view value = TrimSpaceCharacters(raw);
    const char first = value.empty() ? '\0' : value.front();
    if (value.size() >= 2 && IsQuote(value.front()) && IsQuote(value.back())) {
      value = value.substr(1, value.size() - 2);
    }
    if (first == '"') return ReplaceReferences(Unescape(value), /*replace=*/true);
    return ReplaceReferences(value, /*replace=*/first != '\'');
  }

  std::string ReplaceReferences(std::string_view value, bool replace) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
      std::string_view name;
      if (value[i] == '\\' && ReferenceAt(value, i + 1, IsReferenceNameChar, name) > 0) {
        std::size_t length = ReferenceAt(value, i + 1, IsReferenceNameChar, name);
        out.append(value.substr(i + 1, length));
        i += 1 + length;
      } else if (std::size_t length = ReferenceAt(value, i, IsReferenceNameChar, name);
                 length > 0) {
        out.append(replace ? Lookup(std::string(name)) : std::string(value.substr(i, length)));
        i += length;
      } else {
        out += value[i++];
      }
      if (out.size() > kMaxExpandedBytes) break;
    }
    expandedBytes_ += out.size();
    if (expandedBytes_ > kMaxExpandedBytes) {
      failure_ = Failure("values exceed " + std::to_string(kMaxExpandedBytes) + " bytes");
    }
    return out;
  }

  std::string Lookup(const std::string& name) const {
    if (auto found = index_.find(name); found != index_.end()) return values_[found->second].second;
    return env_(name).value_or(std::string());
  }

  void Assign(std::string key, std::string value) {
    if (auto found = index_.find(key); found != index_.end()) {
      values_[found->second].second = std::move(value);
      return;
    }
    index_.emplace(key, values_.size());
    values_.emplace_back(std::move(key), std::move(value));
  }

  const EnvLookup& env_;
  std::vector<std::pair<std::string, std::string>> values_;
  std::unordered_map<std::string, std::size_t> index_;
  std::size_t expandedBytes_ = 0;
  Failure failure_;
};

}  // namespace

std::size_t ReferenceAt(std::string_view text, std::size_t pos, bool (*isNameChar)(char),
                        std::string_view& name) {
  if (pos >= text.size() || text[pos] != '$') return 0;
  const bool braced = pos + 1 < text.size() && text[pos + 1] == '{';
  const std::size_t nameStart = pos + (braced ? 2 : 1);
  std::size_t nameEnd = nameStart;
  while (nameEnd < text.size() && isNameChar(text[nameEnd])) ++nameEnd;
  if (nameEnd == nameStart) return 0;
  if (braced && (nameEnd >= text.size() || text[nameEnd] != '}')) return 0;
  name = text.substr(nameStart, nameEnd - nameStart);
  return nameEnd + (braced ? 1 : 0) - pos;
}

Outcome<DotenvValues> ParseDotenv(std::string_view text, const EnvLookup& env) {
  return Reader(env).Read(text);
}

}  // namespace logcollector::settings
