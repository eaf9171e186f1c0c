#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages and
# the Go module proxy. Safe to run again: it only installs what is missing.
set -euo pipefail

build_packages=(cmake ninja-build g++ pkg-config libasio-dev libmongoc-dev libbson-dev libfmt-dev)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev clang clang-format rsyslog iproute2 procps)

want=("${build_packages[@]}")
if [[ "${1:-}" == "--test" ]]; then
  want+=("${test_packages[@]}")
fi

missing=()
for pkg in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [[ "${1:-}" == "--test" ]]; then
  ferretdb_version=v1.24.2
  gobin="$(go env GOPATH)/bin"
  if ! "$gobin/ferretdb" --version 2>/dev/null | grep -q "${ferretdb_version#v}"; then
    echo "setup: installing FerretDB ${ferretdb_version}"
    go install "github.com/FerretDB/FerretDB/cmd/ferretdb@${ferretdb_version}"
  fi
fi
