#!/usr/bin/env bash
# Builds the service and runs it in the current directory. With no settings
# file it listens on port 3000 and stores chunks in log/YYYYMMDD-HHMM.log.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/setup.sh"
driver="$("$repo/scripts/build-mongo-driver.sh")"
cmake -S "$repo" -B "$repo/build" -G Ninja -DBUILD_TESTS=OFF -DCMAKE_PREFIX_PATH="$driver" >/dev/null
cmake --build "$repo/build" --target logcollector
exec "$repo/build/logcollector"
