#pragma once

// Test support: the messages that the code under test logs in this
// process, kept for as long as the capture lives and no longer, so that no
// test's capture reaches into the next.

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/registry.hpp"

namespace testsupport {

class LogCapture {
 public:
  // Called with each message as it is logged, after it is kept; a test may
  // make it throw, as logging does when memory runs out.
  using Hook = std::function<void(std::string_view)>;

  explicit LogCapture(
      std::span<const logcollector::logger::LogLevel> levels = logcollector::logger::kAllLevels,
      Hook hook = {})
      : output_(std::make_shared<Output>(std::move(hook))) {
    logcollector::logger::AddOutput(output_, levels);
  }
  ~LogCapture() { logcollector::logger::RemoveOutput(output_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Messages() const {
    std::lock_guard lock(output_->mutex);
    return output_->messages;
  }

 private:
  struct Output final : logcollector::logger::LogOutput {
    explicit Output(Hook h) : hook(std::move(h)) {}
    void Write(const logcollector::logger::LogEntry& entry) override {
      {
        std::lock_guard lock(mutex);
        messages.emplace_back(entry.message);
      }
      if (hook) hook(entry.message);
    }
    Hook hook;
    mutable std::mutex mutex;
    std::vector<std::string> messages;
  };
  std::shared_ptr<Output> output_;
};

}  // namespace testsupport
