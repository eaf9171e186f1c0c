#!/usr/bin/env bash
# Hunts flaky tests: runs each test set many times, side by side as the test
# command runs it (ctest -j), beside a processor load that takes every core,
# and prints each test that failed, how often, and the output of its first
# failure.
#
# Usage: stress-tests.sh [--sets plain,asan,tsan,wine] [--plain N]
#                        [--sanitized N] [--wine N] [--load CPUS]
#                        [--filter REGEX] [--exclude REGEX]
#   --sets       the sets to run, in this order (default: all four)
#   --plain N    runs of the plain set (default 50)
#   --sanitized N  runs of each sanitizer set (default 20)
#   --wine N     runs of the Wine set (default 5)
#   --load CPUS  busy processes beside the tests (default: one per core;
#                0 for none)
#   --filter R   only tests whose names match R (ctest -R; the Wine set
#                always runs whole)
#   --exclude R  not the tests whose names match R (ctest -E), for a hunt
#                beside another run of the suite: the tests of the default
#                port 3000 cannot run in both at once
#
# The output of each test's first failure is kept in build/stress-logs.
# It runs against the builds that scripts/test.sh leaves (build, build-asan,
# build-tsan, build-windows), building them again first where the sources
# changed: run scripts/test.sh once before. The exit status is 1 when any
# run failed.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
source tests/peers/peers.sh

sets=plain,asan,tsan,wine
plain_runs=50
sanitized_runs=20
wine_runs=5
load=$(nproc)
filter=""
exclude=""
while (($# > 0)); do
  case $1 in
    --sets) sets=$2 ;;
    --plain) plain_runs=$2 ;;
    --sanitized) sanitized_runs=$2 ;;
    --wine) wine_runs=$2 ;;
    --load) load=$2 ;;
    --filter) filter=$2 ;;
    --exclude) exclude=$2 ;;
    *)
      sed -n '2,25p' "$0" >&2
      exit 2
      ;;
  esac
  shift 2
done

jobs=$((3 * $(nproc)))
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

work=$(mktemp -d /tmp/logcollector-stress.XXXXXX)
load_pid=""
finish() {
  local status=$?
  if [[ -n $load_pid ]]; then kill -- "-$load_pid" 2>/dev/null || true; fi
  stop_peers
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

need_build() {
  if [[ ! -d $1 ]]; then
    echo "stress-tests: $1 is missing; run scripts/test.sh once first" >&2
    exit 2
  fi
}
for set in ${sets//,/ }; do
  case $set in
    plain) need_build build && cmake --build build >/dev/null ;;
    asan) need_build build-asan && cmake --build build-asan --target logcollector unit_tests >/dev/null ;;
    tsan) need_build build-tsan && cmake --build build-tsan --target logcollector unit_tests >/dev/null ;;
    wine) need_build build-windows && scripts/build-windows.sh >/dev/null ;;
    *)
      echo "stress-tests: unknown set $set" >&2
      exit 2
      ;;
  esac
done
# The sanitizer sets run the plain build's end-to-end driver.
need_build build
cmake --build build >/dev/null

start_ferretdb >/dev/null

# The load: busy loops in a process group of their own, at the tests'
# priority, so that the tests meet a machine whose every core is taken.
if ((load > 0)); then
  setsid bash -c 'for ((i = 0; i < $1; i++)); do (while :; do :; done) & done; wait' _ "$load" &
  load_pid=$!
fi

ctest_filter=()
[[ -n $filter ]] && ctest_filter=(-R "$filter")
[[ -n $exclude ]] && ctest_filter+=(-E "$exclude")
run_ctest() { ctest --output-on-failure --no-tests=ignore -j "$jobs" "${ctest_filter[@]}" "$@"; }
run_set() {
  case $1 in
    plain) run_ctest --test-dir build ;;
    asan | tsan)
      local dir=build-$1 status=0
      [[ $1 == tsan ]] && export TSAN_OPTIONS=halt_on_error=1
      run_ctest --test-dir "$dir" -L unit || status=1
      LOGCOLLECTOR_TEST_SERVICE="$repo/$dir/logcollector" run_ctest --test-dir build -L sanitized ||
        status=1
      return "$status"
      ;;
    wine)
      scripts/wine-tests.sh build/tests/e2e_tests build-windows/logcollector.exe
      ;;
  esac
}

# The names of the tests that failed in a run's output: the lines of
# ctest's summary of failures ("  12 - Suite.Name (Failed)", not those of
# tests that were skipped) and gtest's ("[  FAILED  ] Suite.Name").
failed_tests() {
  {
    awk '/^The following tests FAILED:/ { failed = 1; next }
         failed && /^[[:space:]]+[0-9]+ - / { print $3; next }
         { failed = 0 }' "$1"
    sed -n -E 's/^\[  FAILED  \] ([A-Za-z0-9_.\/]+)( \(.*)?$/\1/p' "$1"
  } | sort -u
}

kept="$repo/build/stress-logs"
rm -rf "$kept"
mkdir -p "$kept"
declare -A failures=() first_output=()
status=0
for set in ${sets//,/ }; do
  case $set in
    plain) runs=$plain_runs ;;
    wine) runs=$wine_runs ;;
    *) runs=$sanitized_runs ;;
  esac
  begin=$(date +%s)
  for ((run = 1; run <= runs; run++)); do
    log="$work/$set-$run.log"
    if run_set "$set" >"$log" 2>&1; then
      echo "stress-tests: $set run $run of $runs passed"
      continue
    fi
    status=1
    names=$(failed_tests "$log")
    [[ -n $names ]] || names="(the run itself; no test named)"
    echo "stress-tests: $set run $run of $runs FAILED: $(echo "$names" | paste -sd' ' -)"
    while IFS= read -r name; do
      key="$set $name"
      failures[$key]=$((${failures[$key]:-0} + 1))
      if [[ -z ${first_output[$key]:-} ]]; then
        first_output[$key]="$kept/$set-$run.log"
        cp "$log" "${first_output[$key]}"
      fi
    done <<<"$names"
  done
  echo "stress-tests: $set: $runs runs in $(($(date +%s) - begin)) s"
done

echo "== tests that failed (set, test, failed runs, output of the first)"
if ((${#failures[@]} == 0)); then echo "   none"; fi
for key in "${!failures[@]}"; do
  printf '   %-60s %3d  %s\n' "$key" "${failures[$key]}" "${first_output[$key]}"
done
for key in "${!failures[@]}"; do
  echo "== $key: its first failure"
  grep -n -A 40 -F "${key#* }" "${first_output[$key]}" | head -n 120 || true
done
exit "$status"
