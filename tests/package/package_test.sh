#!/usr/bin/env bash
# Builds the Debian package and checks it as an operator would meet it:
# contents, lintian, the unit, then install, run the installed service the
# way its unit runs it, store a chunk, stop it, and purge the package.
# Needs root; leaves the machine as it found it (the package purged).
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$repo"

fail() {
  echo "package test: $*" >&2
  exit 1
}

# systemd-analyze, setpriv and prlimit; systemd need not be running.
scripts/install-packages.sh "package test" systemd util-linux
scripts/package.sh >/dev/null
deb=$(ls dist/logcollector_*.deb | tail -n 1)
echo "package test: built $deb"

# Contents.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/sbin/logcollector ./etc/logcollector/app.env \
  ./lib/systemd/system/logcollector.service ./usr/lib/tmpfiles.d/logcollector.conf \
  ./usr/share/doc/logcollector/examples/app.env ./usr/share/doc/logcollector/examples/logcollector-alerts.yml \
  ./usr/share/doc/logcollector/copyright; do
  grep -qx "$path" <<<"$contents" || fail "$path is missing from the package"
done
dpkg-deb -f "$deb" Depends | grep -q "libssl3" || fail "library dependencies are not declared"
for key in SAVE_TYPE PORT IP_ADDRESS MODE LOCAL_SCRIPT_PATH LOCAL_COMMON_SCRIPT_PATH \
  TLS_CERT_FILE TLS_KEY_FILE TLS_CLIENT_CA_FILE ALLOWED_SENDERS REMOTE_TLS_CA_FILE METRICS_ADDRESS \
  PROXY_PROTOCOL_FROM SPOOL_DIR SPOOL_MAX_BYTES MAX_CONNECTIONS MAX_CONNECTIONS_PER_SENDER \
  SENDER_RATE_LIMIT; do
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/logcollector/app.env | grep -q "^$key=" ||
    fail "the settings file does not name $key"
done

# Lintian: no errors (warnings are shown).
findings=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1) ||
  { echo "$findings"; fail "lintian found errors"; }
grep -v "^running with root" <<<"$findings" || true

pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill -9 "$pid" 2>/dev/null || true; fi
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq logcollector >/dev/null 2>&1 || true
}
trap cleanup EXIT

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$deb" >/dev/null
[[ -x /usr/sbin/logcollector ]] || fail "the executable is not installed"
id logcollector >/dev/null || fail "the service user was not created"
[[ "$(readlink /var/lib/logcollector/config)" == /etc/logcollector ]] ||
  fail "the working directory does not lead to the settings"

unit=/lib/systemd/system/logcollector.service
systemd-analyze verify "$unit" || fail "systemd-analyze verify rejects the unit"
systemd-analyze security --offline=true --no-pager "$unit" | tail -n 1

# Run the installed service as its unit would, without systemd as PID 1:
# its user, working directory, umask and limits; a free port through the
# environment, which overrides the settings file because it names PORT.
# The unit's 65,536 open files, or as many as this machine allows.
nofile=$(ulimit -Hn)
if [[ "$nofile" == unlimited || "$nofile" -gt 65536 ]]; then nofile=65536; fi
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=$(free_port)
metrics_port=$(free_port)
log=$(mktemp)
(
  cd /var/lib/logcollector
  umask 0027
  exec env PORT="$port" METRICS_ADDRESS="127.0.0.1:$metrics_port" prlimit --nofile="$nofile" --nproc=32768 \
    setpriv --reuid=logcollector --regid=logcollector --init-groups /usr/sbin/logcollector
) 2>"$log" &
pid=$!
for _ in $(seq 100); do
  grep -q "Debugger Start - port $port" "$log" && break
  sleep 0.1
done
grep -q "Debugger Start - port $port, type 1" "$log" || { cat "$log"; fail "the service did not start"; }
# The start line comes before the listener is bound: the chunk goes out
# once a connection is accepted (a refused one sends nothing).
sent=""
for _ in $(seq 100); do
  if (printf 'installed and stored\n' >"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    sent=yes
    break
  fi
  sleep 0.1
done
[[ -n $sent ]] || { cat "$log"; fail "the service does not listen on port $port"; }
stored=""
for _ in $(seq 100); do
  stored=$(cat /var/lib/logcollector/log/*.log 2>/dev/null || true)
  [[ "$stored" == "installed and stored" ]] && break
  sleep 0.1
done
[[ "$stored" == "installed and stored" ]] || { cat "$log"; fail "the chunk was not stored"; }
[[ "$(stat -c %U /var/lib/logcollector/log)" == logcollector ]] || fail "log/ is not the service user's"
# The settings file names METRICS_ADDRESS, so the environment turned the
# endpoint on.
exec 3<>"/dev/tcp/127.0.0.1/$metrics_port" || fail "the metrics endpoint does not listen"
printf 'GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n' >&3
IFS= read -r status_line <&3 || true
exec 3<&-
[[ "$status_line" == "HTTP/1.1 200 OK"* ]] || fail "/healthz answered: $status_line"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[[ $status -eq 0 ]] || fail "the service exited with status $status on SIGTERM"

DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq logcollector >/dev/null
[[ ! -e /usr/sbin/logcollector && ! -e /var/lib/logcollector && ! -e /etc/logcollector ]] ||
  fail "purging left files behind"
trap - EXIT
rm -f "$log"
echo "package test: installed, stored a chunk as the service user, stopped, purged"
