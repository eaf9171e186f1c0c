#!/usr/bin/env bash
# Runs the spool ledger's simulation over many random schedules (default
# 1,000,000; the test command runs a few thousand). A failure names the
# seed that reproduces it: LOGCOLLECTOR_SIMULATION_SEED=N runs that one.
# Usage: soak-spool.sh [SCHEDULES]   (after scripts/test.sh has built)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cmake --build "$repo/build" --target unit_tests >/dev/null
begin=$(date +%s)
LOGCOLLECTOR_SIMULATION_SCHEDULES=${1:-1000000} "$repo/build/tests/unit_tests" \
  --gtest_filter='SpoolLedgerSimulation.*'
echo "soak-spool: ${1:-1000000} schedules in $(($(date +%s) - begin)) s"
