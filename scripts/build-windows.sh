#!/usr/bin/env bash
# Cross-builds the service for 64-bit Windows: build-windows/logcollector.exe,
# one self-contained executable (static C and C++ runtimes, the MongoDB
# driver, OpenSSL and zstd linked in), its installer (dist/, scripts/build-msi.sh),
# and the checks of its platform layer and of its service side that run under
# Wine (build-windows/platform_win32_test.exe, service_host_test.exe).
# Installs what it needs; safe to run again.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
"$repo/scripts/install-packages.sh" build-windows g++-mingw-w64-x86-64 cmake ninja-build \
  libasio-dev libfmt-dev
driver="$("$repo/scripts/build-mongo-driver.sh" --windows)"
openssl="$("$repo/scripts/build-openssl-windows.sh")"
zstd="$("$repo/scripts/build-zstd-windows.sh")"

# OpenSSL's files are named outright: CMake's search stays inside MinGW's
# root (SSL_EAY and LIB_EAY are the names its OpenSSL module gives them for
# MinGW).

# Asio and {fmt} are header-only here; only their headers may come from the
# build machine (glibc's would shadow MinGW's).
headers="$repo/build-windows/host-headers"
mkdir -p "$headers"
ln -sfn /usr/include/asio "$headers/asio"
ln -sfn /usr/include/asio.hpp "$headers/asio.hpp"
ln -sfn /usr/include/fmt "$headers/fmt"

cmake -S "$repo" -B "$repo/build-windows" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTS=OFF -DCMAKE_PREFIX_PATH="$driver" -DLOGCOLLECTOR_HOST_HEADERS="$headers" \
  -DOPENSSL_INCLUDE_DIR="$openssl/include" -DSSL_EAY="$openssl/lib/libssl.a" \
  -DLIB_EAY="$openssl/lib/libcrypto.a" -DZSTD_WINDOWS_PREFIX="$zstd" >/dev/null
cmake --build "$repo/build-windows" --target logcollector platform_win32_test service_host_test
"$repo/scripts/build-msi.sh" "$repo/build-windows/logcollector.exe" >/dev/null
echo "$repo/build-windows/logcollector.exe"
