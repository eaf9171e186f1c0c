#!/usr/bin/env bash
# Prints the project's version, as CMake's project() gives it: the one
# version of the Debian package and the Windows installer.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
sed -n 's/^project(logcollector VERSION \([0-9.]*\) .*/\1/p' "$repo/CMakeLists.txt"
