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

# Every test ends the service processes it starts; one still alive at the
# end (of any build of this checkout) fails the run.
leftover_services() {
  local pid exe
  for pid in $(pgrep -x logcollector || true); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
    if [[ "$exe" == "$repo"/build* ]]; then echo "$pid $exe"; fi
  done
  return 0
}
finish() {
  local status=$?
  stop_peers
  local left
  left=$(leftover_services)
  if [[ -n "$left" ]]; then
    echo "service processes left running by the tests:" >&2
    echo "$left" >&2
    kill -9 $(echo "$left" | cut -d' ' -f1) 2>/dev/null || true
    status=1
  fi
  exit "$status"
}

source tests/peers/peers.sh
trap finish EXIT
start_ferretdb

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

ctest --test-dir build --output-on-failure
ctest --test-dir build-asan --output-on-failure
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure

# The Windows executable, cross-built, and the end-to-end tests that apply
# to it run against it under Wine.
windows_exe="$(scripts/build-windows.sh | tail -n 1)"
scripts/wine-tests.sh build/tests/e2e_tests "$windows_exe"

# Fuzz every reader of outside input for a short, bounded time, from its
# seeds and with its dictionary. Every seed runs once first at its full size
# (the worst-case chunks are 400 KB), then fuzzing goes on with shorter
# inputs, which it runs far more of. A finding fails the run and shows the
# fuzzer's whole report.
fuzz() {
  local fuzzer=$1 report=$2
  shift 2
  if ! "$fuzzer" -rss_limit_mb=1024 -timeout=10 "$@" >"$report" 2>&1; then
    cat "$report"
    echo "fuzzing $(basename "$fuzzer") found a fault; its report is above" >&2
    exit 1
  fi
}
for fuzzer in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$fuzzer" _fuzz)
  case $name in
    settings) max_len=70000 ;; # past the longest line the reader takes
    *) max_len=8192 ;;
  esac
  corpus=$(mktemp -d)
  report=$(mktemp)
  fuzz "$fuzzer" "$report" "fuzz/corpus/$name"/*
  fuzz "$fuzzer" "$report" -max_total_time=20 -max_len="$max_len" -dict="fuzz/$name.dict" \
    -artifact_prefix="$corpus/" "$corpus" "fuzz/corpus/$name"
  echo "$name: $(tail -n 1 "$report")"
  rm -rf "$corpus" "$report"
done

# The Debian package: built, checked, installed, run as its unit runs it,
# and purged again.
tests/package/package_test.sh
