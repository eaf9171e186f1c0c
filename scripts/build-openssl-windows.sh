#!/usr/bin/env bash
# Builds OpenSSL's libraries (libssl and libcrypto) for 64-bit Windows with
# MinGW-w64, static, from Debian's source package (with Debian's own patches,
# the stable release's security fixes among them): the listener's TLS in the
# Windows executable. Debian ships no MinGW build of OpenSSL.
#
# Prints the prefix on standard output. Safe to run again: a prefix that is
# complete for the same source version and options is reused.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
log() { echo "build-openssl-windows: $*" >&2; }

options=(mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests
  no-legacy no-engine no-dso no-module --libdir=lib -D_WIN32_WINNT=0x0601)

# Entropy from BCryptGenRandom, as Windows recommends since Vista, instead of
# the legacy CryptoAPI provider: OpenSSL chooses it for Microsoft's compiler
# only. (Under Wine, the legacy provider is not always there.)
seeding_patch='s/^#if defined(_MSC_VER) \&\& _MSC_VER > 1500 .*$/#if defined(_WIN32_WINNT) \&\& _WIN32_WINNT >= 0x0600 \\/'


"$repo/scripts/add-debian-sources.sh"
"$repo/scripts/install-packages.sh" build-openssl-windows dpkg-dev make perl g++-mingw-w64-x86-64

prefix_of() {
  local stamp
  stamp=$( (
    echo "$1"
    printf '%s\n' "${options[@]}" "$seeding_patch"
  ) | sha256sum | cut -c1-12)
  echo "${LOGCOLLECTOR_DEPS:-/opt/logcollector-deps}/openssl-${1%%-*}-windows-$stamp"
}

work=$(mktemp -d /tmp/openssl-build.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work" # apt's download user writes here
# The newest version of the stable release whose source the mirror serves
# (the index may name a security update before its source is there).
versions=$(apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -Vr)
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
  log "fetching Debian's source package openssl $version"
  if (cd "$work" && apt-get source -qq "openssl=$version" >"$work/fetch.log" 2>&1); then
    src=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'openssl-*' | head -n 1)
    break
  fi
  rm -rf "${work:?}"/*
done
[[ -d "$src" ]] || { log "no source package of openssl could be fetched"; exit 1; }

seeding="$src/providers/implementations/rands/seeding/rand_win.c"
sed -i "$seeding_patch" "$seeding"
grep -q "^#if defined(_WIN32_WINNT) && _WIN32_WINNT >= 0x0600 \\\\$" "$seeding" || { log "the seeding source did not take the patch"; exit 1; }

log "building into $prefix (a few minutes)"
(cd "$src" && ./Configure "${options[@]}" --prefix="$prefix" --openssldir="$prefix/ssl") \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
make -C "$src" -j"$(nproc)" build_libs >"$work/build.log" 2>&1 || { tail -n 50 "$work/build.log" >&2; exit 1; }
rm -rf "$prefix"
make -C "$src" install_dev >"$work/install.log" 2>&1 || { tail -n 50 "$work/install.log" >&2; exit 1; }
touch "$prefix/.complete"
echo "$prefix"
