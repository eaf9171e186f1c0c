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

Workloads:
  W1 bulk   4 clients x 16 MiB of ~200-byte RFC 5424 lines; MiB/s from the
            first byte sent to the last byte stored
  W2 lines  one client, 100,000 lines one write each with TCP_NODELAY;
            lines/s and the target's CPU time
  W3 idle   1,000 connections that each send one line and stay open;
            resident memory per connection and threads
  W4 db     the service with save type 2 against FerretDB, documents/s with
            4 clients, next to the driver alone doing the same per-chunk
            sequence in a loop on 4 threads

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
import socket
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
BUILD = os.path.join(HERE, "build")
IDLE_LINE_BYTES = 56  # the line that loadgen's idle mode sends


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return  # a probe that sends nothing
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
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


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
        if kind.startswith("service"):
            command = self._service(options, save_type, credentials)
            if kind == "service+stderr" or save_type == 2:
                stderr = self.stderr_path
        elif kind == "rsyslog":
            command = self._rsyslog()
        elif kind == "syslog-ng":
            command = self._syslog_ng(options)
        elif kind == "minimal":
            command = [os.path.join(BUILD, "minrecv"), str(self.port), self.log_dir]
        else:
            raise ValueError(kind)
        with open(stderr, "wb") as err:
            self.process = subprocess.Popen(command, cwd=self.dir, stdout=subprocess.DEVNULL, stderr=err,
                                            env=self._env(options))
        wait_listening(self.port)

    def _env(self, options):
        env = dict(os.environ)
        for key in ("MODE", "LOCAL_SCRIPT_PATH", "LOCAL_COMMON_SCRIPT_PATH", "SAVE_TYPE", "IP_ADDRESS", "PORT"):
            env.pop(key, None)
        if self.kind == "syslog-ng":
            env["LD_LIBRARY_PATH"] = os.path.join(options.syslog_ng, "usr", "lib", "syslog-ng")
        return env

    def _service(self, options, save_type, credentials):
        os.makedirs(os.path.join(self.dir, "config"))
        with open(os.path.join(self.dir, "config", "app.env"), "w") as f:
            # The remote target shares the port and is unreachable at start.
            f.write("SAVE_TYPE=%d\nIP_ADDRESS=127.0.0.1\nPORT=%d\n" % (save_type, self.port))
        if credentials:
            auth = os.path.join(self.dir, "common", "database", "mongodb")
            os.makedirs(auth)
            with open(os.path.join(auth, "mongodb_auth.json"), "w") as f:
                json.dump(credentials, f)
        return [options.binary]

    def _rsyslog(self):
        conf = os.path.join(self.dir, "rsyslog.conf")
        with open(conf, "w") as f:
            f.write('global(workDirectory="%s" net.enableDNS="off")\n' % self.dir)
            f.write('module(load="imtcp" maxSessions="4000")\n')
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
            f.write('source s_net { network(transport("tcp") ip("127.0.0.1") port(%d) flags(no-parse) '
                    "max-connections(4000) log-iw-size(400000)); };\n" % self.port)
            f.write('destination d_file { file("%s/${R_YEAR}${R_MONTH}${R_DAY}-${R_HOUR}${R_MIN}.log" '
                    'template("${MESSAGE}\\n")); };\n' % self.log_dir)
            f.write("log { source(s_net); destination(d_file); };\n")
        root = options.syslog_ng
        return [os.path.join(root, "usr", "sbin", "syslog-ng"), "-F", "--no-caps", "-f", conf,
                "--module-path=" + os.path.join(root, "usr", "lib", "syslog-ng", "3.38"),
                "-R", os.path.join(self.dir, "persist"), "-p", os.path.join(self.dir, "pid"),
                "-c", os.path.join(self.dir, "ctl")]

    def stop(self):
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


def w1_bulk(target, clients=4, per_client=16 << 20):
    start, sent = parse_sent(loadgen(["bulk", "127.0.0.1", target.port, clients, per_client]))
    end = wait_stored(target.log_dir, sent)
    return sent / ((end - start) / 1e9) / (1 << 20)


def w2_lines(target, count=100000):
    cpu_before = cpu_seconds(target.process.pid)
    start, sent = parse_sent(loadgen(["lines", "127.0.0.1", target.port, count]))
    end = wait_stored(target.log_dir, sent)
    return count / ((end - start) / 1e9), cpu_seconds(target.process.pid) - cpu_before


def w3_idle(target, count=1000):
    time.sleep(0.3)
    rss_before, threads_before = proc_status(target.process.pid)
    holder = subprocess.Popen([os.path.join(BUILD, "loadgen"), "idle", "127.0.0.1", str(target.port), str(count)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    holder.stdout.readline()
    wait_stored(target.log_dir, count * IDLE_LINE_BYTES)
    time.sleep(0.5)
    rss_after, threads_after = proc_status(target.process.pid)
    holder.stdin.close()
    holder.wait()
    return (rss_after - rss_before) / count, threads_before, threads_after


class FerretDB:
    """A FerretDB server for W4, in a temporary directory."""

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
        wait_listening(self.port, 30)

    def stop(self):
        self.process.kill()
        self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


STAMP = re.compile(rb"^\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d\.\d{9})\S* \x1b\[[0-9;]*m *(\w+)\x1b\[0m (.*)$")


def console_seconds(match):
    return int(match.group(1)) * 3600 + int(match.group(2)) * 60 + float(match.group(3))


def w4_database(options, ferretdb, clients=4, lines_each=400):
    credentials = {"username": ferretdb.user, "password": ferretdb.password,
                   "hostname": "127.0.0.1", "port": ":%d" % ferretdb.port}
    target = Target("service", options, 2, credentials)
    try:
        senders = [subprocess.Popen([os.path.join(BUILD, "loadgen"), "lines", "127.0.0.1", str(target.port),
                                     str(lines_each)], stdout=subprocess.DEVNULL) for _ in range(clients)]
        for sender in senders:
            sender.wait()
        deadline = time.time() + 600
        while time.time() < deadline:
            with open(target.stderr_path, "rb") as f:
                log = f.read()
            if log.count(b"connection is closed from client") >= clients + 1:  # + the probe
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
        target.stop()
    per_thread = max(1, documents // clients)
    out = subprocess.run([os.path.join(REPO, "build-release", "bench", "dbloop"), "127.0.0.1:%d" % ferretdb.port,
                          ferretdb.user, ferretdb.password, str(clients), str(per_thread)],
                         check=True, capture_output=True, text=True).stdout.split()
    return service_rate, int(out[1]) / float(out[3])


def median(values):
    return statistics.median(values)


def cell(values, digits=1):
    return "%.*f (%.*f–%.*f)" % (digits, median(values), digits, min(values), digits, max(values))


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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(REPO, "build-release", "logcollector"))
    parser.add_argument("--syslog-ng", default=os.path.join(BUILD, "syslog-ng"),
                        help="directory holding the unpacked syslog-ng-core package")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--results", default=os.path.join(HERE, "RESULTS.md"))
    options = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 8192), max(hard, 8192)))

    kinds = ["service", "service+stderr", "rsyslog", "syslog-ng", "minimal"]
    w1 = {k: [] for k in kinds}
    w2 = {k: [] for k in kinds}
    w2cpu = {k: [] for k in kinds}
    w3 = {k: [] for k in kinds}
    w3threads = {}
    w4 = []
    ferretdb = FerretDB()
    try:
        for run in range(options.runs):
            for kind in kinds:  # interleaved: A B C ... A B C ...
                for workload in ("w1", "w2", "w3"):
                    target = Target(kind, options)
                    try:
                        if workload == "w1":
                            w1[kind].append(w1_bulk(target))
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
            w4.append(w4_database(options, ferretdb))
            print("run %d of %d done" % (run + 1, options.runs), flush=True)
    finally:
        ferretdb.stop()

    report(options, kinds, w1, w2, w2cpu, w3, w3threads, w4)


def report(options, kinds, w1, w2, w2cpu, w3, w3threads, w4):
    lines = ["# Benchmark results", "",
             "Measured %s on one machine (%d cores), %d interleaved runs; medians with (min–max)." % (
                 datetime.date.today().isoformat(), os.cpu_count(), options.runs),
             "Produced by `bench/run.sh`; see `bench/bench.py` for the targets and workloads.", ""]
    for name, version in versions(options).items():
        lines.append("- %s: %s" % (name, version))
    lines += ["", "## W1 bulk: 4 clients × 16 MiB of ~200-byte lines", "",
              "| target | MiB/s | × rsyslog | × minimal |", "|---|---|---|---|"]
    for k in kinds:
        lines.append("| %s | %s | %.2f | %.2f |" % (k, cell(w1[k]), median(w1[k]) / median(w1["rsyslog"]),
                                                  median(w1[k]) / median(w1["minimal"])))
    lines += ["", "## W2 lines: 100,000 single writes with TCP_NODELAY", "",
              "| target | lines/s | CPU s | CPU × rsyslog | CPU × minimal |", "|---|---|---|---|---|"]
    for k in kinds:
        lines.append("| %s | %s | %s | %.2f | %.2f |" % (
            k, cell(w2[k], 0), cell(w2cpu[k], 2), median(w2cpu[k]) / median(w2cpu["rsyslog"]),
            median(w2cpu[k]) / median(w2cpu["minimal"])))
    lines += ["", "## W3 idle: 1,000 connections, one line each, held open", "",
              "| target | KiB resident per connection | threads before → after |", "|---|---|---|"]
    for k in kinds:
        lines.append("| %s | %s | %d → %d |" % (k, cell(w3[k]), w3threads[k][0], w3threads[k][1]))
    service_rates = [s for s, _ in w4]
    loop_rates = [l for _, l in w4]
    lines += ["", "## W4 database: 4 clients, save type 2, FerretDB with SCRAM", "",
              "| what | documents/s |", "|---|---|",
              "| service | %s |" % cell(service_rates),
              "| driver alone, same per-chunk sequence, 4 threads | %s |" % cell(loop_rates),
              "| service ÷ driver loop | %.2f |" % (median(service_rates) / median(loop_rates)), "",
              "![ratios](ratios.png)", ""]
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
