#pragma once

// How the facade turns values into message text.
//
// Value rule: each value becomes its default text and the texts are joined
// in order; a single space goes between two neighbours only when neither is
// a text value. Template rule: "%s" and "%d" are replaced, in order, by the
// values' texts; every other character is copied.

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace logcollector::logger::text {

template <class T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

inline void AppendValue(std::string& out, std::string_view value) { out += value; }

template <Integer T>
void AppendValue(std::string& out, T value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

inline void AppendValue(std::string& out, const std::error_code& code) { out += code.message(); }

// Everything else supplies an AppendText found by argument-dependent lookup.
template <class T>
requires(!kIsText<T> && !Integer<T>) void AppendValue(std::string& out, const T& value) {
  AppendText(out, value);
}

template <class... Args>
void AppendValues(std::string& out, const Args&... args) {
  bool previousIsText = true;  // no space before the first value
  auto appendOne = [&]<class T>(const T& value) {
    if (!previousIsText && !kIsText<T>) out += ' ';
    AppendValue(out, value);
    previousIsText = kIsText<T>;
  };
  (appendOne(args), ...);
  (void)appendOne;  // unused when there are no values
}

// Whether a template's "%s" and "%d" fit the values given for it: one
// value per conversion, in order, an integer for every "%d" and anything
// else for every "%s". Scans the way AppendTemplate expands.
template <class... Args>
constexpr bool TemplateFits(std::string_view pattern) {
  constexpr bool kIntegers[] = {Integer<Args>..., false};  // the last one only pads
  std::size_t next = 0;
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '%' || (pattern[i + 1] != 's' && pattern[i + 1] != 'd')) continue;
    if (next == sizeof...(Args) || (pattern[i + 1] == 'd') != kIntegers[next]) return false;
    ++next;
    ++i;
  }
  return next == sizeof...(Args);
}

// Reached only when a template does not fit its values: not constexpr, so
// that the build fails at the call that named the template.
void TemplateDoesNotFitItsValues();

// A template checked against the types of its values when the program is
// built, the way {fmt} checks its format strings: a wrong number of values,
// or a text where "%d" wants an integer, is a compile error instead of a
// message that silently drops a value or shows "%s".
template <class... Args>
class Template {
 public:
  template <class Text>
  requires std::convertible_to<const Text&, std::string_view>
  consteval Template(const Text& pattern) : pattern_(pattern) {  // NOLINT: implicit on purpose
    if (!TemplateFits<Args...>(pattern_)) TemplateDoesNotFitItsValues();
  }
  std::string_view get() const { return pattern_; }

 private:
  std::string_view pattern_;
};

inline void AppendTemplate(std::string& out, std::string_view pattern) { out += pattern; }

template <class First, class... Rest>
void AppendTemplate(std::string& out, std::string_view pattern, const First& first,
                    const Rest&... rest) {
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '%' && (pattern[i + 1] == 's' || pattern[i + 1] == 'd')) {
      out.append(pattern.substr(0, i));
      AppendValue(out, first);
      AppendTemplate(out, pattern.substr(i + 2), rest...);
      return;
    }
  }
  out += pattern;
}

}  // namespace logcollector::logger::text
