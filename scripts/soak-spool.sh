#!/usr/bin/env bash
# Runs the spool's simulations over many random schedules (default
# 1,000,000 each; the test command runs a few thousand): the ledger's, and
# the whole store's with its files, a fake database and crashes. The
# schedules are split into one shard per processor. A failure names the
# seed that reproduces it: LOGCOLLECTOR_SIMULATION_SEED=N runs that one.
# Usage: soak-spool.sh [SCHEDULES]   (after scripts/test.sh has built)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
schedules=${1:-1000000}
cmake --build "$repo/build" --target unit_tests >/dev/null
shards=$(nproc)
each=$(((schedules + shards - 1) / shards))
status=0
for simulation in SpoolLedgerSimulation SpooledStoreSimulation; do
  begin=$(date +%s)
  logs=$(mktemp -d)
  pids=()
  for ((shard = 0; shard < shards; shard++)); do
    from=$((1 + shard * each))
    count=$((schedules - shard * each < each ? schedules - shard * each : each))
    ((count > 0)) || break
    LOGCOLLECTOR_SIMULATION_FROM=$from LOGCOLLECTOR_SIMULATION_SCHEDULES=$count \
      "$repo/build/tests/unit_tests" --gtest_filter="$simulation.*" >"$logs/$shard.log" 2>&1 &
    pids+=($!)
  done
  failed=0
  for ((shard = 0; shard < ${#pids[@]}; shard++)); do
    if ! wait "${pids[shard]}"; then
      failed=1
      grep -h -A1 '^Failed$' "$logs/$shard.log" || cat "$logs/$shard.log"
    fi
  done
  rm -rf "$logs"
  verdict=passed
  if ((failed)); then verdict=FAILED status=1; fi
  echo "soak-spool: $simulation, $schedules schedules in $(($(date +%s) - begin)) s: $verdict"
done
exit "$status"
