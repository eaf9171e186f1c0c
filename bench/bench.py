#!/usr/bin/env python3
"""Speed and memory of the service next to what an operator would otherwise
run, measured side by side on one machine in one run.

Targets, each started fresh in a temporary directory on a free loopback port:
  service          this service, standard error to /dev/null
  service+stderr   this service, standard error to a file
  rsyslog          rsyslogd: imtcp, omfile with a per-minute file, raw message
  syslog-ng        syslog-ng: network source without parsing, per-minute file
  minimal          bench/minrecv.c: appends each read to the minute's file,
                   opening and closing it every time; the physical limit
  minimal-tls      the same over TLS: each SSL_read is one read

Workloads:
  W1 bulk   4 clients x 256 MiB of ~200-byte RFC 5424 lines in large writes;
            MiB/s from the first byte sent to the last byte stored, and the
            target's CPU seconds and page faults per GiB stored
  W2 lines  one client, 100,000 lines one write each with TCP_NODELAY;
            lines/s and the target's CPU time
  W3 idle   1,000 and 15,000 connections that each send one line and stay
            open; resident memory per connection and threads, measured once
            the connections have been idle for two seconds (past the
            service's idle period, after which their buffers' pages go back)
  W4 db     the service with save type 2 against FerretDB: 4 clients, one
            line per chunk; next to the same service with the driver as
            Debian ships it, the driver alone doing the same per-chunk
            sequence (with and without the key cache) and rsyslog's MongoDB
            output; latency and where one chunk's time goes (see w4.py)

Runs are interleaved (A B C ... A B C ...); results are medians with min and
max, and ratios to rsyslog and to the minimal receiver.
"""
import argparse
import datetime
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.request

import w4
from w4 import cpu_seconds, free_port, wait_listening

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
BUILD = os.path.join(HERE, "build")
IDLE_LINE_BYTES = 56  # the line that loadgen's idle mode sends
W3_MANY = 15000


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


class Target:
    """One receiver under test, started fresh."""

    def __init__(self, kind, options, save_type=1, credentials=None):
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix="logcollector-bench-")
        self.port = free_port()
        self.log_dir = os.path.join(self.dir, "log")
        os.makedirs(self.log_dir)
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        stderr = os.devnull
        self.tls = kind.endswith("-tls")
        if kind.startswith("service"):
            command = self._service(options, save_type, credentials)
            if kind == "service+stderr" or save_type == 2:
                stderr = self.stderr_path
        elif kind.startswith("rsyslog"):
            command = self._rsyslog(options)
        elif kind.startswith("syslog-ng"):
            command = self._syslog_ng(options)
        elif kind == "minimal":
            command = [os.path.join(BUILD, "minrecv"), str(self.port), self.log_dir]
        elif kind == "minimal-tls":
            command = [os.path.join(BUILD, "minrecv"), str(self.port), self.log_dir] + list(options.tls_files)
        else:
            raise ValueError(kind)
        with open(stderr, "wb") as err:
            self.process = subprocess.Popen(command, cwd=self.dir, stdout=subprocess.DEVNULL, stderr=err,
                                            env=self._env(options))
        wait_listening(self.port)
        self.balancer = None
        if kind == "service+haproxy":
            self._haproxy()

    def _env(self, options):
        env = dict(os.environ)
        for key in ("MODE", "LOCAL_SCRIPT_PATH", "LOCAL_COMMON_SCRIPT_PATH", "SAVE_TYPE", "IP_ADDRESS", "PORT"):
            env.pop(key, None)
        if self.kind.startswith("syslog-ng"):
            env["LD_LIBRARY_PATH"] = os.path.join(options.syslog_ng, "usr", "lib", "syslog-ng")
        return env

    def _service(self, options, save_type, credentials):
        os.makedirs(os.path.join(self.dir, "config"))
        with open(os.path.join(self.dir, "config", "app.env"), "w") as f:
            # The remote target shares the port and is unreachable at start.
            f.write("SAVE_TYPE=%d\nIP_ADDRESS=127.0.0.1\nPORT=%d\n" % (save_type, self.port))
            if self.tls:
                f.write("TLS_CERT_FILE=%s\nTLS_KEY_FILE=%s\n" % options.tls_files)
            if self.kind == "service+haproxy":
                f.write("PROXY_PROTOCOL_FROM=127.0.0.1\n")
            if self.kind == "service+metrics":
                self.metrics_port = free_port()
                f.write("METRICS_ADDRESS=127.0.0.1:%d\n" % self.metrics_port)
        if credentials:
            auth = os.path.join(self.dir, "common", "database", "mongodb")
            os.makedirs(auth)
            with open(os.path.join(auth, "mongodb_auth.json"), "w") as f:
                json.dump(credentials, f)
        return [options.binary]

    def _rsyslog(self, options):
        conf = os.path.join(self.dir, "rsyslog.conf")
        with open(conf, "w") as f:
            if self.tls:
                cert, key = options.tls_files
                f.write('global(workDirectory="%s" net.enableDNS="off" DefaultNetstreamDriver="gtls" '
                        'DefaultNetstreamDriverCAFile="%s" DefaultNetstreamDriverCertFile="%s" '
                        'DefaultNetstreamDriverKeyFile="%s")\n' % (self.dir, cert, cert, key))
                f.write('module(load="imtcp" maxSessions="20000" StreamDriver.Name="gtls" '
                        'StreamDriver.Mode="1" StreamDriver.AuthMode="anon")\n')
            else:
                f.write('global(workDirectory="%s" net.enableDNS="off")\n' % self.dir)
                f.write('module(load="imtcp" maxSessions="20000")\n')
            f.write('input(type="imtcp" address="127.0.0.1" port="%d")\n' % self.port)
            f.write('template(name="minute" type="string" '
                    'string="%s/%%$year%%%%$month%%%%$day%%-%%$hour%%%%$minute%%.log")\n' % self.log_dir)
            f.write('template(name="raw" type="string" string="%rawmsg%\\n")\n')
            # Only what arrives over TCP; rsyslog's own start message stays out.
            f.write('if $inputname == "imtcp" then action(type="omfile" dynaFile="minute" template="raw")\n')
        return ["/usr/sbin/rsyslogd", "-n", "-iNONE", "-f", conf]

    def _syslog_ng(self, options):
        conf = os.path.join(self.dir, "syslog-ng.conf")
        with open(conf, "w") as f:
            f.write("@version: 3.38\n")
            f.write("options { use-dns(no); use-fqdn(no); stats-freq(0); log-fifo-size(200000); };\n")
            tls = ""
            if self.tls:
                tls = ' tls(key-file("%s") cert-file("%s") peer-verify(optional-untrusted))' % (
                    options.tls_files[1], options.tls_files[0])
            f.write('source s_net { network(transport("%s") ip("127.0.0.1") port(%d) flags(no-parse) '
                    "max-connections(20000) log-iw-size(400000)%s); };\n" % (
                        "tls" if self.tls else "tcp", self.port, tls))
            f.write('destination d_file { file("%s/${R_YEAR}${R_MONTH}${R_DAY}-${R_HOUR}${R_MIN}.log" '
                    'template("${MESSAGE}\\n")); };\n' % self.log_dir)
            f.write("log { source(s_net); destination(d_file); };\n")
        root = options.syslog_ng
        return [os.path.join(root, "usr", "sbin", "syslog-ng"), "-F", "--no-caps", "-f", conf,
                "--module-path=" + os.path.join(root, "usr", "lib", "syslog-ng", "3.38"),
                "-R", os.path.join(self.dir, "persist"), "-p", os.path.join(self.dir, "pid"),
                "-c", os.path.join(self.dir, "ctl")]

    def _haproxy(self):
        """HAProxy in front, sending the PROXY header; the clients connect to it."""
        front = free_port()
        conf = os.path.join(self.dir, "haproxy.cfg")
        with open(conf, "w") as f:
            f.write("global\n    maxconn 1000\ndefaults\n    mode tcp\n    timeout connect 2s\n"
                    "    timeout client 60s\n    timeout server 60s\nfrontend intake\n"
                    "    bind 127.0.0.1:%d\n    default_backend collectors\nbackend collectors\n"
                    "    server c1 127.0.0.1:%d send-proxy-v2\n" % (front, self.port))
        self.balancer = subprocess.Popen(["/usr/sbin/haproxy", "-db", "-f", conf], cwd=self.dir,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = front
        wait_listening(self.port)

    def stop(self):
        if self.balancer:
            self.balancer.kill()
            self.balancer.wait()
        self.process.kill()
        self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_stored(log_dir, total, timeout=300.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if stored_bytes(log_dir) >= total:
            return time.time_ns()
        time.sleep(0.001)
    raise RuntimeError("only %d of %d bytes stored" % (stored_bytes(log_dir), total))


def loadgen(args):
    return subprocess.run([os.path.join(BUILD, "loadgen")] + [str(a) for a in args],
                          check=True, capture_output=True, text=True).stdout


def parse_sent(output):
    values = dict(line.split() for line in output.splitlines())
    return int(values["start"]), int(values["sent"])


def page_faults(pid):
    with open("/proc/%d/stat" % pid) as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return int(parts[7]) + int(parts[9])  # minor and major, all threads


def w1_bulk(target, clients=4, per_client=256 << 20, write_bytes=64 << 10):
    """MiB/s, and CPU seconds and page faults per GiB."""
    cpu_before = cpu_seconds(target.process.pid)
    faults_before = page_faults(target.process.pid)
    mode = "bulk-tls" if target.tls else "bulk"
    start, sent = parse_sent(loadgen([mode, "127.0.0.1", target.port, clients, per_client, write_bytes]))
    end = wait_stored(target.log_dir, sent)
    gib = sent / (1 << 30)
    return (sent / ((end - start) / 1e9) / (1 << 20),
            (cpu_seconds(target.process.pid) - cpu_before) / gib,
            (page_faults(target.process.pid) - faults_before) / gib)


class Scraper:
    """Scrapes the service's /metrics every second while a workload runs."""

    def __init__(self, port):
        self.port = port
        self.stopped = threading.Event()
        self.scrapes = 0
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while not self.stopped.wait(1.0):
            with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.port, timeout=5) as page:
                page.read()
            self.scrapes += 1

    def stop(self):
        self.stopped.set()
        self.thread.join()


def write_calls(pid):
    """Write system calls so far (write, writev; /proc's syscw), all threads."""
    with open("/proc/%d/io" % pid) as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["syscw"])


def w2_lines(target, count=100000, per_chunk=None):
    scraper = Scraper(target.metrics_port) if target.kind == "service+metrics" else None
    try:
        cpu_before = cpu_seconds(target.process.pid)
        writes_before = write_calls(target.process.pid)
        start, sent = parse_sent(loadgen(["lines", "127.0.0.1", target.port, count]))
        end = wait_stored(target.log_dir, sent)
        cpu = cpu_seconds(target.process.pid) - cpu_before
        writes = write_calls(target.process.pid) - writes_before
    finally:
        if scraper:
            scraper.stop()
    if per_chunk is not None:
        # The service writes three times per chunk (the file, two console
        # lines): how many lines one read takes varies from run to run, and
        # with it the CPU, so the cost per chunk compares runs fairly.
        per_chunk.append(cpu / (writes / 3) * 1e6)
    return count / ((end - start) / 1e9), cpu


W2_METRICS_PAIRS = 4

W2_SYSCALLS = ("recvfrom", "read", "openat", "close", "write", "writev", "futex", "epoll_wait")


def w2_syscalls(target):
    """One W2 run with the target's system calls and context switches counted."""
    events = ",".join("syscalls:sys_enter_" + name for name in W2_SYSCALLS) + ",context-switches"
    out = os.path.join(target.dir, "perf.txt")
    perf = subprocess.Popen(["perf", "stat", "-x", ",", "-e", events, "-p", str(target.process.pid), "-o", out])
    time.sleep(0.5)  # perf attached
    _, cpu = w2_lines(target)
    perf.send_signal(signal.SIGINT)
    perf.wait()
    counts = {}
    with open(out) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) > 2 and fields[0].isdigit():
                counts[fields[2].replace("syscalls:sys_enter_", "")] = int(fields[0])
    counts["cpu"] = cpu
    return counts


def w3_idle(target, count=1000):
    time.sleep(0.3)
    rss_before, threads_before = proc_status(target.process.pid)
    mode = "idle-tls" if target.tls else "idle"
    holder = subprocess.Popen([os.path.join(BUILD, "loadgen"), mode, "127.0.0.1", str(target.port), str(count)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    holder.stdout.readline()
    wait_stored(target.log_dir, count * IDLE_LINE_BYTES)
    time.sleep(2.0)  # past the service's idle period and its sweep
    rss_after, threads_after = proc_status(target.process.pid)
    holder.stdin.close()
    holder.wait()
    return (rss_after - rss_before) / count, threads_before, threads_after


def w4_database(options, ferretdb, clients=4, lines_each=100):
    """One interleaved round of W4: every figure of the table once."""
    dbloop = os.path.join(REPO, "build-release", "bench", "dbloop")
    plain = os.path.join(REPO, "build-release-plain-driver")
    plain_dbloop = os.path.join(plain, "bench", "dbloop")
    figures = {}
    figures["service"], figures["server CPU ms"] = w4.service_pass(
        options.binary, ferretdb, dbloop, clients, lines_each)
    figures["service, plain driver"], figures["server CPU ms, plain driver"] = w4.service_pass(
        os.path.join(plain, "logcollector"), ferretdb, dbloop, clients, lines_each // 4)
    figures["driver loop"] = w4.driver_loop(ferretdb, dbloop, clients, lines_each)
    figures["driver loop, plain driver"] = w4.driver_loop(ferretdb, plain_dbloop, clients, lines_each // 4)
    figures["rsyslog ommongodb"] = w4.rsyslog_pass(ferretdb, dbloop, os.path.join(BUILD, "loadgen"),
                                                   clients, lines_each * 4)
    figures["latency"] = w4.latency_pass(options.binary, ferretdb, dbloop)
    figures["server CPU ms"] *= 1000
    figures["server CPU ms, plain driver"] *= 1000
    return figures


def median(values):
    return statistics.median(values)


def cell(values, digits=1):
    return "%.*f (%.*f–%.*f)" % (digits, median(values), digits, min(values), digits, max(values))


def w4_report(runs, breakdown):
    def values(key):
        return [run[key] for run in runs]
    service = median(values("service"))
    loop = median(values("driver loop"))
    rows = [("service", "service"),
            ("service linked with the driver as Debian ships it (no shared key cache)", "service, plain driver"),
            ("driver alone, same per-chunk sequence, 4 threads, with the key cache", "driver loop"),
            ("driver alone, same per-chunk sequence, 4 threads, as Debian ships it", "driver loop, plain driver"),
            ("rsyslog ommongodb, one client for the whole run (context)", "rsyslog ommongodb")]
    lines = ["", "## W4 database: 4 clients, one line per chunk, save type 2, FerretDB with SCRAM", "",
             "| what | documents/s | × service |", "|---|---|---|"]
    for label, key in rows:
        lines.append("| %s | %s | %.2f |" % (label, cell(values(key)), median(values(key)) / service))
    latencies = [ms for run in runs for ms in run["latency"]]
    lines += ["", "- service ÷ driver loop with the cache: **%.2f** (target ≥ 0.9)" % (service / loop),
              "- service ÷ service with the plain driver: **%.1f** (target ≥ 5)" % (
                  service / median(values("service, plain driver"))),
              "- from a chunk's arrival (its read) to its result line, one client, %d chunks: "
              "median %.2f ms, 99th percentile %.2f ms" % (
                  len(latencies), w4.percentile(latencies, 0.5), w4.percentile(latencies, 0.99)),
              "- server (FerretDB) CPU per chunk: %s ms with the cache, %s ms with the plain driver" % (
                  cell(values("server CPU ms"), 2), cell(values("server CPU ms, plain driver"), 2)),
              "", "Where one chunk's time goes (one client, through a timing relay; medians in ms; "
              "times per chunk):", "", "| step | ms | times |", "|---|---|---|"]
    for step, ms, times in breakdown:
        lines.append("| %s | %.3f | %.0f |" % (step, ms, times))
    lines.append("")
    return lines


def versions(options):
    def first_line(command, env=None):
        try:
            out = subprocess.run(command, capture_output=True, text=True, env=env)
            return (out.stdout or out.stderr).splitlines()[0].strip()
        except (OSError, IndexError):
            return "unknown"
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(options.syslog_ng, "usr", "lib", "syslog-ng"))
    return {
        "rsyslog": first_line(["/usr/sbin/rsyslogd", "-v"]).split(" compiled")[0],
        "syslog-ng": first_line([os.path.join(options.syslog_ng, "usr", "sbin", "syslog-ng"), "--version"], env),
        "kernel": first_line(["uname", "-r"]),
        "cpu": first_line(["sh", "-c", "grep -m1 'model name' /proc/cpuinfo | cut -d: -f2"]),
    }


def make_tls_files():
    """A temporary directory holding a self-signed P-256 certificate for
    127.0.0.1 and its key: the directory, and (certificate, key)."""
    tls_dir = tempfile.mkdtemp(prefix="logcollector-bench-tls-")
    files = (os.path.join(tls_dir, "server.pem"), os.path.join(tls_dir, "server.key"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", files[1], "-out", files[0], "-days", "2", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True)
    return tls_dir, files


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(REPO, "build-release", "logcollector"))
    parser.add_argument("--syslog-ng", default=os.path.join(BUILD, "syslog-ng"),
                        help="directory holding the unpacked syslog-ng-core package")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--results", default=os.path.join(HERE, "RESULTS.md"))
    options = parser.parse_args()
    tls_dir, options.tls_files = make_tls_files()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # W3 at 15,000 connections: the load generator and the targets (which
    # inherit it) need the descriptors; the service raises its own limit.
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    kinds = ["service", "service+stderr", "rsyslog", "syslog-ng", "minimal"]
    # W2 once more, with the metrics endpoint on and scraped every second.
    metrics_kind = "service+metrics"
    w1 = {k: [] for k in kinds}
    w1cpu = {k: [] for k in kinds}
    w1faults = {k: [] for k in kinds}
    w2 = {k: [] for k in kinds + [metrics_kind]}
    w2pairs = {"service": [], metrics_kind: []}
    w2cpu = {k: [] for k in kinds + [metrics_kind]}
    w3 = {k: [] for k in kinds}
    w3threads = {}
    # At 15,000 connections; the minimal receiver (a thread per connection)
    # is left out: its threads would crowd the machine's process ids.
    many_kinds = ["service", "rsyslog", "syslog-ng"]
    w3many = {k: [] for k in many_kinds}
    w3many_threads = {}
    w4runs = []
    w2counts = {}
    tls_bulk_kinds = ["service-tls", "rsyslog-tls", "minimal-tls"]
    # W1 through HAProxy with the PROXY header, for what the hop costs.
    balanced_kind = "service+haproxy"
    w1balanced = []
    tls_idle_kinds = ["service-tls", "rsyslog-tls", "syslog-ng-tls"]
    w1tls = {k: [] for k in tls_bulk_kinds}
    w1tls_cpu = {k: [] for k in tls_bulk_kinds}
    w3tls = {k: [] for k in tls_idle_kinds}
    ferretdb = w4.FerretDB()
    try:
        for run in range(options.runs):
            for kind in kinds:  # interleaved: A B C ... A B C ...
                for workload in ("w1", "w2", "w3"):
                    target = Target(kind, options)
                    try:
                        if workload == "w1":
                            rate, cpu, faults = w1_bulk(target)
                            w1[kind].append(rate)
                            w1cpu[kind].append(cpu)
                            w1faults[kind].append(faults)
                        elif workload == "w2":
                            rate, cpu = w2_lines(target)
                            w2[kind].append(rate)
                            w2cpu[kind].append(cpu)
                        else:
                            per_connection, before, after = w3_idle(target)
                            w3[kind].append(per_connection)
                            w3threads[kind] = (before, after)
                    finally:
                        target.stop()
            # Metrics off and on, in pairs that follow each other closely:
            # the difference sought is small beside the spread between rounds.
            for _ in range(W2_METRICS_PAIRS):
                for kind in ("service", metrics_kind):
                    target = Target(kind, options)
                    try:
                        rate, cpu = w2_lines(target, per_chunk=w2pairs[kind])
                        if kind == metrics_kind:
                            w2[kind].append(rate)
                            w2cpu[kind].append(cpu)
                    finally:
                        target.stop()
            for kind in many_kinds:
                target = Target(kind, options)
                try:
                    per_connection, before, after = w3_idle(target, W3_MANY)
                    w3many[kind].append(per_connection)
                    w3many_threads[kind] = (before, after)
                finally:
                    target.stop()
            target = Target(balanced_kind, options)
            try:
                w1balanced.append(w1_bulk(target)[0])
            finally:
                target.stop()
            for kind in tls_bulk_kinds:
                target = Target(kind, options)
                try:
                    rate, cpu, _ = w1_bulk(target)
                    w1tls[kind].append(rate)
                    w1tls_cpu[kind].append(cpu)
                finally:
                    target.stop()
            for kind in tls_idle_kinds:
                target = Target(kind, options)
                try:
                    w3tls[kind].append(w3_idle(target)[0])
                finally:
                    target.stop()
            w4runs.append(w4_database(options, ferretdb))
            print("run %d of %d done" % (run + 1, options.runs), flush=True)
        breakdown = w4.breakdown(options.binary, ferretdb)
        for kind in ("service", "rsyslog", "minimal"):
            target = Target(kind, options)
            try:
                w2counts[kind] = w2_syscalls(target)
            finally:
                target.stop()
    finally:
        ferretdb.stop()

    shutil.rmtree(tls_dir, ignore_errors=True)
    report(options, kinds, (w1, w1cpu, w1faults, w1balanced), (w2, w2cpu, w2counts, w2pairs), (w1tls, w1tls_cpu, w3tls), (w3, w3threads, w3many, w3many_threads),
           w4runs, breakdown)


def report(options, kinds, bulk, lines_workload, tls, idle, w4runs, breakdown):
    w1, w1cpu, w1faults, w1balanced = bulk
    w2, w2cpu, w2counts, w2pairs = lines_workload
    w1tls, w1tls_cpu, w3tls = tls
    w3, w3threads, w3many, w3many_threads = idle
    lines = ["# Benchmark results", "",
             "Measured %s on one machine (%d cores), %d interleaved runs; medians with (min–max)." % (
                 datetime.date.today().isoformat(), os.cpu_count(), options.runs),
             "Produced by `bench/run.sh`; see `bench/bench.py` for the targets and workloads.", ""]
    for name, version in versions(options).items():
        lines.append("- %s: %s" % (name, version))
    lines += ["", "## W1 bulk: 4 clients × 256 MiB of ~200-byte lines in large writes", "",
              "Throughput from the first byte sent to the last byte stored; the target's CPU time and page "
              "faults (minor and major, all threads) per GiB stored.", "",
              "| target | MiB/s | × rsyslog | × minimal | CPU s per GiB | CPU × minimal | page faults per GiB |",
              "|---|---|---|---|---|---|---|"]
    for k in kinds:
        lines.append("| %s | %s | %.2f | %.2f | %s | %.2f | %s |" % (
            k, cell(w1[k]), median(w1[k]) / median(w1["rsyslog"]), median(w1[k]) / median(w1["minimal"]),
            cell(w1cpu[k], 2), median(w1cpu[k]) / median(w1cpu["minimal"]), cell(w1faults[k], 0)))
    lines += ["", "Through HAProxy (`mode tcp`, `send-proxy-v2`, the service with `PROXY_PROTOCOL_FROM`), for "
              "what the hop costs: %s MiB/s, %.2f × the service reached directly. The header is read once per "
              "connection, before its first chunk." % (cell(w1balanced), median(w1balanced) / median(w1["service"]))]
    lines += ["", "## W2 lines: 100,000 single writes with TCP_NODELAY", "",
              "| target | lines/s | CPU s | CPU × rsyslog | CPU × minimal |", "|---|---|---|---|---|"]
    for k in kinds[:1] + ["service+metrics"] + kinds[1:]:
        lines.append("| %s | %s | %s | %.2f | %.2f |" % (
            k, cell(w2[k], 0), cell(w2cpu[k], 2), median(w2cpu[k]) / median(w2cpu["rsyslog"]),
            median(w2cpu[k]) / median(w2cpu["minimal"])))
    pair_ratios = [on / off for off, on in zip(w2pairs["service"], w2pairs["service+metrics"])]
    lines += ["", "The metrics endpoint's cost (`service+metrics`: `METRICS_ADDRESS` set, `/metrics` scraped every "
              "second during the run): W2 run %d more times in pairs, without and then with it, one right after "
              "the other, measuring CPU per chunk (a chunk is three writes: the file and two console lines; how "
              "many lines one read takes varies between runs, and the CPU with it). CPU µs per chunk without: %s; "
              "with: %s; with ÷ without, median of the %d pairs: **%.3f** (%.3f–%.3f); of the medians: %.3f." % (
                  len(pair_ratios) * 2, cell(w2pairs["service"], 2), cell(w2pairs["service+metrics"], 2),
                  len(pair_ratios), median(pair_ratios), min(pair_ratios), max(pair_ratios),
                  median(w2pairs["service+metrics"]) / median(w2pairs["service"]))]
    lines += ["", "Where W2's CPU goes: one more run each, with `perf stat` counting the target's system calls "
              "and context switches (all threads). A read that returns data is one chunk: the service and the "
              "minimal receiver open, append to and close the file for every chunk, and the service writes two "
              "console lines (`writev`); rsyslog keeps its file open and takes many lines per read.", "",
              "| target | CPU s | " + " | ".join(W2_SYSCALLS) + " | context switches |",
              "|---|---|" + "---|" * (len(W2_SYSCALLS) + 1)]
    for k, counts in w2counts.items():
        lines.append("| %s | %.2f | %s | %d |" % (k, counts["cpu"], " | ".join(
            str(counts.get(name, 0)) for name in W2_SYSCALLS), counts.get("context-switches", 0)))
    lines += ["", "## W3 idle: 1,000 connections, one line each, held open (measured after 2 s idle)", "",
              "| target | KiB resident per connection | threads before → after |", "|---|---|---|"]
    for k in kinds:
        lines.append("| %s | %s | %d → %d |" % (k, cell(w3[k]), w3threads[k][0], w3threads[k][1]))
    lines += ["", "## W3 idle: %s connections, one line each, held open (measured after 2 s idle)" % format(
        W3_MANY, ","), "",
              "| target | KiB resident per connection | threads before → after |", "|---|---|---|"]
    for k in w3many:
        lines.append("| %s | %s | %d → %d |" % (k, cell(w3many[k]), w3many_threads[k][0],
                                               w3many_threads[k][1]))
    lines += ["", "## TLS: W1 (4 clients × 256 MiB) and W3 (1,000 idle connections, after their handshake) "
              "over TLS", "",
              "Each target with a P-256 certificate, the client on TLS 1.3; the service in clear text is W1's "
              "row above, from the same runs.", "",
              "| target | W1 MiB/s | × service in clear text | × rsyslog over TLS | W1 CPU s per GiB "
              "| CPU × minimal over TLS | W3 KiB resident per connection |", "|---|---|---|---|---|---|---|"]
    for k in list(w1tls) + [k for k in w3tls if k not in w1tls]:
        idle_cell = cell(w3tls[k]) if k in w3tls else "–"
        if k in w1tls:
            lines.append("| %s | %s | %.2f | %.2f | %s | %.2f | %s |" % (
                k, cell(w1tls[k]), median(w1tls[k]) / median(w1["service"]),
                median(w1tls[k]) / median(w1tls["rsyslog-tls"]), cell(w1tls_cpu[k], 2),
                median(w1tls_cpu[k]) / median(w1tls_cpu["minimal-tls"]), idle_cell))
        else:
            lines.append("| %s | – | – | – | – | – | %s |" % (k, idle_cell))
    lines += w4_report(w4runs, breakdown)
    # The spool's figures come from their own script (spool.py); kept.
    spool_figures = os.path.join(HERE, "SPOOL.md")
    if os.path.exists(spool_figures):
        with open(spool_figures) as f:
            lines += ["<!-- SPOOL.md begins -->", f.read().rstrip("\n"), "<!-- SPOOL.md ends -->", ""]
    lines += ["![ratios](ratios.png)", ""]
    with open(options.results, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))

    data = os.path.join(HERE, "build", "ratios.dat")
    with open(data, "w") as f:
        f.write("target W1_throughput W2_cpu W3_memory\n")
        for k in kinds:
            f.write('"%s" %f %f %f\n' % (k, median(w1[k]) / median(w1["rsyslog"]),
                                          median(w2cpu[k]) / median(w2cpu["rsyslog"]),
                                          median(w3[k]) / median(w3["rsyslog"])))
    plot = ("set terminal png size 900,500; set output '%s'; set style data histograms; "
            "set style fill solid 0.8 border -1; set boxwidth 0.9; set logscale y; set grid ytics; "
            "set title 'Ratio to rsyslog (W1 throughput: higher is better; W2 CPU, W3 memory: lower is better)'; "
            "set key top left; plot '%s' using 2:xtic(1) title 'W1 throughput', '' using 3 title 'W2 CPU', "
            "'' using 4 title 'W3 memory per connection'" % (os.path.join(HERE, "ratios.png"), data))
    subprocess.run(["gnuplot", "-e", plot], check=True)


if __name__ == "__main__":
    main()
