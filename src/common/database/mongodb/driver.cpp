#include "common/database/mongodb/driver.hpp"

#include <mutex>

namespace common::database::mongodb {

void EnsureDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Silenced first, so that not even initialisation can print a line
    // outside the console format.
    mongoc_log_set_handler(nullptr, nullptr);
    mongoc_init();
  });
}

}  // namespace common::database::mongodb
