#pragma once

// Where refusals go: the metrics page's count (when counting is on) and the
// console's ERROR line. With a connection limit set, the lines are limited
// too: a flood of refused connections is counted in full, but said in at most
// one line per sender per window, which carries the count of refusals since
// that sender's last line. The first refusal of a sender is said at once;
// those that follow within the window are said together once it has passed.

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "intake/service_metrics.hpp"
#include "logger/logger.hpp"

namespace logcollector::intake {

// A refused client's address; none when it could not be read (reset at once).
using SenderAddress = std::optional<asio::ip::address>;

// How refusal lines name a client whose address could not be read.
inline constexpr std::string_view kUnknownAddress = "an unknown address";

// How refusal lines name a sender: its address without a port, or "an
// unknown address".
std::string SenderName(const SenderAddress& sender);

class RefusalLines {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kWindow = std::chrono::seconds(10);
  // Senders remembered at once; refusals of any further sender are counted
  // together, as "other senders", until some are forgotten.
  static constexpr std::size_t kMostSenders = 10000;

  RefusalLines() = default;
  RefusalLines(const RefusalLines&) = delete;
  RefusalLines& operator=(const RefusalLines&) = delete;

  // A refusal of the sender (an address without a port), said as the line.
  void Say(std::string_view sender, std::string line, Clock::time_point now = Clock::now());
  // Says what waited for its window to pass, and forgets the senders with
  // nothing to say. Runs every so often.
  void Flush(Clock::time_point now) { Flush(now, false); }
  // Says everything that waits: at a stop.
  void FlushAll() { Flush(Clock::now(), true); }

 private:
  struct Sender {
    Clock::time_point lastLine;
    std::size_t waiting = 0;  // refusals since the last line
    std::string lastText;     // the latest of them
  };
  void Flush(Clock::time_point now, bool all);
  static void SayNow(std::string_view sender, std::string_view text, std::size_t count);

  std::mutex mutex_;
  std::unordered_map<std::string, Sender> senders_;
};

class Refusals {
 public:
  // No metrics: counting is off (no METRICS_ADDRESS), the lines remain. No
  // lines: every refusal is said in a line of its own.
  explicit Refusals(ReceiverMetrics* metrics, RefusalLines* lines = nullptr)
      : metrics_(metrics), lines_(lines) {}

  // The sender is named only where the lines are limited, by sender.
  template <class... Parts>
  void Report(Refusal reason, const SenderAddress& sender, const Parts&... line) const {
    if (metrics_ != nullptr) metrics_->Refused(reason);
    if (lines_ == nullptr) return logger::Error(line...);
    std::string text;
    logger::text::AppendValues(text, line...);
    lines_->Say(SenderName(sender), std::move(text));
  }

 private:
  ReceiverMetrics* metrics_;
  RefusalLines* lines_;
};

}  // namespace logcollector::intake
