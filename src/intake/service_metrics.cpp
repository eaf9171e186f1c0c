/*
 * Counts the outcome and duration of each store, and turns the receiver's counters into the text
 * of the metrics page. A result code is mapped to a slot in a fixed array, and the page walks the
 * same label order to name each slot, so counting and rendering must agree on that order.
 * Rendering takes no snapshot: each value is read on its own while the service keeps counting, so
 * related figures can differ by work in flight. Parts of the page that depend on optional sources
 * are left out when their pointer is null.
 */
#include "intake/service_metrics.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/code.hpp"
#include "forwarding/remote_output.hpp"
#include "intake/connections.hpp"
#include "intake/senders.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process.hpp"
#include "storage/chunk_sink.hpp"

namespace logcollector::intake {
namespace {

// Storing takes from microseconds (an append) to the database's three
// seconds.
constexpr std::array kStoreBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                     0.05,   0.1,     0.25,   0.5,   1.0,    2.5,   5.0};
// A free worker takes microseconds; with all of them held, a connection
// waits as long as the slowest store.
constexpr std::array kWaitBounds = {0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005,
                                    0.001,   0.0025,   0.005,   0.01,   0.025,   0.1,
                                    0.5,     1.0,      2.5,     5.0};

// Shared by the slot labels and the expected results, which the page matches by text: a different
// spelling in one of them would hide a zero sample.
constexpr std::string_view kSuccess = "success";
constexpr std::string_view kUncoded = "error";

// The store-result labels, in counter order: success, the codes that the
// sinks log their failures with, then a failure logged without a code (a
// file that cannot be written).
using StoreLabelArray = std::array<std::string_view, ReceiverMetrics::kStoreLabels>;

// The position is the counter's index: success must stay first and the uncoded label last, because
// StoreLabelIndex returns those two slots without a search.
StoreLabelArray StoreLabels() {
  const ResultCodeTable& codes = ResultCodes;
  return {kSuccess, codes.InvalidParameter.Code, codes.DBConnectFailed.Code, codes.SaveFailed.Code,
          kUncoded};
}

std::size_t StoreLabelIndex(LoggedCode code) {
  // Built once, on the first store; the language makes that initialization safe when several
  // workers store at the same time.
  static const StoreLabelArray labels = StoreLabels();
  // Success is tested by its code, since its label is the word and not the code; the search below
  // would not find it.
  if (code == ResultCodes.Success.Code) return 0;
  if (code.empty()) return labels.size() - 1;
  // Searches only the slots between the first and the last, here 1 to 3: SaveFailed is found at 3,
  // and a code that is in none of them goes to slot 4.
  const auto found = std::find(labels.begin() + 1, labels.end() - 1, code);
  // No sink logs another code; counted as uncoded should one ever do.
  return found == labels.end() - 1 ? labels.size() - 1
                                   : static_cast<std::size_t>(found - labels.begin());
}

// The results that each sink can log, shown even before they happen, so
// that an alert on their increase sees the first one.
std::vector<std::string_view> ExpectedResults(logger::LogType sinkKind) {
  const ResultCodeTable& codes = ResultCodes;
  switch (sinkKind) {
    case logger::LogTypeFile:
      return {kSuccess, codes.InvalidParameter.Code, kUncoded};
    case logger::LogTypeDatabase:
      return {kSuccess, codes.InvalidParameter.Code, codes.DBConnectFailed.Code,
              codes.SaveFailed.Code};
    default:
      return {};
  }
}

// Indexed by the value of Refusal, so the order must follow the enum. A label too few would still
// compile and leave an empty reason.
constexpr std::array<std::string_view, kRefusals> kRefusalLabels = {
    "allow_list", "tls", "proxy", "connection_limit", "sender_connection_limit"};

#ifdef LOGCOLLECTOR_VERSION
constexpr std::string_view kVersion = LOGCOLLECTOR_VERSION;
#else
constexpr std::string_view kVersion = "unknown";
#endif

}  // namespace

ReceiverMetrics::ReceiverMetrics() : workerWait(kWaitBounds), storeDuration_(kStoreBounds) {}

// Failures are timed as well as successes, so the histogram's count covers every result. The two
// updates are separate: a scrape between them sees the result without its duration.
void ReceiverMetrics::Stored(LoggedCode code, std::chrono::nanoseconds took) {
  storeResults_[StoreLabelIndex(code)].Add();
  storeDuration_.Observe(took);
}

std::string RenderMetricsPage(const PageSources& sources) {
  const ReceiverMetrics& receiver = sources.receiver;
  metrics::ExpositionPage page;
  page.Family("logcollector_build_info", "gauge", "The running version; always 1.");
  page.Sample("logcollector_build_info", {{"version", kVersion}}, std::uint64_t{1});

  page.Counter("logcollector_connections_accepted_total",
               "Data connections accepted, including those refused afterwards.",
               receiver.accepted.Value());
  // Asked of the live connections at each scrape instead of being counted up and down here.
  page.Gauge("logcollector_connections_open", "Data connections being served now.",
             static_cast<std::uint64_t>(sources.live.Count()));
  page.Family("logcollector_connections_refused_total", "counter",
              "Data connections closed before they were served, by reason.");
  // Every reason gets a sample, also at zero.
  for (std::size_t i = 0; i < kRefusals; ++i) {
    page.Sample("logcollector_connections_refused_total", {{"reason", kRefusalLabels[i]}},
                receiver.refused_[i].Value());
  }
  page.Counter("logcollector_accept_failures_total",
               "Accepts of data connections that failed (no descriptors left, say).",
               receiver.acceptFailures.Value());

  page.Counter("logcollector_chunks_received_total", "Chunks read from data connections.",
               receiver.chunks_.Value());
  page.Counter("logcollector_received_bytes_total", "Bytes read from data connections.",
               receiver.bytes_.Value());

  // Without one of these two sinks, neither store family appears on the page.
  if (sources.sinkKind == logger::LogTypeFile || sources.sinkKind == logger::LogTypeDatabase) {
    const std::string_view sink = logger::LogTypeName(sources.sinkKind);
    const StoreLabelArray labels = StoreLabels();
    const std::vector<std::string_view> expected = ExpectedResults(sources.sinkKind);
    page.Family("logcollector_store_results_total", "counter",
                "Chunks stored, by sink and result: success, the result code a failure was "
                "logged with, or error for one logged without a code.");
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const std::uint64_t count = receiver.storeResults_[i].Value();
      // With a file sink, slot 2 (DBConnectFailed) at 0 is skipped, but at 1 it is shown: an
      // unexpected result is never hidden once it has happened.
      if (count == 0 && std::find(expected.begin(), expected.end(), labels[i]) == expected.end()) {
        continue;
      }
      page.Sample("logcollector_store_results_total", {{"sink", sink}, {"result", labels[i]}},
                  count);
    }
    page.Family("logcollector_store_duration_seconds", "histogram",
                "Time taken to store one chunk, by sink.");
    page.Histogram("logcollector_store_duration_seconds", {{"sink", sink}},
                   receiver.storeDuration_.Read());
  }
  if (sources.sink != nullptr) sources.sink->Describe(page);

  page.Family("logcollector_worker_wait_seconds", "histogram",
              "Time a connection's work waited for a free worker.");
  page.Histogram("logcollector_worker_wait_seconds", {}, receiver.workerWait.Read());
  page.Gauge("logcollector_workers_busy", "Workers running a connection's work now.",
             receiver.workersBusy.Value());
  page.Gauge("logcollector_workers", "Workers in the pool.",
             static_cast<std::uint64_t>(sources.workers));

  if (const Senders* senders = sources.senders) {
    // Kept as whole nanoseconds and divided only here: 2,500,000,000 is shown as 2.5.
    page.Counter("logcollector_rate_limited_seconds_total",
                 "Time that connections waited for their sender's budget (SENDER_RATE_LIMIT).",
                 static_cast<double>(receiver.rateLimitedNanoseconds.Value()) / 1e9);
    // Held brings each limited budget up to now before it counts, so a sender whose debt has been
    // refilled since its last read is not included. It holds the table's lock meanwhile, so new
    // connections' Enter waits for it when there are per-sender limits.
    page.Gauge("logcollector_senders_rate_limited",
               "Senders whose budget is spent now: their connections are not read.",
               static_cast<std::uint64_t>(senders->Held(std::chrono::steady_clock::now())));
  }

  if (sources.forwarding != nullptr) sources.forwarding->Describe(page);
  if (sources.tlsReloads != nullptr) sources.tlsReloads->Describe(page);
  metrics::DescribeProcess(page);
  return page.Text();
}

// Both results are written even at zero, so the first failed reload shows as an increase.
void TlsReloadCounters::Describe(metrics::ExpositionPage& page) const {
  page.Counters("logcollector_tls_reloads_total", "Reloads of the TLS files on SIGHUP, by result.",
                "result", {{"success", successes.Value()}, {"failure", failures.Value()}});
}

}  // namespace logcollector::intake
