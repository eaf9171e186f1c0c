#!/usr/bin/env python3
"""Speed and memory of the service, measured side by side in one run.

Workloads:
  bulk   4 clients x 16 MiB of ~200-byte lines; MB/s from the first byte
         sent to the last byte stored in the per-minute files.
  lines  one client, 100,000 lines one write each (TCP_NODELAY); lines/s and
         the service's CPU time.
  idle   1,000 connections that each send one line and stay open; resident
         memory and threads of the service before and after.
  db     save type 2 against FerretDB: documents per second with 4 clients
         sending short lines, next to the same per-chunk sequence (connect,
         authenticate, ping, insert, disconnect) in a tight loop of the driver
         alone on 4 threads.

Every run starts a fresh service in a temporary directory on a free loopback
port. Results are medians over the runs, with min and max.
"""
import argparse
import json
import os
import re
import resource
import socket
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            # A probe connection is logged and closed by the service; it sends nothing.
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("target did not listen on %d" % port)


def stored_bytes(directory):
    try:
        return sum(e.stat().st_size for e in os.scandir(directory))
    except FileNotFoundError:
        return 0


def proc_status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["Threads"])


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        parts = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(parts[11]) + int(parts[12])) / ticks


class Service:
    """The service, started fresh in a temporary directory."""

    def __init__(self, binary, stderr_to_file=False, save_type=1, credentials=None):
        self.dir = tempfile.mkdtemp(prefix="logcollector-bench-")
        self.port = free_port()
        os.makedirs(os.path.join(self.dir, "config"))
        with open(os.path.join(self.dir, "config", "app.env"), "w") as f:
            # The remote target shares the port and is unreachable at start.
            f.write("SAVE_TYPE=%d\nIP_ADDRESS=127.0.0.1\nPORT=%d\n" % (save_type, self.port))
        if credentials:
            auth = os.path.join(self.dir, "common", "database", "mongodb")
            os.makedirs(auth)
            with open(os.path.join(auth, "mongodb_auth.json"), "w") as f:
                json.dump(credentials, f)
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        err = open(self.stderr_path if stderr_to_file else os.devnull, "wb")
        self.process = subprocess.Popen([binary], cwd=self.dir, stderr=err, stdout=subprocess.DEVNULL)
        err.close()
        wait_listening(self.port)
        self.log_dir = os.path.join(self.dir, "log")

    def stop(self):
        self.process.kill()
        self.process.wait()
        subprocess.run(["rm", "-rf", self.dir])


def wait_stored(log_dir, total, timeout=120.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if stored_bytes(log_dir) >= total:
            return time.time_ns()
        time.sleep(0.001)
    raise RuntimeError("only %d of %d bytes stored" % (stored_bytes(log_dir), total))


def loadgen(args, **kwargs):
    return subprocess.run([os.path.join(HERE, "build", "loadgen")] + [str(a) for a in args],
                          check=True, capture_output=True, text=True, **kwargs).stdout


def parse_start(output):
    values = dict(line.split() for line in output.splitlines())
    return int(values["start"]), int(values["sent"])


def bulk(binary, stderr_to_file, clients=4, per_client=16 << 20):
    service = Service(binary, stderr_to_file)
    try:
        start, sent = parse_start(loadgen(["bulk", "127.0.0.1", service.port, clients, per_client]))
        end = wait_stored(service.log_dir, sent)
        return sent / ((end - start) / 1e9) / 1e6
    finally:
        service.stop()


def lines(binary, count=100000):
    service = Service(binary)
    try:
        cpu_before = cpu_seconds(service.process.pid)
        start, sent = parse_start(loadgen(["lines", "127.0.0.1", service.port, count]))
        end = wait_stored(service.log_dir, sent)
        return count / ((end - start) / 1e9), cpu_seconds(service.process.pid) - cpu_before
    finally:
        service.stop()


def idle(binary, count=1000):
    service = Service(binary)
    try:
        time.sleep(0.2)
        rss_before, threads_before = proc_status(service.process.pid)
        holder = subprocess.Popen([os.path.join(HERE, "build", "loadgen"), "idle", "127.0.0.1",
                                   str(service.port), str(count)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        holder.stdout.readline()
        wait_stored(service.log_dir, count * 56)
        time.sleep(0.5)
        rss_after, threads_after = proc_status(service.process.pid)
        holder.stdin.close()
        holder.wait()
        return rss_before, rss_after, threads_before, threads_after
    finally:
        service.stop()


class FerretDB:
    """A FerretDB server for the database workload, in a temporary directory."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="logcollector-bench-ferretdb-")
        os.makedirs(os.path.join(self.dir, "data"))
        self.port = free_port()
        self.user, self.password = "bench", os.urandom(12).hex()
        gopath = subprocess.run(["go", "env", "GOPATH"], capture_output=True, text=True).stdout.strip()
        self.process = subprocess.Popen([
            os.path.join(gopath, "bin", "ferretdb"), "--handler=sqlite",
            "--sqlite-url=file:%s/data/" % self.dir, "--state-dir=" + self.dir,
            "--listen-addr=127.0.0.1:%d" % self.port, "--debug-addr=-", "--telemetry=disable",
            "--test-enable-new-auth", "--setup-database=admin", "--setup-username=" + self.user,
            "--setup-password=" + self.password, "--log-level=error"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("FerretDB did not start")

    def stop(self):
        self.process.kill()
        self.process.wait()
        subprocess.run(["rm", "-rf", self.dir])


STAMP = re.compile(rb"^\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d\.\d{9})\S* \x1b\[[0-9;]*m *(\w+)\x1b\[0m (.*)$")


def console_seconds(match):
    return int(match.group(1)) * 3600 + int(match.group(2)) * 60 + float(match.group(3))


def database(binary, ferretdb, clients=4, lines_each=400):
    credentials = {"username": ferretdb.user, "password": ferretdb.password,
                   "hostname": "127.0.0.1", "port": ":%d" % ferretdb.port}
    service = Service(binary, True, 2, credentials)
    try:
        senders = [subprocess.Popen([os.path.join(HERE, "build", "loadgen"), "lines", "127.0.0.1",
                                     str(service.port), str(lines_each)], stdout=subprocess.DEVNULL)
                   for _ in range(clients)]
        for sender in senders:
            sender.wait()
        # Done when every connection's end has been logged.
        deadline = time.time() + 300
        while time.time() < deadline:
            with open(service.stderr_path, "rb") as f:
                log = f.read()
            if log.count(b"connection is closed from client") >= clients + 1:
                break
            time.sleep(0.2)
        first = last = None
        documents = 0
        for line in log.split(b"\n"):
            match = STAMP.match(line)
            if not match:
                continue
            if first is None and match.group(5).startswith(b"received length"):
                first = console_seconds(match)
            if match.group(5).startswith("{000 성공".encode()):
                documents += 1
                last = console_seconds(match)
        service_rate = documents / (last - first)
    finally:
        service.stop()
    per_thread = max(1, documents // clients)
    out = subprocess.run([os.path.join(REPO, "build-release", "bench", "dbloop"),
                          "127.0.0.1:%d" % ferretdb.port, ferretdb.user, ferretdb.password,
                          str(clients), str(per_thread)], check=True, capture_output=True, text=True).stdout
    values = out.split()
    loop_rate = int(values[1]) / float(values[3])
    return service_rate, loop_rate


def summary(values, unit, digits=1):
    return "%s %s (min %s, max %s)" % (round(statistics.median(values), digits), unit,
                                        round(min(values), digits), round(max(values), digits))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(REPO, "build-release", "logcollector"))
    parser.add_argument("--runs", type=int, default=5)
    options = parser.parse_args()
    limit = max(4096, resource.getrlimit(resource.RLIMIT_NOFILE)[0])
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, max(limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))

    quiet, to_file, line_rates, line_cpu, idle_cost, db = [], [], [], [], [], []
    ferretdb = FerretDB()
    for _ in range(options.runs):
        # Interleaved, so that drift of the machine affects every row alike.
        quiet.append(bulk(options.binary, False))
        to_file.append(bulk(options.binary, True))
        rate, cpu = lines(options.binary)
        line_rates.append(rate)
        line_cpu.append(cpu)
        idle_cost.append(idle(options.binary))
        db.append(database(options.binary, ferretdb))
    ferretdb.stop()

    print("| workload | result |")
    print("|---|---|")
    print("| bulk, 4 x 16 MiB, stderr to /dev/null | %s |" % summary(quiet, "MB/s"))
    print("| bulk, 4 x 16 MiB, stderr to a file | %s |" % summary(to_file, "MB/s"))
    print("| lines, 100,000 single writes | %s, service CPU %s |" % (
        summary(line_rates, "lines/s", 0), summary(line_cpu, "s", 2)))
    per_connection = [(after - before) / 1000.0 for before, after, _, _ in idle_cost]
    before, after, threads_before, threads_after = idle_cost[len(idle_cost) // 2]
    print("| idle, 1,000 connections | RSS %d KiB -> %d KiB, threads %d -> %d; %s per connection |" % (
        before, after, threads_before, threads_after, summary(per_connection, "KiB")))
    print("| db, 4 clients, documents/s | service %s; driver loop %s; service/loop %s |" % (
        summary([s for s, _ in db], "docs/s", 0), summary([l for _, l in db], "docs/s", 0),
        summary([s / l for s, l in db], "", 2)))


if __name__ == "__main__":
    main()
