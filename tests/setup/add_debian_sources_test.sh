#!/usr/bin/env bash
# scripts/add-debian-sources.sh against apt configurations in a temporary
# root, one case each: the deb822 file of cloud images, the one-line
# sources.list of an installation from the ISO, both at once, entries that
# are there already, an empty file that an older version of the script
# left behind, and no entries at all.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/add-debian-sources.sh"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cases=0
declare -A failed=()
fail() {
  echo "FAIL: $case: $*" >&2
  failed[$case]=1
}

deb822='Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main'
oneline='# deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_]/ bookworm main
deb http://deb.debian.org/debian/ bookworm main non-free-firmware
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://security.debian.org/debian-security bookworm-security main
#deb-src http://deb.debian.org/debian/ bookworm main'

# Sets up the case's root: FILE=CONTENT pairs under etc/apt.
prepare() {
  case=$1
  cases=$((cases + 1))
  shift
  rm -rf "${root:?}"/*
  mkdir -p "$root/etc/apt/sources.list.d"
  local pair
  for pair in "$@"; do printf '%s\n' "${pair#*=}" >"$root/etc/apt/${pair%%=*}"; done
}
run() { LOGCOLLECTOR_APT_ROOT="$root" "$script" 2>"$root/stderr"; }
added() { cat "$root/etc/apt/sources.list.d/logcollector-deb-src.$1" 2>/dev/null; }

prepare "deb822" "sources.list.d/debian.sources=$deb822"
run || fail "exit status $?"
[[ "$(added sources)" == "${deb822//Types: deb/Types: deb-src}" ]] || fail "got: $(added sources)"
[[ -z "$(added list)" ]] || fail "a one-line file was written"
before=$(added sources)
run || fail "a second run failed"
[[ "$(added sources)" == "$before" ]] || fail "a second run changed the entries"

prepare "one-line" "sources.list=$oneline"
run || fail "exit status $?"
expected='deb-src http://deb.debian.org/debian/ bookworm main non-free-firmware
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://security.debian.org/debian-security bookworm-security main'
[[ "$(added list)" == "$expected" ]] || fail "got: $(added list)"
[[ -z "$(added sources)" ]] || fail "a deb822 file was written"

prepare "both" "sources.list=$oneline" "sources.list.d/debian.sources=$deb822"
run || fail "exit status $?"
[[ -n "$(added list)" && -n "$(added sources)" ]] || fail "not both formats were written"

prepare "source entries already there" "sources.list=$oneline
deb-src http://deb.debian.org/debian/ bookworm main"
run || fail "exit status $?"
[[ -z "$(ls "$root/etc/apt/sources.list.d")" ]] || fail "wrote $(ls "$root/etc/apt/sources.list.d")"

prepare "an empty file left behind" "sources.list.d/debian.sources=$deb822" \
  "sources.list.d/logcollector-deb-src.sources="
: >"$root/etc/apt/sources.list.d/logcollector-deb-src.sources"
run || fail "exit status $?"
grep -q '^Types: deb-src$' "$root/etc/apt/sources.list.d/logcollector-deb-src.sources" ||
  fail "the empty file was not filled"

prepare "no entries" "sources.list=# nothing here"
if run; then fail "succeeded"; fi
grep -q "no Debian package entries found" "$root/stderr" || fail "said: $(cat "$root/stderr")"
[[ -z "$(ls "$root/etc/apt/sources.list.d")" ]] || fail "left $(ls "$root/etc/apt/sources.list.d")"

echo "$((cases - ${#failed[@]})) passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
