#pragma once

// Test support for deterministic simulations: each schedule follows from
// its seed. LOGCOLLECTOR_SIMULATION_SCHEDULES sets how many run and
// LOGCOLLECTOR_SIMULATION_FROM the first seed (the soak, in shards:
// scripts/soak-spool.sh); LOGCOLLECTOR_SIMULATION_SEED runs the one schedule
// of a seed that failed.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace testsupport {

// Runs `schedules` seeds from 1 (or as asked, above); the first
// whose run returns what broke fails the test, naming the seed.
template <typename RunSeed>
void RunSchedules(std::uint64_t schedules, RunSeed run) {
  const auto number = [](const char* name) -> std::optional<std::uint64_t> {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::strtoull(text, nullptr, 10);
  };
  const std::optional<std::uint64_t> one = number("LOGCOLLECTOR_SIMULATION_SEED");
  const std::uint64_t first = one.value_or(number("LOGCOLLECTOR_SIMULATION_FROM").value_or(1));
  const std::uint64_t count =
      one ? 1 : number("LOGCOLLECTOR_SIMULATION_SCHEDULES").value_or(schedules);
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    if (const std::optional<std::string> broken = run(seed)) {
      FAIL() << *broken << " (LOGCOLLECTOR_SIMULATION_SEED=" << seed << ")";
    }
  }
}

}  // namespace testsupport
