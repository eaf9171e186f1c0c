"""W4: the database sink, one line per chunk, against FerretDB with SCRAM.

Each client sends one line and waits until the service has read it (its
"received length" line appears on standard error) before it sends the next,
so that one chunk is one line and one document. Documents are counted in
the collection afterwards.

Compared side by side in one run:
  service             the service (driver with the shared SCRAM key cache)
  service, no cache   the same service linked with the driver as Debian ships it
  driver loop         dbloop: the per-chunk sequence with the driver alone,
                      with and without the cache
  rsyslog ommongodb   rsyslog's MongoDB output, one client kept for the whole
                      run (a different design; for context)

Also: the time from a chunk's arrival to its result line (one client, so
that each result line belongs to the chunk read just before it), the
server's CPU per chunk, and where one chunk's time goes, seen from a relay
between the service and the server.
"""
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

STAMP = re.compile(rb"^\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d\.\d{9})\S* \x1b\[[0-9;]*m *(\w+)\x1b\[0m (.*)$")
RECEIVED = re.compile(rb"received length: \d+ from (\S+)")
STORED = "{000 성공".encode()
FAILED = re.compile(rb"^\{1\d\d ")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=30.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("nothing listens on %d" % port)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


def seconds_of(match):
    return int(match.group(1)) * 3600 + int(match.group(2)) * 60 + float(match.group(3))


def local_seconds_of_day():
    """Now as the console stamps it: seconds since local midnight."""
    now = time.time()
    return (now + time.localtime(now).tm_gmtoff) % 86400


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class FerretDB:
    """A FerretDB server in a temporary directory."""

    def __init__(self, port=None, user="bench", password=None):
        self.dir = tempfile.mkdtemp(prefix="logcollector-bench-ferretdb-")
        os.makedirs(os.path.join(self.dir, "data"))
        self.port = port or free_port()
        self.user, self.password = user, password or os.urandom(12).hex()
        gopath = subprocess.run(["go", "env", "GOPATH"], capture_output=True, text=True).stdout.strip()
        self.process = subprocess.Popen([
            os.path.join(gopath, "bin", "ferretdb"), "--handler=sqlite",
            "--sqlite-url=file:%s/data/" % self.dir, "--state-dir=" + self.dir,
            "--listen-addr=127.0.0.1:%d" % self.port, "--debug-addr=-", "--telemetry=disable",
            "--test-enable-new-auth", "--setup-database=admin", "--setup-username=" + self.user,
            "--setup-password=" + self.password, "--log-level=error"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port)

    def dbloop(self, binary, *args):
        return subprocess.run([binary, args[0], "127.0.0.1:%d" % self.port, self.user, self.password]
                              + [str(a) for a in args[1:]], check=True, capture_output=True,
                              text=True, timeout=600).stdout

    def count(self, binary, collection):
        return int(self.dbloop(binary, "count", "logdb", collection))

    def estimate(self, binary, collection):
        """The count from the collection's metadata: cheap enough to poll."""
        return int(self.dbloop(binary, "estimate", "logdb", collection))

    def drop(self, binary, collection):
        self.dbloop(binary, "drop", "logdb", collection)

    def cpu(self):
        return cpu_seconds(self.process.pid)

    def stop(self):
        self.process.kill()
        self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Service:
    """The service with save type 2; its console read as it is written."""

    def __init__(self, binary, db_host, db_port, user, password, settings=""):
        self.dir = tempfile.mkdtemp(prefix="logcollector-bench-")
        self.port = free_port()
        os.makedirs(os.path.join(self.dir, "config"))
        os.makedirs(os.path.join(self.dir, "spool"))  # for SPOOL_DIR=spool
        with open(os.path.join(self.dir, "config", "app.env"), "w") as f:
            f.write("SAVE_TYPE=2\nIP_ADDRESS=127.0.0.1\nPORT=%d\n%s" % (self.port, settings))
        auth = os.path.join(self.dir, "common", "database", "mongodb")
        os.makedirs(auth)
        with open(os.path.join(auth, "mongodb_auth.json"), "w") as f:
            json.dump({"username": user, "password": password, "hostname": db_host,
                       "port": ":%d" % db_port}, f)
        env = {k: v for k, v in os.environ.items()
               if k not in ("MODE", "LOCAL_SCRIPT_PATH", "LOCAL_COMMON_SCRIPT_PATH", "SAVE_TYPE",
                            "IP_ADDRESS", "PORT")}
        self.process = subprocess.Popen([binary], cwd=self.dir, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, env=env)
        self.changed = threading.Condition()
        self.reads = {}      # peer address -> chunks read
        self.waiting = {}    # peer address -> the condition its client waits on
        self.events = []     # (seconds, "read" | "stored" | "failed")
        # A spool's replay: its first line (held back at start) and its end.
        self.first_replay = self.last_replay = None
        self.replayed_empty = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        wait_listening(self.port)

    def _read(self):
        for line in self.process.stderr:
            match = STAMP.match(line.rstrip(b"\n"))
            if not match:
                continue
            message = match.group(5)
            received = RECEIVED.match(message)
            if message.startswith(b"spool holds chunks back") and self.first_replay is None:
                self.first_replay = seconds_of(match)
            elif message.startswith(b"spool is empty again"):
                with self.changed:
                    self.last_replay = seconds_of(match)
                    self.replayed_empty = True
                    self.changed.notify_all()
            kind = None
            if received:
                kind = "read"
            elif message.startswith(STORED):
                kind = "stored"
            elif FAILED.match(message):
                kind = "failed"
            if kind is None:
                continue
            with self.changed:
                self.events.append((seconds_of(match), kind))
                if received:
                    peer = received.group(1).decode()
                    self.reads[peer] = self.reads.get(peer, 0) + 1
                    client = self.waiting.get(peer)
                else:
                    client = self.changed
            # Only the client whose chunk was read is woken.
            if client is not None:
                with client:
                    client.notify()

    def wait(self, predicate, timeout=30.0, condition=None):
        condition = condition or self.changed
        with condition:
            if not condition.wait_for(predicate, timeout):
                raise RuntimeError("the service did not get there in %.0f s" % timeout)

    def wait_for_reads(self, peer, count):
        with self.changed:
            condition = self.waiting.setdefault(peer, threading.Condition(threading.Lock()))
        self.wait(lambda: self.reads.get(peer, 0) >= count, condition=condition)

    def count(self, kind):
        return sum(1 for _, k in self.events if k == kind)

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.reader.join()
        shutil.rmtree(self.dir, ignore_errors=True)


def paced_clients(service, clients, lines_each):
    """Each client sends a line, waits until the service read it, sends the next."""
    errors = []

    def client(number):
        try:
            with socket.create_connection(("127.0.0.1", service.port)) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                peer = "%s:%d" % s.getsockname()[:2]
                for line in range(lines_each):
                    s.sendall(b"<14>1 2024-05-01T12:00:00.000Z host app 4242 ID47 - client %d line %d\n"
                              % (number, line))
                    service.wait_for_reads(peer, line + 1)
        except Exception as failure:  # reported by the caller
            errors.append(failure)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    total = clients * lines_each
    service.wait(lambda: service.count("stored") + service.count("failed") >= total, 60)


def service_pass(binary, ferretdb, dbloop, clients, lines_each, settings=""):
    """Documents per second and the server's CPU per document."""
    ferretdb.drop(dbloop, "log")
    service = Service(binary, "127.0.0.1", ferretdb.port, ferretdb.user, ferretdb.password,
                      settings)
    try:
        cpu_before = ferretdb.cpu()
        paced_clients(service, clients, lines_each)
        server_cpu = ferretdb.cpu() - cpu_before
        reads = [t for t, k in service.events if k == "read"]
        stored = [t for t, k in service.events if k == "stored"]
    finally:
        service.stop()
    documents = ferretdb.count(dbloop, "log")
    if documents != clients * lines_each:
        raise RuntimeError("%d of %d documents stored" % (documents, clients * lines_each))
    return documents / (max(stored) - min(reads)), server_cpu / documents


def one_client_events(binary, ferretdb, lines, db_port=None):
    """The service's console events while one paced client sends lines."""
    service = Service(binary, "127.0.0.1", db_port or ferretdb.port, ferretdb.user, ferretdb.password)
    try:
        paced_clients(service, 1, lines)
        return list(service.events)
    finally:
        service.stop()


def latency_pass(binary, ferretdb, dbloop, lines=200):
    """Arrival (the read's log line) to result line, one client: milliseconds."""
    events = one_client_events(binary, ferretdb, lines)
    latencies = []
    for (t0, k0), (t1, k1) in zip(events, events[1:]):
        if k0 == "read" and k1 == "stored":
            latencies.append((t1 - t0) * 1000)
    return latencies


def driver_loop(ferretdb, dbloop, threads, per_thread):
    out = ferretdb.dbloop(dbloop, "loop", threads, per_thread).split()
    return int(out[1]) / float(out[3])


def rsyslog_pass(ferretdb, dbloop, loadgen, clients, lines_each):
    """rsyslog with imtcp and ommongodb; documents per second."""
    ferretdb.drop(dbloop, "rsyslog")
    work = tempfile.mkdtemp(prefix="logcollector-bench-rsyslog-")
    port = free_port()
    conf = os.path.join(work, "rsyslog.conf")
    with open(conf, "w") as f:
        f.write('global(workDirectory="%s" net.enableDNS="off")\n' % work)
        f.write('module(load="imtcp")\nmodule(load="ommongodb")\n')
        f.write('input(type="imtcp" address="127.0.0.1" port="%d")\n' % port)
        f.write('if $inputname == "imtcp" then action(type="ommongodb" '
                'uristr="mongodb://%s:%s@127.0.0.1:%d/?authSource=admin" db="logdb" collection="rsyslog")\n'
                % (ferretdb.user, ferretdb.password, ferretdb.port))
    process = subprocess.Popen(["/usr/sbin/rsyslogd", "-n", "-iNONE", "-f", conf],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
        start = time.time()
        senders = [subprocess.Popen([loadgen, "lines", "127.0.0.1", str(port), str(lines_each)],
                                    stdout=subprocess.DEVNULL) for _ in range(clients)]
        for sender in senders:
            sender.wait()
        total = clients * lines_each
        deadline = time.time() + 120
        while ferretdb.count(dbloop, "rsyslog") < total:
            if time.time() > deadline:
                raise RuntimeError("rsyslog stored too little")
            time.sleep(0.05)
        return total / (time.time() - start)
    finally:
        process.kill()
        process.wait()
        shutil.rmtree(work, ignore_errors=True)


# --- where one chunk's time goes -------------------------------------------

def command_name(message):
    """The command of a MongoDB wire message: OP_MSG or the legacy OP_QUERY."""
    opcode = struct.unpack_from("<i", message, 12)[0]
    if opcode == 2013:  # OP_MSG: flags, then a kind-0 section holding the command
        document = 21
    elif opcode == 2004:  # OP_QUERY: flags, collection name, skip, return
        document = message.index(b"\0", 20) + 1 + 8
    else:
        return "opcode %d" % opcode
    key_end = message.index(b"\0", document + 5)
    return message[document + 5:key_end].decode(errors="replace")


class TimingRelay:
    """Forwards connections to the server and notes when each message passes."""

    def __init__(self, server_port):
        self.server_port = server_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = []  # per connection: [(seconds, direction, name)]
        self.lock = threading.Lock()
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while self.running:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            log = [(local_seconds_of_day(), "open", "")]
            with self.lock:
                self.connections.append(log)
            threading.Thread(target=self._relay, args=(client, log), daemon=True).start()

    def _relay(self, client, log):
        server = socket.create_connection(("127.0.0.1", self.server_port))
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pending = {client: b"", server: b""}
        peer = {client: server, server: client}
        try:
            while True:
                ready, _, _ = select.select([client, server], [], [], 10)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        log.append((local_seconds_of_day(), "close", ""))
                        return
                    peer[s].sendall(data)
                    pending[s] += data
                    while len(pending[s]) >= 16:
                        length = struct.unpack_from("<i", pending[s])[0]
                        if len(pending[s]) < length:
                            break
                        message, pending[s] = pending[s][:length], pending[s][length:]
                        direction = "request" if s is client else "reply"
                        log.append((local_seconds_of_day(), direction, command_name(message)))
        finally:
            client.close()
            server.close()

    def stop(self):
        self.running = False
        self.listener.close()


def breakdown(binary, ferretdb, lines=100):
    """Median milliseconds of each step of one chunk, seen from the service's
    console and from a relay in front of the server; one client, so chunks
    and connections follow one another. The relay's own forwarding adds a
    little to every round trip."""
    relay = TimingRelay(ferretdb.port)
    try:
        events = one_client_events(binary, ferretdb, lines, relay.port)
    finally:
        relay.stop()
    reads = [t for t, k in events if k == "read"]
    results = [t for t, k in events if k in ("stored", "failed")]
    with relay.lock:
        connections = [list(c) for c in relay.connections]
    if not (len(reads) == len(results) == len(connections)):
        raise RuntimeError("%d reads, %d results, %d connections" % (len(reads), len(results), len(connections)))
    steps, order = {}, []

    def note(step, milliseconds):
        steps.setdefault(step, []).append(milliseconds)
        if step not in order:
            order.append(step)

    for read, result, log in zip(reads, results, connections):
        note("service: from the read to the connection (credentials file, new client)",
             (log[0][0] - read) * 1000)
        previous, request = log[0][0], None
        for when, direction, name in log[1:]:
            if direction == "request":
                request = name
                note("client: before %s" % name, (when - previous) * 1000)
            elif direction == "reply":
                note("server and round trip: %s" % request, (when - previous) * 1000)
            else:
                note("client: before closing", (when - previous) * 1000)
            previous = when
        note("whole chunk: from the read to its result line", (result - read) * 1000)
    return [(step, sorted(steps[step])[len(steps[step]) // 2], len(steps[step]) / len(connections))
            for step in order]
