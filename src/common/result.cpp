/*
 * Builds failed results from a code and a message, with an empty result object, and formats
 * results as text for the log.
 */
#include "common/result.hpp"

#include <utility>

namespace common {

CommonResult Failed(std::string code, std::string message) {
  return CommonResult{std::move(code), std::move(message), database::model::EmptyObject{}};
}

void AppendText(std::string& out, const CommonResult& result) {
  out += '{';
  out += result.Code;
  out += ' ';
  out += result.Message;
  out += ' ';
  database::model::AppendText(out, result.Result);
  out += '}';
}

}  // namespace common
