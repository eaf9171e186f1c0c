// Must not compile: the template has a "%s" that no value fills.
#include <cstddef>

#include "logger/logger.hpp"

void Log(std::size_t length) {
  logcollector::logger::Infof("received length: %d from %s\n", length);
}
