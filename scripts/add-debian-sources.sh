#!/usr/bin/env bash
# Adds Debian's source package entries, which some machines lack (they list
# binary packages only), so that apt-get source works: a deb-src entry for
# every deb entry, in the format it was found in: the deb822 files
# (sources.list.d/*.sources, as on cloud images) and the one-line files
# (sources.list and sources.list.d/*.list, as after an installation from the
# ISO). Safe to run again: with source entries already there it does nothing.
#
# LOGCOLLECTOR_APT_ROOT names another root to find /etc/apt under (for the
# script's own test); then the package lists are not updated.
set -euo pipefail
root=${LOGCOLLECTOR_APT_ROOT:-}
etc="$root/etc/apt"
added="$etc/sources.list.d/logcollector-deb-src"
log() { echo "add-debian-sources: $*" >&2; }

shopt -s nullglob
deb822_files=("$etc"/sources.list.d/*.sources)
oneline_files=("$etc"/sources.list "$etc"/sources.list.d/*.list)
existing=()
for file in "${deb822_files[@]}" "${oneline_files[@]}"; do
  [[ -f "$file" ]] && existing+=("$file")
done

# Source entries in any file, ours of an earlier run included, are enough.
if ((${#existing[@]})) && grep -qE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' "${existing[@]}"; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for file in "${deb822_files[@]}"; do
  [[ -f "$file" ]] || continue
  # Each stanza whose types are exactly "deb", as a "deb-src" stanza.
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /(^|\n)Types:[ \t]*deb[ \t]*(\n|$)/ { sub(/Types:[ \t]*deb[ \t]*/, "Types: deb-src"); print }' \
    "$file" >>"$work/sources"
done
for file in "${oneline_files[@]}"; do
  [[ -f "$file" ]] || continue
  sed -n 's/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' "$file" >>"$work/list"
done

wrote=0
for format in sources list; do
  if [[ -s "$work/$format" ]]; then
    mv "$work/$format" "$added.$format"
    chmod 644 "$added.$format"
    wrote=1
  fi
done
if ((wrote == 0)); then
  log "no Debian package entries found in $etc/sources.list or $etc/sources.list.d/: add one, then run again"
  exit 1
fi
log "added Debian's source package entries"
[[ -n "$root" ]] || apt-get update -qq
