#!/usr/bin/env bash
# Builds the MongoDB C driver (libmongoc and libbson) from Debian's source
# package, with this project's patches, as static libraries in one prefix
# that every build of the service links: plain, sanitizer and fuzz builds.
#
# Why not Debian's shared library: it initialises itself in a library
# constructor before main, creates a shared-memory counters file per process
# that a killed process leaves behind in /dev/shm, and may print its own
# warning line to standard error. This build turns both off; the service
# initialises the driver explicitly, after its log handler is set.
#
# Prints the prefix on standard output. Safe to run again: a prefix that is
# complete for the same source, patches and options is reused.
#
# --without-patches builds Debian's source as it is, for benchmarks that
# compare against the driver without this project's changes.
# --windows cross-builds it for 64-bit Windows with MinGW-w64 (the same
# source and patches), with Windows' own TLS and crypto.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
version=1.23.1
patches_dir="$repo/third_party/mongo-c-driver/patches"
target=linux
for argument in "$@"; do
  case "$argument" in
    --without-patches) patches_dir=/nonexistent ;;
    --windows) target=windows ;;
    *) echo "usage: build-mongo-driver.sh [--without-patches] [--windows]" >&2; exit 2 ;;
  esac
done

linux_options=(
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_VERSION="$version"
  -DENABLE_STATIC=ON
  -DENABLE_SHM_COUNTERS=OFF
  -DENABLE_AUTOMATIC_INIT_AND_CLEANUP=OFF
  -DENABLE_SSL=OPENSSL
  -DENABLE_SASL=OFF
  -DENABLE_SRV=OFF
  -DENABLE_ICU=ON
  -DENABLE_ZLIB=SYSTEM
  -DENABLE_ZSTD=ON
  -DENABLE_SNAPPY=OFF
  -DENABLE_CLIENT_SIDE_ENCRYPTION=OFF
  -DENABLE_MONGODB_AWS_AUTH=OFF
  -DENABLE_TESTS=OFF
  -DENABLE_EXAMPLES=OFF
  -DENABLE_MAN_PAGES=OFF
  -DENABLE_HTML_DOCS=OFF
  -DENABLE_UNINSTALL=OFF
  -DMONGO_USE_LLD=OFF
)
windows_options=(
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake"
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_VERSION="$version"
  -DENABLE_STATIC=ON
  -DENABLE_SHM_COUNTERS=OFF
  -DENABLE_AUTOMATIC_INIT_AND_CLEANUP=OFF
  -DENABLE_SSL=WINDOWS
  -DENABLE_SASL=OFF
  -DENABLE_SRV=OFF
  -DENABLE_ICU=OFF
  -DENABLE_ZLIB=OFF
  -DENABLE_ZSTD=OFF
  -DENABLE_SNAPPY=OFF
  -DENABLE_CLIENT_SIDE_ENCRYPTION=OFF
  -DENABLE_MONGODB_AWS_AUTH=OFF
  -DENABLE_TESTS=OFF
  -DENABLE_EXAMPLES=OFF
  -DENABLE_MAN_PAGES=OFF
  -DENABLE_HTML_DOCS=OFF
  -DENABLE_UNINSTALL=OFF
  -DCMAKE_C_STANDARD=99
  -DCMAKE_C_EXTENSIONS=ON
  -DMONGO_USE_LLD=OFF
)
if [[ $target == windows ]]; then
  options=("${windows_options[@]}")
else
  options=("${linux_options[@]}")
fi

# The prefix is named after everything that shapes the result.
stamp=$( (
  echo "$version"
  printf '%s\n' "${options[@]}" | sed "s|$repo|REPO|g" # the same for every checkout
  cat "$patches_dir"/*.patch 2>/dev/null || true
  [[ $target == linux ]] || cat "$repo/cmake/mingw-w64-x86_64.cmake"
) | sha256sum | cut -c1-12)
name=mongo-c-driver-$version
[[ $target == linux ]] || name+=-$target
prefix="${LOGCOLLECTOR_DEPS:-/opt/logcollector-deps}/$name-$stamp"
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi

log() { echo "build-mongo-driver: $*" >&2; }

"$repo/scripts/add-debian-sources.sh"

if [[ $target == windows ]]; then
  "$repo/scripts/install-packages.sh" build-mongo-driver dpkg-dev cmake ninja-build \
    g++-mingw-w64-x86-64
else
  "$repo/scripts/install-packages.sh" build-mongo-driver dpkg-dev cmake ninja-build gcc pkg-config \
    libssl-dev libicu-dev zlib1g-dev libzstd-dev
fi

work=$(mktemp -d /tmp/mongo-c-driver-build.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work" # apt's download user writes here
log "fetching Debian's source package mongo-c-driver $version"
# Debian's own patches (security fixes of the stable release) come with it.
(cd "$work" && apt-get source -qq mongo-c-driver >/dev/null)
src="$work/mongo-c-driver-$version"
[[ -d "$src" ]] || { log "Debian's source package is not version $version"; exit 1; }

for patch in "$patches_dir"/*.patch; do
  [[ -e "$patch" ]] || continue
  log "applying $(basename "$patch")"
  patch -d "$src" -p1 --forward --quiet <"$patch"
done

if [[ $target == windows ]]; then
  # Header and library names as MinGW-w64 spells them: its file system
  # lookups are case-sensitive here.
  sed -i 's/<Mstcpip.h>/<mstcpip.h>/' "$src/src/libmongoc/src/mongoc/mongoc-socket.c"
  sed -i 's/<Windows.h>/<windows.h>/; s/<WinDNS.h>/<windns.h>/' \
    "$src/src/libmongoc/src/mongoc/mongoc-client.c" "$src/src/libmongoc/src/mongoc/mongoc-sspi-private.h"
  sed -i 's/Bcrypt.lib/bcrypt.lib/' "$src/src/libmongoc/CMakeLists.txt"
fi

log "building into $prefix"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" "${options[@]}" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { tail -n 50 "$work/build.log" >&2; exit 1; }
rm -rf "$prefix"
cmake --install "$work/build" >/dev/null
touch "$prefix/.complete"
echo "$prefix"
