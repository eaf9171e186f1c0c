#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace logcollector {

// A failure as a value: empty on success, otherwise a text that says what
// failed. The logger prints it as that text.
class Failure {
 public:
  Failure() = default;
  explicit Failure(std::string text) : text_(std::move(text)), failed_(true) {}

  // "<what>: <system description>", or no error when the code is clear.
  static Failure FromCode(std::string_view what, std::error_code code) {
    if (!code) return {};
    std::string text(what);
    text += ": ";
    text += code.message();
    return Failure(std::move(text));
  }

  explicit operator bool() const { return failed_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool failed_ = false;
};

inline void AppendText(std::string& out, const Failure& failure) { out += failure.Text(); }

}  // namespace logcollector
