#!/usr/bin/env bash
# Adds Debian's source package entries, which this kind of machine lacks (it
# lists binary packages only), so that apt-get source works. Safe to run again.
set -euo pipefail
sources=/etc/apt/sources.list.d/logcollector-deb-src.sources
[[ -f "$sources" ]] && exit 0
echo "add-debian-sources: adding Debian's source package entries" >&2
sed -n '/^Types: deb$/,/^$/p' /etc/apt/sources.list.d/debian.sources |
  sed 's/^Types: deb$/Types: deb-src/' >"$sources"
apt-get update -qq
