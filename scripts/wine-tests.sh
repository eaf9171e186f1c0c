#!/usr/bin/env bash
# Runs the checks of the Windows platform layer and the end-to-end tests
# that apply to Windows against the Windows executable under Wine, in a Wine
# prefix of this run's own.
# The Windows service's own tests (windows_service_tests, beside E2E_TESTS)
# run beside them, against the executable and the installer in dist/.
# Usage: wine-tests.sh E2E_TESTS EXE [gtest arguments...]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
tests=$(realpath "$1")
exe=$(realpath "$2")
shift 2
"$repo/scripts/install-packages.sh" wine-tests wine64 wine

# Which tests Wine runs, and why the others are left to the Linux builds,
# is in tests/wine-tests.txt; its lines that start with "-" take a test out.
list="$repo/tests/wine-tests.txt"
filter="$(grep -v -e '^#' -e '^-' "$list" | paste -sd: -)-$(grep '^-' "$list" | cut -c2- | paste -sd: -)"

work=$(mktemp -d /tmp/logcollector-wine.XXXXXX)
prefix="$work/prefix"
mkdir "$prefix" "$work/scratch"
export WINEPREFIX="$prefix" WINEDEBUG=-all LANG=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  # Wineservers that tests started inside network namespaces, and their
  # programs, end with their last program; any still running end here. Each
  # thread's environment is read: a process whose first thread has ended
  # while another still runs shows none of its own.
  local environ pid
  for environ in /proc/[0-9]*/task/[0-9]*/environ; do
    if grep -qzxF "WINEPREFIX=$prefix" "$environ" 2>/dev/null; then
      pid=${environ#/proc/}
      kill -KILL "${pid%%/*}" 2>/dev/null || true
    fi
  done
  # Wine keeps its servers' sockets in a directory of /tmp that the prefix names.
  if [[ -s "$prefix/wineserver" ]]; then rm -rf "${TMPDIR:-/tmp}/$(cat "$prefix/wineserver")"; fi
  rm -rf "$work"
}
trap cleanup EXIT
wineboot --init >"$work/wineboot.log" 2>&1
# The first wineserver ends before the persistent one starts: otherwise it
# ends the services that its successor's service manager starts about a
# second after the last command.
wineserver -w
# The prefix's background services, started once with their output to a
# file: started by the first test, they would hold its standard error open.
wineserver -p >"$work/wineserver.log" 2>&1 || true # already running after wineboot
wine wineboot >>"$work/wineboot.log" 2>&1 || true

# The platform layer's checks that need Windows' own memory manager.
/usr/lib/wine/wine64 "$(dirname "$exe")/platform_win32_test.exe"

# The tests under Wine run side by side too: those that share something
# (tests/shared-resources.txt) take turns in one process, the others are
# dealt out to a few more processes. Each process's output is printed
# whole once all have ended.
names=()
while IFS= read -r line; do
  if [[ $line == [^\ ]* ]]; then suite=${line%%#*}; suite=${suite%% *}; continue; fi
  test=${line#  }
  names+=("$suite${test%% *}")
done < <("$tests" --gtest_list_tests --gtest_filter="$filter")
mapfile -t shared_patterns < <(grep -v '^#' "$repo/tests/shared-resources.txt" | awk 'NF == 2 {print $2}')
shards=3
groups=()
dealt=0
for name in "${names[@]}"; do
  group=""
  for pattern in "${shared_patterns[@]}"; do
    # shellcheck disable=SC2053 # the pattern is a glob on purpose
    if [[ $name == $pattern ]]; then group=0; fi
  done
  if [[ -z $group ]]; then
    group=$((1 + dealt % shards))
    dealt=$((dealt + 1))
  fi
  groups[group]+="${groups[group]:+:}$name"
done

# A service that a test starts inside a network namespace of its own needs
# a wineserver there too: see wine-namespace-launch.sh.
export LOGCOLLECTOR_TEST_SERVICE="$exe" LOGCOLLECTOR_TEST_LAUNCHER=/usr/lib/wine/wine64 \
  LOGCOLLECTOR_TEST_NAMESPACE_LAUNCHER="$repo/scripts/wine-namespace-launch.sh" \
  LOGCOLLECTOR_WINE_SCRATCH="$work/scratch"
version=$("$repo/scripts/project-version.sh")
export LOGCOLLECTOR_TEST_MSI="$repo/dist/logcollector-$version-x64.msi"
pids=()
# The service's tests change the prefix's services: one process of their own.
service_group=$((shards + 1))
"$(dirname "$tests")/windows_service_tests" "$@" >"$work/tests-$service_group.log" 2>&1 &
pids[service_group]=$!
groups[service_group]="WindowsService.*"
for group in "${!groups[@]}"; do
  [[ $group == "$service_group" ]] && continue
  "$tests" --gtest_filter="${groups[group]}" "$@" >"$work/tests-$group.log" 2>&1 &
  pids[group]=$!
done
status=0
for group in "${!groups[@]}"; do
  wait "${pids[group]}" || status=1
  echo "-- tests under Wine, process $((group + 1)) of ${#groups[@]}:"
  cat "$work/tests-$group.log"
done
exit "$status"
