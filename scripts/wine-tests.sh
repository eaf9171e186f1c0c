#!/usr/bin/env bash
# Runs the end-to-end tests that apply to Windows against the Windows
# executable under Wine, in a Wine prefix of this run's own.
# Usage: wine-tests.sh E2E_TESTS EXE [gtest arguments...]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
tests=$(realpath "$1")
exe=$(realpath "$2")
shift 2
"$repo/scripts/install-packages.sh" wine-tests wine64 wine

# What Wine can run of the suite: the service's own behaviour over loopback,
# its files, settings and database. Tests that need Linux underneath the
# service (network namespaces, descriptor limits, /proc, mounts, signals
# other than Ctrl-C) are left to the Linux builds.
filter="$(grep -v '^#' "$repo/tests/wine-tests.txt" | paste -sd: -)"

prefix=$(mktemp -d /tmp/logcollector-wine.XXXXXX)
export WINEPREFIX="$prefix" WINEDEBUG=-all LANG=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
wineboot --init >"$prefix/wineboot.log" 2>&1
# The prefix's background services, started once with their output to a
# file: started by the first test, they would hold its standard error open.
wineserver -p >"$prefix/wineserver.log" 2>&1 || true # already running after wineboot
wine wineboot >>"$prefix/wineboot.log" 2>&1 || true

LOGCOLLECTOR_TEST_SERVICE="$exe" LOGCOLLECTOR_TEST_LAUNCHER=/usr/lib/wine/wine64 \
  "$tests" --gtest_filter="$filter" "$@"
