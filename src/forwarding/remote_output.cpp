#include "forwarding/remote_output.hpp"

#include <asio/ssl/context.hpp>
#include <utility>

#include "forwarding/syslog_sender.hpp"
#include "logger/logger.hpp"
#include "logger/registry.hpp"

namespace logcollector::forwarding {

// An entry's own copy, as the caller's message is only valid during Write.
struct RemoteOutput::Queued {
  std::string message;
  logger::LogLevel level;
  platform::LocalTime timestamp;
};

namespace {

// What a queued entry counts against the byte bound: its message and its
// bookkeeping.
std::size_t QueuedBytes(std::size_t messageBytes) { return messageBytes + 64; }

}  // namespace

RemoteOutput::RemoteOutput(std::unique_ptr<SyslogSender> sender,
                           std::shared_ptr<ForwardingCounters> counters)
    : sender_(std::move(sender)), counters_(std::move(counters)), thread_([this] { SendLoop(); }) {}

RemoteOutput::~RemoteOutput() { Close(std::chrono::steady_clock::now()); }

void RemoteOutput::CountDropped(std::size_t entries) {
  if (counters_) counters_->linesDropped.Add(entries);
}

void RemoteOutput::Write(const logger::LogEntry& entry) {
  // Copied before the lock is taken: a large chunk holds up no other caller.
  Queued copy{std::string(entry.message), entry.level, entry.timestamp};
  {
    std::lock_guard lock(mutex_);
    const std::size_t bytes = QueuedBytes(copy.message.size());
    if (!closing_ && queue_.size() < kForwardingQueueEntries &&
        queuedBytes_ + bytes <= kForwardingQueueBytes) {
      queuedBytes_ += bytes;
      queue_.push_back(std::move(copy));
      // The sender waits only for an empty queue to fill.
      if (queue_.size() == 1) changed_.notify_one();
      return;
    }
  }
  CountDropped(1);
}

void RemoteOutput::SendLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty() || std::chrono::steady_clock::now() >= closeBy_) break;
    Queued entry = std::move(queue_.front());
    queue_.pop_front();
    const auto deadline = closeBy_;
    std::shared_ptr<asio::ssl::context> tls = std::move(nextTls_);
    lock.unlock();
    if (tls) sender_->UseTls(std::move(tls));
    const SendResult result =
        sender_->Send({entry.message, entry.level, entry.timestamp}, deadline);
    if (counters_)
      (result == SendResult::Sent ? counters_->linesSent : counters_->linesDropped).Add();
    lock.lock();
    queuedBytes_ -= QueuedBytes(entry.message.size());
    // Everything that waited behind a failed attempt is dropped with it, so
    // that a receiver that is gone costs one attempt at a time, not one per
    // entry; an entry that comes later tries again.
    if (result == SendResult::Unreachable) DropQueued();
  }
  DropQueued();
}

void RemoteOutput::DropQueued() {
  CountDropped(queue_.size());
  queue_.clear();
  queuedBytes_ = 0;
}

void RemoteOutput::Close(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    closing_ = true;
    closeBy_ = deadline;
    changed_.notify_one();
  }
  thread_.join();
}

void RemoteOutput::UseTls(std::shared_ptr<asio::ssl::context> tls) {
  std::lock_guard lock(mutex_);
  nextTls_ = std::move(tls);
}

std::shared_ptr<RemoteOutput> SetTCP(const std::string& address, const std::string& port,
                                     std::shared_ptr<asio::ssl::context> tls,
                                     std::shared_ptr<ForwardingCounters> counters) {
  const bool secured = tls != nullptr;
  auto [sender, unreachable] =
      SyslogSender::Connect(address, port, kForwardingBound, std::move(tls),
                            counters ? &counters->reconnectSuccesses : nullptr,
                            counters ? &counters->reconnectFailures : nullptr);
  if (unreachable) {
    // A receiver that is not there is the usual case without forwarding;
    // one that is there but fails the check is a setting to mend.
    if (secured && unreachable.Text().starts_with("TLS handshake")) {
      logger::Error("forwarding to ", address, ":", port, " is off: ", unreachable);
    }
    return nullptr;
  }
  if (counters) counters->enabled = true;
  auto output = std::make_shared<RemoteOutput>(std::move(sender), std::move(counters));
  logger::AddOutput(output, logger::kAllLevels);
  return output;
}

void ForwardingCounters::Describe(metrics::ExpositionPage& page) const {
  page.Gauge("logcollector_forwarding_enabled",
             "1 when a syslog receiver was reached at start and log lines are forwarded.",
             std::uint64_t{enabled.load() ? 1u : 0u});
  page.Counters("logcollector_forward_lines_total",
                "Log lines forwarded to the syslog receiver, by result.", "result",
                {{"sent", linesSent.Value()}, {"dropped", linesDropped.Value()}});
  page.Counters("logcollector_forward_reconnects_total",
                "Attempts to connect to the syslog receiver again, by result.", "result",
                {{"success", reconnectSuccesses.Value()}, {"failure", reconnectFailures.Value()}});
}

}  // namespace logcollector::forwarding
