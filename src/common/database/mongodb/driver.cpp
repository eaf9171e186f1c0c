#include "common/database/mongodb/driver.hpp"

#include <mutex>

namespace common::database::mongodb {

void EnsureDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(nullptr, nullptr);
  });
}

}  // namespace common::database::mongodb
