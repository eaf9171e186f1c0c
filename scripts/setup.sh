#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages and
# the Go module proxy. Safe to run again: it only installs what is missing.
set -euo pipefail

build_packages=(cmake ninja-build g++ pkg-config libasio-dev libfmt-dev libzstd-dev)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev clang-format rsyslog rsyslog-gnutls prometheus haproxy iproute2 procps zstd)
# What the test command's later steps install for themselves, installed here
# in the same go: those steps run beside each other, and two installs at
# once would contend for the package manager's lock. The Windows build and
# its tests under Wine (and its installer), then the Debian package and its
# test.
windows_packages=(g++-mingw-w64-x86-64 dpkg-dev make perl wine64 wine wixl)
package_packages=(debhelper lintian libssl-dev libicu-dev zlib1g-dev libzstd-dev systemd util-linux)

want=("${build_packages[@]}")
if [[ "${1:-}" == "--test" ]]; then
  want+=("${test_packages[@]}" "${windows_packages[@]}" "${package_packages[@]}")
fi

"$(dirname "$0")/install-packages.sh" setup "${want[@]}"

# The MongoDB C driver, static, from Debian's source package.
"$(dirname "$0")/build-mongo-driver.sh" >/dev/null

if [[ "${1:-}" == "--test" ]]; then
  # FerretDB, the MongoDB-compatible server the database tests talk to. A
  # plain "go install" of this release builds a binary that refuses to start
  # because the module lacks its generated version file, so it is built from
  # the module's source with that file added.
  ferretdb_version=v1.24.2
  ferretdb="$(go env GOPATH)/bin/ferretdb"
  if ! "$ferretdb" --version 2>/dev/null | grep -qx "version: ${ferretdb_version}"; then
    echo "setup: building FerretDB ${ferretdb_version}"
    module="github.com/FerretDB/FerretDB@${ferretdb_version}"
    source_dir=$(go mod download -json "$module" | sed -n 's/^\t"Dir": "\(.*\)",$/\1/p')
    work=$(mktemp -d)
    cp -r "$source_dir/." "$work"
    chmod -R u+w "$work"
    echo "$ferretdb_version" >"$work/build/version/version.txt"
    (cd "$work" && go build -o "$ferretdb" ./cmd/ferretdb)
    rm -rf "$work"
  fi
fi
