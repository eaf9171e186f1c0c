#include "storage/database/driver.hpp"

#include <mutex>

namespace logcollector::storage::database {

void EnsureDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Silenced first, so that not even initialisation can print a line
    // outside the console format.
    mongoc_log_set_handler(nullptr, nullptr);
    mongoc_init();
  });
}

}  // namespace logcollector::storage::database
