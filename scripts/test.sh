#!/usr/bin/env bash
# Builds the service and its tests, plain, under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, starts the real peers
# the tests talk to, runs the whole suite against every build, then runs the
# fuzz targets for a short, bounded time.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
scripts/setup.sh --test
driver="$(scripts/build-mongo-driver.sh)"

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DBUILD_TESTS=ON -DCMAKE_PREFIX_PATH="$driver" "$@" >/dev/null
  cmake --build "$dir"
}
build build
build build-asan -DSANITIZE=address -DCMAKE_BUILD_TYPE=Debug
build build-tsan -DSANITIZE=thread
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DBUILD_FUZZERS=ON >/dev/null
cmake --build build-fuzz

source tests/peers/peers.sh
trap stop_peers EXIT
start_ferretdb

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

ctest --test-dir build --output-on-failure
ctest --test-dir build-asan --output-on-failure
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure

# Fuzz every reader of outside input for a short, bounded time.
for fuzzer in build-fuzz/fuzz/*_fuzz; do
  corpus=$(mktemp -d)
  "$fuzzer" -max_total_time=20 -rss_limit_mb=1024 -max_len=200000 "$corpus" 2>&1 | tail -n 1
  rm -rf "$corpus"
done
