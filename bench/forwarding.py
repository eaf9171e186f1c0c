#!/usr/bin/env python3
"""What forwarding to a syslog receiver costs the service, for two builds side
by side in one run (before and after a change to forwarding).

W2 (one client, 100,000 lines, one write each with TCP_NODELAY) against each
build, with forwarding on toward a receiver that reads everything, and with
forwarding off (no receiver at start). The receiver must be another host:
the service listens on its port on every address, and the receiver's port is
the same setting. So each service runs in a network namespace of its own,
joined to this one by a veth pair; the receiver (a thread per connection
reading into nothing) and the load generator stay here.

Usage (as root): bench/forwarding.py BINARY_BEFORE BINARY_AFTER [--runs N]
Needs bench/build/loadgen (bench/run.sh builds it).
"""

import argparse
import os
import socket
import statistics
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LOADGEN = os.path.join(HERE, "build", "loadgen")
NAMESPACE = "logcollector-bench-fwd"
HOST_ADDRESS = "10.231.0.1"  # this side: the receiver
SERVICE_ADDRESS = "10.231.0.2"  # the service's namespace


def run(*command):
    subprocess.run(command, check=True)


class Namespace:
    def __enter__(self):
        subprocess.run(["ip", "netns", "del", NAMESPACE], stderr=subprocess.DEVNULL)
        run("ip", "netns", "add", NAMESPACE)
        run("ip", "link", "add", "lcbfwd0", "type", "veth", "peer", "name", "lcbfwd1")
        run("ip", "link", "set", "lcbfwd1", "netns", NAMESPACE)
        run("ip", "addr", "add", HOST_ADDRESS + "/24", "dev", "lcbfwd0")
        run("ip", "link", "set", "lcbfwd0", "up")
        inside = ["ip", "netns", "exec", NAMESPACE]
        run(*inside, "ip", "addr", "add", SERVICE_ADDRESS + "/24", "dev", "lcbfwd1")
        run(*inside, "ip", "link", "set", "lcbfwd1", "up")
        run(*inside, "ip", "link", "set", "lo", "up")
        return self

    def __exit__(self, *exc):
        subprocess.run(["ip", "link", "del", "lcbfwd0"], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", NAMESPACE], stderr=subprocess.DEVNULL)


class Receiver:
    """Accepts on the receiver's address and reads everything, counting it."""

    def __init__(self, port):
        self.listener = socket.create_server((HOST_ADDRESS, port))
        self.received = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._read, args=(connection,), daemon=True).start()

    def _read(self, connection):
        with connection:
            while True:
                data = connection.recv(1 << 20)
                if not data:
                    return
                with self.lock:
                    self.received += len(data)

    def close(self):
        self.listener.close()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


def stored_bytes(directory):
    try:
        return sum(e.stat().st_size for e in os.scandir(directory))
    except FileNotFoundError:
        return 0


def wait_listening(port):
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection((SERVICE_ADDRESS, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the service did not listen")


def w2(binary, forwarding, port):
    """Lines per second, the service's CPU seconds, and its CPU µs per chunk
    for one W2 run; console lines go to a file, where the chunks are counted."""
    directory = tempfile.mkdtemp(prefix="logcollector-bench-fwd-")
    os.makedirs(os.path.join(directory, "config"))
    with open(os.path.join(directory, "config", "app.env"), "w") as f:
        f.write("SAVE_TYPE=1\nIP_ADDRESS=%s\nPORT=%d\n" % (HOST_ADDRESS, port))
    receiver = Receiver(port) if forwarding else None
    env = {k: v for k, v in os.environ.items() if k not in ("SAVE_TYPE", "IP_ADDRESS", "PORT")}
    console = open(os.path.join(directory, "console.txt"), "wb")
    service = subprocess.Popen(["ip", "netns", "exec", NAMESPACE, binary], cwd=directory,
                               stdout=subprocess.DEVNULL, stderr=console, env=env)
    try:
        wait_listening(port)
        time.sleep(0.2)  # the probe's close is logged and forwarded
        before = cpu_seconds(service.pid)
        output = subprocess.run([LOADGEN, "lines", SERVICE_ADDRESS, str(port), "100000"],
                                check=True, capture_output=True, text=True).stdout
        values = dict(line.split() for line in output.splitlines())
        start, sent = int(values["start"]), int(values["sent"])
        log = os.path.join(directory, "log")
        while stored_bytes(log) < sent:
            time.sleep(0.001)
        end = time.time_ns()
        cpu = cpu_seconds(service.pid) - before
        if receiver:
            # Everything logged reaches the receiver before the next run.
            settled = -1
            while settled != receiver.received:
                settled = receiver.received
                time.sleep(0.2)
        # How many lines one read takes varies from run to run (a receiver
        # that holds the logging thread up makes reads larger), and with it
        # the CPU: the cost per chunk compares runs fairly.
        with open(os.path.join(directory, "console.txt"), "rb") as f:
            chunks = f.read().count(b"received length: ")
        return 100000 / ((end - start) / 1e9), cpu, cpu / chunks * 1e6
    finally:
        service.terminate()
        service.wait(timeout=30)
        console.close()
        if receiver:
            receiver.close()
        subprocess.run(["rm", "-rf", directory])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    cases = [(name, binary, forwarding) for forwarding in (True, False)
             for name, binary in (("before", args.before), ("after", args.after))]
    results = {(name, forwarding): [] for name, _, forwarding in cases}
    port = 5514
    with Namespace():
        for _ in range(args.runs):  # interleaved: A B C D A B C D ...
            for name, binary, forwarding in cases:
                port += 1
                results[(name, forwarding)].append(w2(binary, forwarding, port))
    print("W2 (100,000 lines), %d runs each, interleaved; median (min-max)" % args.runs)
    print()
    print("| build | forwarding | lines/s | CPU s | CPU µs per chunk |")
    print("|---|---|---|---|---|")
    for name, _, forwarding in cases:
        columns = list(zip(*results[(name, forwarding)]))
        cells = ["%.*f (%.*f-%.*f)" % (d, statistics.median(c), d, min(c), d, max(c))
                 for c, d in zip(columns, (0, 2, 1))]
        print("| %s | %s | %s |" % (name, "on, receiver reads" if forwarding else "off",
                                   " | ".join(cells)))


if __name__ == "__main__":
    main()
