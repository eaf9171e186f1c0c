#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "logger/output.hpp"

namespace logcollector::logger {

// Appends the output to the list of each level named, in that order.
void AddOutput(std::shared_ptr<LogOutput> output, std::span<const LogLevel> levels);

// Takes the output off every level's list; entries delivered from then on
// no longer reach it.
void RemoveOutput(const std::shared_ptr<LogOutput>& output);

// Stamps the message with the local time and hands it to every output
// registered for the level, in registration order, in the calling thread.
void Deliver(LogLevel level, std::string_view message);

// Closes every output (see LogOutput::Close), each by the deadline.
void CloseOutputs(std::chrono::steady_clock::time_point deadline);

}  // namespace logcollector::logger
