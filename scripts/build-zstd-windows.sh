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

prefix_of() {
  local stamp
  stamp=$( (
    echo "$1"
    printf '%s\n' "${options[@]}"
  ) | sha256sum | cut -c1-12)
  echo "${LOGCOLLECTOR_DEPS:-/opt/logcollector-deps}/zstd-${1%%+*}-windows-$stamp"
}

work=$(mktemp -d /tmp/zstd-build.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work" # apt's download user writes here
# The newest version of the stable release whose source the mirror serves.
versions=$(apt-cache showsrc libzstd | sed -n 's/^Version: //p' | sort -Vr)
for version in $versions; do
  prefix=$(prefix_of "$version")
  if [[ -f "$prefix/.complete" ]]; then
    echo "$prefix"
    exit 0
  fi
done
src=
for version in $versions; do
  prefix=$(prefix_of "$version")
  log "fetching Debian's source package libzstd $version"
  if (cd "$work" && apt-get source -qq "libzstd=$version" >"$work/fetch.log" 2>&1); then
    src=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'libzstd-*' | head -n 1)
    break
  fi
  rm -rf "${work:?}"/*
done
[[ -d "$src" ]] || { log "no source package of libzstd could be fetched"; exit 1; }

log "building into $prefix"
make -C "$src/lib" -j"$(nproc)" "${options[@]}" libzstd.a >"$work/build.log" 2>&1 ||
  { tail -n 50 "$work/build.log" >&2; exit 1; }
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"
cp "$src/lib/libzstd.a" "$prefix/lib/"
cp "$src/lib/zstd.h" "$src/lib/zstd_errors.h" "$prefix/include/"
touch "$prefix/.complete"
echo "$prefix"
