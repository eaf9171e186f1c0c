#!/usr/bin/env bash
# Builds zstd's library (libzstd.a) for 64-bit Windows with MinGW-w64,
# static, from Debian's source package (with Debian's own patches): the
# compression of finished minute files in the Windows executable. Debian
# ships no MinGW build of zstd.
#
# Prints the prefix on standard output. Safe to run again: a prefix that is
# complete for the same source version and options is reused.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
log() { echo "build-zstd-windows: $*" >&2; }

# The library alone, without the legacy formats' decoders or threads: the
# service writes one frame at a time on a thread of its own.
options=(CC=x86_64-w64-mingw32-gcc AR=x86_64-w64-mingw32-ar ZSTD_LEGACY_SUPPORT=0
  ZSTD_LIB_DEPRECATED=0 ZSTD_NO_ASM=1 "CFLAGS=-O2")

"$repo/scripts/add-debian-sources.sh"
"$repo/scripts/install-packages.sh" build-zstd-windows dpkg-dev make gcc-mingw-w64-x86-64

source_package=libzstd library=zstd
stamp_parts=("${options[@]}")
source "$repo/scripts/debian-source.sh"
if debian_source_cached; then exit 0; fi
work=$(mktemp -d /tmp/zstd-build.XXXXXX)
trap 'rm -rf "$work"' EXIT
debian_source_fetch "$work"

log "building into $prefix"
make -C "$src/lib" -j"$(nproc)" "${options[@]}" libzstd.a >"$work/build.log" 2>&1 ||
  { tail -n 50 "$work/build.log" >&2; exit 1; }
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"
cp "$src/lib/libzstd.a" "$prefix/lib/"
cp "$src/lib/zstd.h" "$src/lib/zstd_errors.h" "$prefix/include/"
touch "$prefix/.complete"
echo "$prefix"
