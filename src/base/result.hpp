#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/model.hpp"

namespace logcollector {

// The outcome of a storage step: a three-digit code, a message in Korean and
// a result object.
struct CommonResult {
  std::string Code;
  std::string Message;
  model::EmptyObject Result;
};

inline CommonResult Failed(std::string code, std::string message) {
  return CommonResult{std::move(code), std::move(message), model::EmptyObject{}};
}

// What a storing step returns: the code of the result it logged, "000" on
// success, or empty for a failure logged without a result code (a file that
// cannot be written). Points into the result-code table, which lives as
// long as the process.
using LoggedCode = std::string_view;

// The log text of a result: "{" code " " message " " result "}".
inline void AppendText(std::string& out, const CommonResult& result) {
  out += '{';
  out += result.Code;
  out += ' ';
  out += result.Message;
  out += ' ';
  model::AppendText(out, result.Result);
  out += '}';
}

}  // namespace logcollector
