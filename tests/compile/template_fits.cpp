// Built by the test command: a call whose template fits its values
// compiles. The two files beside it must not.
#include <cstddef>
#include <string>

#include "logger/logger.hpp"

void Log(std::size_t length, const std::string& address) {
  logcollector::logger::Infof("received length: %d from %s\n", length, address);
}
