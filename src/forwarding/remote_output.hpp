#pragma once

// Forwards every log entry as one syslog-style line over TCP, or over TLS
// when a CA bundle for the receiver is given, without ever making the
// thread that logs wait for the receiver: entries are copied into a bounded
// queue, and one sender thread of the output's own writes them, in order
// (spdlog's asynchronous logger is the model). A full queue drops the entry
// and counts it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logger/output.hpp"
#include "metrics/exposition.hpp"
#include "metrics/meters.hpp"

namespace asio::ssl {
class context;
}  // namespace asio::ssl

namespace logcollector::forwarding {

class SyslogSender;

// No connect (its name lookup included) and no write toward the receiver
// waits longer than this; a stop sends what is queued within it too.
inline constexpr std::chrono::milliseconds kForwardingBound{5000};

// What the queue holds at most: entries beyond it are dropped. Large enough
// for a receiver's pause of seconds at a few thousand lines per second.
inline constexpr std::size_t kForwardingQueueEntries = 16384;
inline constexpr std::size_t kForwardingQueueBytes = 32u << 20;

// What forwarding did, for the metrics page: every log entry is either sent
// or dropped, and every attempt to connect again succeeds or fails.
struct ForwardingCounters {
  metrics::Counter linesSent;
  metrics::Counter linesDropped;
  metrics::Counter reconnectSuccesses;
  metrics::Counter reconnectFailures;
  // Whether a receiver was reached at start: forwarding is on.
  std::atomic<bool> enabled{false};

  // Adds what forwarding did to the metrics page.
  void Describe(metrics::ExpositionPage& page) const;
};

class RemoteOutput final : public logger::LogOutput {
 public:
  // Takes over a connected sender and starts the sender thread.
  RemoteOutput(std::unique_ptr<SyslogSender> sender, std::shared_ptr<ForwardingCounters> counters);
  ~RemoteOutput() override;
  RemoteOutput(const RemoteOutput&) = delete;
  RemoteOutput& operator=(const RemoteOutput&) = delete;

  // Queues a copy of the entry; never waits on the receiver.
  void Write(const logger::LogEntry& entry) override;
  // Sends what is queued until the deadline, drops what is left, and ends
  // the sender thread; entries written afterwards are dropped.
  void Close(std::chrono::steady_clock::time_point deadline) override;
  // The TLS context of the connections that the sender makes from now on
  // (a reload of REMOTE_TLS_CA_FILE); the open one goes on.
  void UseTls(std::shared_ptr<asio::ssl::context> tls);

 private:
  struct Queued;

  void SendLoop();
  void CountDropped(std::size_t entries);
  // Drops and counts every queued entry; with mutex_ held.
  void DropQueued();

  std::unique_ptr<SyslogSender> sender_;
  std::shared_ptr<ForwardingCounters> counters_;

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::deque<Queued> queue_;
  std::size_t queuedBytes_ = 0;  // of the entries queued and the one being sent
  bool closing_ = false;
  std::shared_ptr<asio::ssl::context> nextTls_;  // for the sender to take up
  std::chrono::steady_clock::time_point closeBy_ = std::chrono::steady_clock::time_point::max();

  std::thread thread_;  // last: started once everything else is there
};

// Connects to the receiver at address:port and registers the output for
// every level if it can be reached now; otherwise does nothing, for good.
// An address in brackets ("[::1]") is the bracket-free IPv6 address. With a
// TLS context every connection is TLS, and a receiver that fails the
// certificate check is not forwarded to: that is said in one ERROR line.
// Returns the output when forwarding is on, nullptr otherwise.
std::shared_ptr<RemoteOutput> SetTCP(const std::string& address, const std::string& port,
                                     std::shared_ptr<asio::ssl::context> tls = nullptr,
                                     std::shared_ptr<ForwardingCounters> counters = nullptr);

}  // namespace logcollector::forwarding
