#pragma once

// The service's own metrics: what the receiver counts while it serves, and
// the page that the metrics endpoint serves from it. Counting is on only
// when METRICS_ADDRESS is set; otherwise the receiver holds no metrics and
// counts nothing.

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.hpp"
#include "logger/log_type.hpp"
#include "metrics/exposition.hpp"
#include "metrics/meters.hpp"

namespace logcollector::forwarding {
struct ForwardingCounters;
}  // namespace logcollector::forwarding

namespace logcollector::storage {
class ChunkSink;
}  // namespace logcollector::storage

namespace logcollector::intake {

class Connections;
class Senders;
struct PageSources;

// Why a connection was closed before it was served.
enum class Refusal : std::size_t {
  AllowList,              // its address is not an allowed sender
  Tls,                    // its TLS handshake failed or did not complete in time
  Proxy,                  // its PROXY protocol header was missing, malformed or late
  ConnectionLimit,        // MAX_CONNECTIONS were open
  SenderConnectionLimit,  // its sender had MAX_CONNECTIONS_PER_SENDER open
};
inline constexpr std::size_t kRefusals = 5;

class ReceiverMetrics {
 public:
  // The labels of the store results: "success", the three codes that the
  // sinks log failures with, and "error" for a failure logged without a
  // code.
  static constexpr std::size_t kStoreLabels = 5;

  ReceiverMetrics();

  void Refused(Refusal reason) { refused_[static_cast<std::size_t>(reason)].Add(); }
  void Received(std::size_t bytes) {
    chunks_.Add();
    bytes_.Add(bytes);
  }
  void Stored(LoggedCode code, std::chrono::nanoseconds took);

  metrics::Counter accepted;
  metrics::Counter acceptFailures;
  metrics::Histogram workerWait;
  metrics::Gauge workersBusy;
  // The time connections waited for their sender's budget.
  metrics::Counter rateLimitedNanoseconds;

 private:
  friend std::string RenderMetricsPage(const PageSources& sources);

  std::array<metrics::Counter, kRefusals> refused_;
  metrics::Counter chunks_;
  metrics::Counter bytes_;
  std::array<metrics::Counter, kStoreLabels> storeResults_;
  metrics::Histogram storeDuration_;
};

// What the reloads of the TLS files (SIGHUP) did.
struct TlsReloadCounters {
  metrics::Counter successes;
  metrics::Counter failures;

  // Adds them to the metrics page.
  void Describe(metrics::ExpositionPage& page) const;
};

struct PageSources {
  const ReceiverMetrics& receiver;
  const Connections& live;
  logger::LogType sinkKind;        // what the sink keeps chunks in, if anything
  const storage::ChunkSink* sink;  // adds what it counts of its own
  std::size_t workers;
  const forwarding::ForwardingCounters* forwarding;
  const TlsReloadCounters* tlsReloads;  // null: not shown
  const Senders* senders = nullptr;     // with a rate limit; null: not shown
};

// The text of /metrics.
std::string RenderMetricsPage(const PageSources& sources);

}  // namespace logcollector::intake
