#pragma once

#include "base/result.hpp"

namespace logcollector {

// Every outcome that the service's storage steps can report.
struct ResultCodeTable {
  CommonResult Success;
  CommonResult InvalidParameter;
  CommonResult DBConnectFailed;
  CommonResult DuplicateData;
  CommonResult QueryFailed;
  CommonResult MappingFailed;
  CommonResult SaveFailed;
  CommonResult CountFailed;
  CommonResult UpdateFailed;
  CommonResult NotFound;
  CommonResult DeleteFailed;
  CommonResult UnknownError;
};

// Complete before main runs and never changed, so readers need no lock.
extern const ResultCodeTable& ResultCodes;

}  // namespace logcollector
