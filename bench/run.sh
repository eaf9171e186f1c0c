#!/usr/bin/env bash
# Builds an optimised service and the load generator, then measures speed
# and memory side by side (see bench.py). Usage: bench/run.sh [--runs N]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/setup.sh" --test  # FerretDB for the database workload
cmake -S "$repo" -B "$repo/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF \
  -DBUILD_BENCH=ON >/dev/null
cmake --build "$repo/build-release" --target logcollector dbloop
mkdir -p "$repo/bench/build"
cc -O2 -Wall -Wextra -pthread -o "$repo/bench/build/loadgen" "$repo/bench/loadgen.c"
python3 "$repo/bench/bench.py" "$@"
