#include "intake/refusals.hpp"

#include <tuple>
#include <utility>

#include "intake/senders.hpp"

namespace logcollector::intake {
namespace {

// The sender that stands for all those past the most remembered.
constexpr std::string_view kOtherSenders = "other senders";

}  // namespace

std::string SenderName(const SenderAddress& sender) {
  return sender ? SenderOf(*sender).to_string() : std::string(kUnknownAddress);
}

void RefusalLines::SayNow(std::string_view sender, std::string_view text, std::size_t count) {
  logger::Error(text, " (", sender, ": ", count, count == 1 ? " refusal" : " refusals",
                sender == kOtherSenders ? " since their last line)" : " since its last line)");
}

void RefusalLines::Say(std::string_view sender, std::string line, Clock::time_point now) {
  std::unique_lock lock(mutex_);
  auto found = senders_.find(std::string(sender));
  if (found == senders_.end()) {
    if (senders_.size() >= kMostSenders) sender = kOtherSenders;
    bool added = false;
    std::tie(found, added) = senders_.try_emplace(std::string(sender));
    // Never said: the line is due now.
    if (added) found->second.lastLine = now - kWindow;
  }
  Sender& known = found->second;
  ++known.waiting;
  if (now - known.lastLine < kWindow) {
    known.lastText = std::move(line);
    return;
  }
  const std::size_t count = std::exchange(known.waiting, 0);
  known.lastLine = now;
  known.lastText.clear();
  const std::string name = found->first;
  lock.unlock();
  SayNow(name, line, count);
}

void RefusalLines::Flush(Clock::time_point now, bool all) {
  struct Due {
    std::string sender;
    std::string text;
    std::size_t count;
  };
  std::vector<Due> due;
  {
    std::lock_guard lock(mutex_);
    for (auto it = senders_.begin(); it != senders_.end();) {
      Sender& known = it->second;
      if (!all && now - known.lastLine < kWindow) {
        ++it;
      } else if (known.waiting > 0) {
        due.push_back({it->first, std::move(known.lastText), std::exchange(known.waiting, 0)});
        known.lastLine = now;
        known.lastText.clear();
        ++it;
      } else {
        it = senders_.erase(it);
      }
    }
  }
  for (const Due& line : due) SayNow(line.sender, line.text, line.count);
}

}  // namespace logcollector::intake
