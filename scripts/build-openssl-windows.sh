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

source_package=openssl library=openssl
stamp_parts=("${options[@]}" "$seeding_patch")
source "$repo/scripts/debian-source.sh"
if debian_source_cached; then exit 0; fi
work=$(mktemp -d /tmp/openssl-build.XXXXXX)
trap 'rm -rf "$work"' EXIT
debian_source_fetch "$work"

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
