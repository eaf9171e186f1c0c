// Must not compile: "%d" is given a text.
#include <string>

#include "logger/logger.hpp"

void Log(const std::string& port) { logcollector::logger::Errorf("type %d", port); }
