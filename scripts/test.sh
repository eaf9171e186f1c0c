#!/usr/bin/env bash
# Builds the service and its tests, plain and under AddressSanitizer with
# UndefinedBehaviorSanitizer, starts the real peers the tests talk to, and
# runs the whole suite against both builds.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
scripts/setup.sh --test

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DBUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir"
}
build build
build build-asan -DSANITIZE=address -DCMAKE_BUILD_TYPE=Debug

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

ctest --test-dir build --output-on-failure
ctest --test-dir build-asan --output-on-failure
