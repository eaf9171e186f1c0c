// Cost of taking one chunk apart for the database sink: an ordinary line,
// and the chunks that a naive substring search or a full split would make
// expensive. The standard library's search stands beside it as a yardstick.

#include <benchmark/benchmark.h>

#include <string>

#include "storage/database/mongodb.hpp"
#include "util/parse.hpp"

namespace {

constexpr std::size_t kChunk = 409600;

std::string OrdinaryLine() {
  return "<14>1 2022-10-17T09:42:31.123+09:00 web01 app 4321 - - Service started\n";
}

std::string AllSpaces() { return std::string(kChunk, ' '); }

// Piece 0 is a long run of the name's first letter, so that every position
// of it almost matches the name (a long run of that letter and one other).
std::string NearMatches() {
  const std::size_t half = kChunk / 2 - 8;
  return std::string(half, 'a') + " 1T " + std::string(half, 'a') + "b c d";
}

// A name that occurs periodically: the second search walks the rest.
std::string PeriodicName() {
  std::string chunk = "x 1T ";
  std::string name;
  for (int i = 0; i < 2000; ++i) name += "ab";
  chunk += name + " c d ";
  while (chunk.size() + name.size() + 1 < kChunk) chunk += name.substr(1) + "a";
  return chunk;
}

void Fields(benchmark::State& state, std::string chunk) {
  for (auto _ : state) {
    auto fields = logcollector::storage::database::makeFields(chunk, "127.0.0.1:5000");
    benchmark::DoNotOptimize(fields);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}

// The data search done with std::string_view::find, for comparison.
void NaiveData(benchmark::State& state, std::string chunk) {
  const auto info = logcollector::util::ParseLogInfo(logcollector::util::SplitPieces(chunk));
  for (auto _ : state) {
    std::string_view message(chunk);
    std::size_t first = message.find(info.name);
    std::string_view rest = message.substr(first + info.name.size());
    benchmark::DoNotOptimize(rest.substr(0, rest.find(info.name)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}

BENCHMARK_CAPTURE(Fields, ordinary_line, OrdinaryLine());
BENCHMARK_CAPTURE(Fields, all_spaces, AllSpaces());
BENCHMARK_CAPTURE(Fields, near_matches, NearMatches());
BENCHMARK_CAPTURE(Fields, periodic_name, PeriodicName());
BENCHMARK_CAPTURE(NaiveData, near_matches, NearMatches())->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
