#!/usr/bin/env bash
# Builds the service and its tests, plain, under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, starts the real peers
# the tests talk to, runs the suite against every build, runs the end-to-end
# tests that apply to Windows against the cross-built executable under Wine,
# fuzzes every reader of outside input for a short, bounded time, and tests
# the Debian package.
#
# Most tests wait on sockets and timers rather than the processor, so they
# run side by side (ctest -j), and the next build compiles beside them at a
# lower priority: the processor is kept busy while the tests wait. Each
# step prints its time, and the run ends with a table of them.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
source scripts/steps.sh
source tests/peers/peers.sh

# Tests at once: most of them sleep on a socket or a timer most of the time.
jobs=$((3 * $(nproc)))
# Builds beside running tests yield the processor to them.
build_niceness=10

driver=""
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DBUILD_TESTS=ON -DCMAKE_PREFIX_PATH="$driver" "$@" >/dev/null
}
# The sanitizer builds compile the service and its in-process tests; their
# end-to-end cases run the plain build's driver against their service.
# The plain build compiles the benchmark helpers too, so that they keep
# up with the code they measure.
build_plain() { configure build -DBUILD_BENCH=ON && cmake --build build; }
build_asan() {
  configure build-asan -DSANITIZE=address -DCMAKE_BUILD_TYPE=Debug
  cmake --build build-asan --target logcollector unit_tests
}
build_tsan() {
  configure build-tsan -DSANITIZE=thread
  cmake --build build-tsan --target logcollector unit_tests
}
build_fuzzers() {
  CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DBUILD_FUZZERS=ON >/dev/null
  cmake --build build-fuzz
}
build_windows() { scripts/build-windows.sh; }

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_ctest() {
  ctest --output-on-failure --no-tests=error -j "$jobs" "$@"
}
plain_tests() { run_ctest --test-dir build; }
# A sanitizer build's in-process tests, then the plain driver's end-to-end
# cases against its service. One after the other: both groups have tests
# that take turns on the one database server.
sanitizer_tests() {
  local dir=$1
  run_ctest --test-dir "$dir" -L unit
  LOGCOLLECTOR_TEST_SERVICE="$repo/$dir/logcollector" run_ctest --test-dir build -L sanitized
}
asan_tests() { sanitizer_tests build-asan; }
tsan_tests() { TSAN_OPTIONS=halt_on_error=1 sanitizer_tests build-tsan; }
wine_tests() { scripts/wine-tests.sh build/tests/e2e_tests build-windows/logcollector.exe; }

# Every seed of a fuzz target runs once at its full size (the worst-case
# chunks are 400 KB), then fuzzing goes on with shorter inputs, which it
# runs far more of, from the seeds and with the target's dictionary. A
# finding fails the run and shows the fuzzer's whole report.
fuzz_once() {
  local fuzzer=$1 report=$2
  shift 2
  if ! "$fuzzer" -rss_limit_mb=1024 -timeout=10 "$@" >"$report" 2>&1; then
    cat "$report"
    echo "fuzzing $(basename "$fuzzer") found a fault; its report is above" >&2
    return 1
  fi
}
fuzz_target() {
  local name=$1 max_len corpus report
  case $name in
    settings) max_len=70000 ;; # past the longest line the reader takes
    *) max_len=8192 ;;
  esac
  corpus=$(mktemp -d)
  report=$(mktemp)
  fuzz_once "build-fuzz/fuzz/${name}_fuzz" "$report" "fuzz/corpus/$name"/*
  fuzz_once "build-fuzz/fuzz/${name}_fuzz" "$report" -max_total_time=20 -max_len="$max_len" \
    -dict="fuzz/$name.dict" -artifact_prefix="$corpus/" "$corpus" "fuzz/corpus/$name"
  echo "$name: $(tail -n 1 "$report")"
  rm -rf "$corpus" "$report"
}
# The targets two at a time: each is one process on one processor.
fuzz_all() {
  local fuzzer names=() pids=() status=0 i
  for fuzzer in build-fuzz/fuzz/*_fuzz; do names+=("$(basename "$fuzzer" _fuzz)"); done
  for ((i = 0; i < ${#names[@]}; i += 2)); do
    fuzz_target "${names[i]}" &
    pids=($!)
    if ((i + 1 < ${#names[@]})); then
      fuzz_target "${names[i + 1]}" &
      pids+=($!)
    fi
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    ((status == 0)) || return 1
  done
}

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
  steps_wait_all
  stop_peers
  local left
  left=$(leftover_services)
  if [[ -n "$left" ]]; then
    echo "service processes left running by the tests:" >&2
    echo "$left" >&2
    kill -9 $(echo "$left" | cut -d' ' -f1) 2>/dev/null || true
    status=1
  fi
  step_summary
  exit "$status"
}
trap finish EXIT

step "set-up" scripts/setup.sh --test
driver="$(scripts/build-mongo-driver.sh)"
# The Windows dependencies (the driver again, and OpenSSL from source) take
# longest to build on a fresh machine and are needed last: they build at the
# lowest priority from the start, on whatever processor time is left.
step_start --nice 15 "Windows build" build_windows
step "plain build" build_plain
step_start --nice "$build_niceness" "ASan build" build_asan
start_ferretdb
step "plain tests" plain_tests
step_wait "ASan build"
step_start --nice "$build_niceness" "TSan build" build_tsan
step "ASan+UBSan tests" asan_tests
step_wait "TSan build"
step_start --nice "$build_niceness" "fuzz build" build_fuzzers
step "TSan tests" tsan_tests
step_wait "Windows build"
step_wait "fuzz build"
# The fuzzers keep the processor busy while the tests under Wine wait, at a
# lower priority: a service starting under Wine must not wait for them.
step_start --nice "$build_niceness" "fuzzing" fuzz_all
step "Windows tests under Wine" wine_tests
step_wait "fuzzing"
# The Debian package: built, checked, installed, run as its unit runs it,
# and purged again.
step "package" tests/package/package_test.sh
