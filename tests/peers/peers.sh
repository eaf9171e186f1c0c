# Real peers for the test suite, started per test session on loopback.
# Source this file, then call start_ferretdb; stop_peers ends them all.

peer_pids=()
peer_dirs=()

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  local port=$1 tries=300
  while ((tries-- > 0)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# FerretDB with its SQLite backend in a temporary directory, real SCRAM
# authentication and a setup user in "admin"; no debug listener, no telemetry.
start_ferretdb() {
  local dir port password
  dir=$(mktemp -d /tmp/logcollector-ferretdb.XXXXXX)
  mkdir -p "$dir/data"
  port=$(free_port)
  password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  "$(go env GOPATH)/bin/ferretdb" \
    --handler=sqlite --sqlite-url="file:$dir/data/" --state-dir="$dir" \
    --listen-addr="127.0.0.1:$port" --debug-addr=- --telemetry=disable \
    --test-enable-new-auth --setup-database=admin --setup-username=logtest \
    --setup-password="$password" --log-level=warn >"$dir/ferretdb.log" 2>&1 &
  peer_pids+=($!)
  peer_dirs+=("$dir")
  if ! wait_for_port "$port"; then
    echo "FerretDB did not start:" >&2
    cat "$dir/ferretdb.log" >&2
    return 1
  fi
  export LOGCOLLECTOR_TEST_FERRETDB="$(go env GOPATH)/bin/ferretdb"
  export LOGCOLLECTOR_TEST_MONGO_PORT=$port
  export LOGCOLLECTOR_TEST_MONGO_USER=logtest
  export LOGCOLLECTOR_TEST_MONGO_PASSWORD=$password
  echo "peers: FerretDB on 127.0.0.1:$port"
}

stop_peers() {
  local pid
  for pid in "${peer_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${peer_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "${peer_dirs[@]}"
  peer_pids=()
  peer_dirs=()
}
