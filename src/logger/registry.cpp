/*
 * Keeps one list of outputs per log level and hands each message to the list of its level. Adding
 * and removing take the mutex exclusively while delivering and closing share it, so deliveries run
 * side by side but not while a list changes.
 */
#include "logger/registry.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace logcollector::logger {
namespace {

// Filled once at start and only read afterwards; the lock lets deliveries
// from many connections run side by side.
struct OutputRegistry {
  std::shared_mutex mutex;
  std::array<std::vector<std::shared_ptr<LogOutput>>, kLevelCount> outputs;
};

// Never destroyed: connection threads may still log while the process exits.
OutputRegistry& Registry() {
  static OutputRegistry& registry = *new OutputRegistry;
  return registry;
}

}  // namespace

void AddOutput(std::shared_ptr<LogOutput> output, std::span<const LogLevel> levels) {
  OutputRegistry& registry = Registry();
  std::unique_lock lock(registry.mutex);
  for (LogLevel level : levels) registry.outputs[Index(level)].push_back(output);
}

void RemoveOutput(const std::shared_ptr<LogOutput>& output) {
  OutputRegistry& registry = Registry();
  // The exclusive lock waits for running deliveries, so none of them is still writing to the
  // output once this returns.
  std::unique_lock lock(registry.mutex);
  for (auto& outputs : registry.outputs) std::erase(outputs, output);
}

void Deliver(LogLevel level, std::string_view message) {
  LogEntry entry{message, level, platform::Now()};
  OutputRegistry& registry = Registry();
  std::shared_lock lock(registry.mutex);
  // The lock is held during Write, so an output must not add or remove outputs from inside it.
  for (const auto& output : registry.outputs[Index(level)]) output->Write(entry);
}

void CloseOutputs(std::chrono::steady_clock::time_point deadline) {
  // Collected under the lock but closed after it, so a slow Close holds up no registration. An
  // output registered for Info and Error stands in two lists and is closed once.
  std::vector<std::shared_ptr<LogOutput>> all;
  {
    OutputRegistry& registry = Registry();
    std::shared_lock lock(registry.mutex);
    for (const auto& outputs : registry.outputs) {
      for (const auto& output : outputs) {
        if (std::find(all.begin(), all.end(), output) == all.end()) all.push_back(output);
      }
    }
  }
  for (const auto& output : all) output->Close(deadline);
}

}  // namespace logcollector::logger
