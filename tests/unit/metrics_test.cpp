/*
 * Checks the metrics code from the single meter up to the HTTP answer. Counters, gauges and
 * histograms are updated and read back, and an ExpositionPage turns samples into text that is
 * compared byte for byte. Listen addresses are parsed from a table of accepted and refused
 * spellings. The last test runs a real endpoint on a loopback port, with its event loop on a
 * second thread, and sends it requests whose page function throws.
 */
#include <gtest/gtest.h>

#include <array>
#include <asio/io_context.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.hpp"
#include "metrics/http_endpoint.hpp"
#include "metrics/meters.hpp"
#include "support/http.hpp"

namespace {

using namespace std::chrono_literals;
using logcollector::metrics::ExpositionPage;
using logcollector::metrics::Histogram;

// Backslashes and line feeds are escaped in both places, but double quotes only in label values,
// since help text is not quoted. A label with an empty value is still written.
TEST(Exposition, LabelValuesAndHelpAreEscapedAsTheFormatSays) {
  ExpositionPage page;
  page.Family("x_total", "counter", "Back\\slash and\nline feed, \"quoted\".");
  page.Sample("x_total", {{"path", "C:\\log\n\"a\""}, {"b", ""}}, std::uint64_t{7});
  page.Sample("x_total", {}, std::int64_t{-1});
  // No Family call precedes this sample, so it comes out without HELP and TYPE lines.
  page.Sample("y", {}, 0.25);
  EXPECT_EQ(page.Text(),
            "# HELP x_total Back\\\\slash and\\nline feed, \"quoted\".\n"
            "# TYPE x_total counter\n"
            "x_total{path=\"C:\\\\log\\n\\\"a\\\"\",b=\"\"} 7\n"
            "x_total -1\n"
            "y 0.25\n");
}

// Of the six observations, 0, 1 ms and the negative one fall in the first bucket, which makes 3.
// The second bucket adds 1.000001 ms and 10 ms to reach 5, and +Inf adds the 2 s one for 6. The
// sum is 0.001 + 0.001000001 + 0.01 + 2 = 2.012000001 seconds.
TEST(Exposition, HistogramBucketsAreCumulativeAndBoundsInclusive) {
  const std::array bounds = {0.001, 0.01};
  Histogram histogram(bounds);
  // At a bound counts in its bucket; above the last one only in +Inf.
  for (std::chrono::nanoseconds duration :
       {0ns, 1'000'000ns, 1'000'001ns, 10'000'000ns, 2'000'000'000ns}) {
    histogram.Observe(duration);
  }
  histogram.Observe(-5ns);  // a clock that went back counts as zero
  ExpositionPage page;
  page.Histogram("d_seconds", {{"sink", "file"}}, histogram.Read());
  EXPECT_EQ(page.Text(),
            "d_seconds_bucket{sink=\"file\",le=\"0.001\"} 3\n"
            "d_seconds_bucket{sink=\"file\",le=\"0.01\"} 5\n"
            "d_seconds_bucket{sink=\"file\",le=\"+Inf\"} 6\n"
            "d_seconds_sum{sink=\"file\"} 2.012000001\n"
            "d_seconds_count{sink=\"file\"} 6\n");
}

// Eight threads of 10,000 rounds make 80,000 updates, and 80,000 times 1 ms is 80 s. A lost update
// would show in one of the totals; the gauge must return to 0 because each round adds and
// subtracts once.
TEST(Meters, CountsFromManyThreadsAreExact) {
  logcollector::metrics::Counter counter;
  logcollector::metrics::Gauge gauge;
  const std::array bounds = {0.5};
  Histogram histogram(bounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        counter.Add();
        gauge.Add();
        histogram.Observe(1ms);
        gauge.Subtract();
      }
    });
  }
  // The totals are exact only after the joins, when no thread is still updating.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.Value(), 80000u);
  EXPECT_EQ(gauge.Value(), 0);
  const auto read = histogram.Read();
  EXPECT_EQ(read.count, 80000u);
  EXPECT_EQ(read.cumulative[0], 80000u);
  EXPECT_DOUBLE_EQ(read.sumSeconds, 80.0);
}

// A port must be plain digits from 1 to 65535, brackets are required around IPv6 and refused
// around IPv4, and host names are not looked up.
TEST(ListenAddress, AcceptsAddressesAndPortsOnly) {
  struct Case {
    std::string text;
    std::string endpoint;  // as address and port; empty: refused
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"[::1]:9464", "[::1]:9464"},
      {":9464", "[::]:9464"},  // every local address
      {"0.0.0.0:1", "0.0.0.0:1"},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:+80", ""},
      {"127.0.0.1:80 ", ""},
      {"::1:9464", ""},
      {"[127.0.0.1]:9464", ""},
      {"localhost:9464", ""},
      {"256.0.0.1:9464", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [endpoint, error] = logcollector::metrics::ParseListenAddress(c.text);
    if (c.endpoint.empty()) {
      EXPECT_TRUE(error);
      continue;
    }
    ASSERT_FALSE(error) << error.Text();
    const auto address = endpoint.address();
    // to_string writes an IPv6 address without brackets, so they are added to match the table.
    const std::string text =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    EXPECT_EQ(text + ":" + std::to_string(endpoint.port()), c.endpoint);
  }
}

// A page that fails (out of memory, say) is an answer of its own, and its
// request's slot is given back: more such requests than there are slots are
// all answered, and so is the health check after them.
TEST(HttpEndpoint, APageThatThrowsIsAnsweredAndGivesItsSlotBack) {
  asio::io_context io;
  logcollector::metrics::EndpointPages pages{
      []() -> std::string { throw std::runtime_error("no page"); }, [] { return true; }};
  // Port 0 lets the system choose a free port, which LocalEndpoint reports below.
  auto [endpoint, error] = logcollector::metrics::HttpEndpoint::Open(
      io, {asio::ip::make_address("127.0.0.1"), 0}, std::move(pages));
  ASSERT_FALSE(error) << error.Text();
  endpoint->Start();
  // Start comes first because run returns at once when the context has no work.
  std::thread loop([&io] { io.run(); });
  const int port = endpoint->LocalEndpoint().port();
  // If a throwing page kept its slot, the requests beyond the limit would not get their 500.
  for (int i = 0; i < logcollector::metrics::kMaxRequestsAtOnce + 2; ++i) {
    const auto answer = testsupport::HttpExchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
                                                  "127.0.0.1", 2s);
    ASSERT_EQ(answer.status, 500) << "request " << i;
  }
  EXPECT_EQ(testsupport::HttpGet(port, "/healthz").status, 200);
  // Closing comes before the join, since run returns only once the context has run out of work.
  endpoint->Close();
  loop.join();
}

}  // namespace
