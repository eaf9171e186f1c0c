#!/usr/bin/env bash
# Builds an optimised service, the load generator and the minimal receiver,
# installs the comparison daemons, and measures everything side by side
# (see bench.py). Writes bench/RESULTS.md and bench/ratios.png.
# Usage: bench/run.sh [--runs N]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/bench/build"
"$repo/scripts/setup.sh" --test # FerretDB and rsyslog

# syslog-ng and rsyslog conflict as Debian packages: syslog-ng's is unpacked
# beside the benchmark and run from there, with its libraries installed.
export DEBIAN_FRONTEND=noninteractive
for pkg in gnuplot-nox libivykis0 libnet1 libwrap0 libjson-c5 libpcre3 libcap2; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
    apt-get install -y -qq --no-install-recommends "$pkg" >/dev/null
done
if [[ ! -x "$build/syslog-ng/usr/sbin/syslog-ng" ]]; then
  mkdir -p "$build/deb"
  (cd "$build/deb" && apt-get download syslog-ng-core >/dev/null)
  dpkg-deb -x "$build"/deb/syslog-ng-core_*.deb "$build/syslog-ng"
fi

"$repo/scripts/install-packages.sh" bench rsyslog-mongodb rsyslog-gnutls linux-perf haproxy # W4's context, rsyslog's TLS listener, W2's system-call counts, W1 through a balancer

driver="$("$repo/scripts/build-mongo-driver.sh")"
cmake -S "$repo" -B "$repo/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF \
  -DBUILD_BENCH=ON -DCMAKE_PREFIX_PATH="$driver" >/dev/null
cmake --build "$repo/build-release" --target logcollector dbloop parse_bench spool_bench fairness_bench \
  compress_bench
# The same service and driver loop with the driver as Debian ships it, for W4.
plain_driver="$("$repo/scripts/build-mongo-driver.sh" --without-patches)"
cmake -S "$repo" -B "$repo/build-release-plain-driver" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTS=OFF -DBUILD_BENCH=ON -DCMAKE_PREFIX_PATH="$plain_driver" >/dev/null
cmake --build "$repo/build-release-plain-driver" --target logcollector dbloop
cc -O2 -Wall -Wextra -pthread -o "$build/loadgen" "$repo/bench/loadgen.c" -lssl -lcrypto
cc -O2 -Wall -Wextra -pthread -o "$build/minrecv" "$repo/bench/minrecv.c" -lssl -lcrypto
"$repo/build-release/bench/parse_bench" | tee "$repo/bench/parse-results.txt"
python3 "$repo/bench/bench.py" "$@"
