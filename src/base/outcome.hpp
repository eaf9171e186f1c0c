#pragma once

#include <utility>

#include "base/error.hpp"

namespace logcollector {

// A value together with the failure that may have left it incomplete: the
// one shape of every operation that returns something and can fail.
//
//   auto [settings, error] = settings::GetAppConfig();
//   if (error) ...
//
// On failure the value holds whatever the operation could produce before it
// failed (often nothing); each operation says what that is.
template <class T>
struct Outcome {
  T value{};
  Failure error;

  static Outcome Failed(Failure failure) { return {T{}, std::move(failure)}; }
  explicit operator bool() const { return !error; }
};

}  // namespace logcollector
