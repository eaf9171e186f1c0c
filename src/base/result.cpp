/*
 * Builds results around the empty result object and appends their log text to the caller's string,
 * keeping what it already holds.
 */
#include "base/result.hpp"

#include <utility>

namespace logcollector {

CommonResult Failed(std::string code, std::string message) {
  return CommonResult{std::move(code), std::move(message), model::EmptyObject{}};
}

void AppendText(std::string& out, const CommonResult& result) {
  out += '{';
  out += result.Code;
  out += ' ';
  out += result.Message;
  out += ' ';
  model::AppendText(out, result.Result);
  out += '}';
}

}  // namespace logcollector
