#!/usr/bin/env bash
# Builds the Windows installer into dist/ with wixl from the Windows build's
# executable (scripts/build-windows.sh), installing wixl when it is missing.
# The installer's version is the project's (CMake).
# Usage: build-msi.sh [EXE]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
exe=$(realpath "${1:-$repo/build-windows/logcollector.exe}")
"$repo/scripts/install-packages.sh" build-msi wixl

version=$("$repo/scripts/project-version.sh")
mkdir -p "$repo/dist"
msi="$repo/dist/logcollector-$version-x64.msi"
# wixl takes a file's source relative to the descriptor: the files are laid
# out beside it in a directory of their own.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$repo/packaging/logcollector.wxs" "$work/"
cp "$exe" "$work/logcollector.exe"
cp "$repo/LICENSE" "$work/LICENSE.txt"
cp "$repo/config/app.env.example" "$work/app.env.example"
(cd "$work" && wixl -a x64 -o "$msi" -D Version="$version" logcollector.wxs)
echo "$msi"
