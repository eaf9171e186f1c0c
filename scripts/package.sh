#!/usr/bin/env bash
# Builds the Debian package of the service into dist/ with dpkg-buildpackage,
# installing what it needs. The package's version is the project's (CMake).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/setup.sh"
"$repo/scripts/install-packages.sh" package debhelper dpkg-dev lintian libssl-dev libicu-dev \
  zlib1g-dev libzstd-dev

version=$("$repo/scripts/project-version.sh")
packaged=$(dpkg-parsechangelog -l "$repo/debian/changelog" -S Version)
if [[ "$version" != "$packaged" ]]; then
  echo "package: debian/changelog says $packaged, the project is $version" >&2
  exit 1
fi

# The package is built from the tracked files only, in a directory of its own.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/logcollector-$version"
mkdir "$tree"
git -C "$repo" ls-files -z | (cd "$repo" && xargs -0 cp --parents -t "$tree")
export LOGCOLLECTOR_MONGO_DRIVER="$("$repo/scripts/build-mongo-driver.sh")"
(cd "$tree" && dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1) ||
  { tail -n 60 "$work/build.log" >&2; exit 1; }
mkdir -p "$repo/dist"
mv "$work"/logcollector_"$version"_*.deb "$repo/dist/"
ls "$repo"/dist/logcollector_"$version"_*.deb
