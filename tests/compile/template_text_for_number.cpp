// Must not compile: "%d" is given a text.
#include <string>

#include "common/logger/logger.hpp"

void Log(const std::string& port) { common::logger::Errorf("type %d", port); }
