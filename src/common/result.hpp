#pragma once

#include <string>

#include "common/database/model/model.hpp"

namespace common {

// The outcome of a storage step: a three-digit code, a message in Korean and
// a result object.
struct CommonResult {
  std::string Code;
  std::string Message;
  database::model::EmptyObject Result;
};

CommonResult Failed(std::string code, std::string message);

// The log text of a result: "{" code " " message " " result "}".
void AppendText(std::string& out, const CommonResult& result);

}  // namespace common
