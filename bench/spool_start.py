"""A start with a large spool, side by side in one run: two builds of the
service, each started in turn on the same spool of about 1 GiB (4 KiB
chunks, as an outage leaves them; the database away), timed from the start
of the process to its listening socket, and to its line that it holds the
chunks back (the check of every segment done). The spool is read once
before the rounds, so that both builds find it in the page cache.

Writes bench/SPOOL_START.md and its section of bench/RESULTS.md.
Usage: python3 bench/spool_start.py --before BINARY [--rounds N] [--gib G]
       (after bench/run.sh has built build-release with BUILD_BENCH=ON)
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time

import sections
from bench import cell
from w4 import free_port

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
RELEASE = os.path.join(REPO, "build-release")
HELD_LINE = b"spool holds chunks back: "


def start_pass(binary, spool):
    """Seconds to the listening socket, and to the line that says what the
    spool holds back."""
    work = tempfile.mkdtemp(prefix="logcollector-bench-start-")
    port = free_port()
    os.makedirs(os.path.join(work, "config"))
    with open(os.path.join(work, "config", "app.env"), "w") as settings:
        settings.write("SAVE_TYPE=2\nPORT=%d\nSPOOL_DIR=%s\nSPOOL_MAX_BYTES=4GiB\n" % (port, spool))
    held = threading.Event()
    began = time.monotonic()
    service = subprocess.Popen([binary], cwd=work, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    held_at = []

    def read_lines():
        for line in service.stderr:
            if HELD_LINE in line and not held.is_set():
                held_at.append(time.monotonic() - began)
                held.set()
    reader = threading.Thread(target=read_lines, daemon=True)
    reader.start()
    try:
        listening = None
        while listening is None and time.monotonic() - began < 120:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    listening = time.monotonic() - began
            except OSError:
                time.sleep(0.001)
        if listening is None:
            raise RuntimeError("%s did not listen" % binary)
        if not held.wait(120):
            raise RuntimeError("%s never said what its spool holds" % binary)
        return listening, held_at[0]
    finally:
        service.terminate()
        service.wait(30)
        reader.join(5)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--gib", type=float, default=1.0)
    parser.add_argument("--before", required=True, help="the earlier build's service")
    parser.add_argument("--binary", default=os.path.join(RELEASE, "logcollector"))
    parser.add_argument("--results", default=os.path.join(HERE, "SPOOL_START.md"))
    options = parser.parse_args()
    spool_bench = os.path.join(RELEASE, "bench", "spool_bench")
    work = tempfile.mkdtemp(prefix="logcollector-bench-spool-")
    try:
        spool = os.path.join(work, "spool")
        os.makedirs(spool)
        chunks = int(options.gib * (1 << 30) / 4096)
        subprocess.run([spool_bench, "fill", spool, str(chunks), "4096"], check=True,
                       capture_output=True)
        size = sum(os.path.getsize(os.path.join(spool, f)) for f in os.listdir(spool))
        subprocess.run([spool_bench, "open", spool], check=True, capture_output=True)
        figures = {"before": ([], []), "after": ([], [])}
        for round_ in range(options.rounds):
            for name, binary in (("before", options.before), ("after", options.binary)):
                listening, held = start_pass(binary, spool)
                figures[name][0].append(listening)
                figures[name][1].append(held)
            print("round %d of %d done" % (round_ + 1, options.rounds), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    med = {name: (statistics.median(a), statistics.median(b)) for name, (a, b) in figures.items()}
    lines = [
        "## A start with a spool of %.2f GiB (%d rounds; median (min–max))"
        % (size / (1 << 30), options.rounds),
        "",
        "Two builds started in turn on the same spool of %s chunks of 4 KiB, the "
        "database away: before, every segment is checked before the service "
        "listens; after, only the last one, and the others once it listens." % format(chunks, ","),
        "",
        "| build | to listening, s | to \"spool holds chunks back\", s |",
        "|---|---|---|",
        "| before | %s | %s |" % (cell(figures["before"][0], 3), cell(figures["before"][1], 3)),
        "| after | %s | %s |" % (cell(figures["after"][0], 3), cell(figures["after"][1], 3)),
        "| after ÷ before | %.3f | %.2f |"
        % (med["after"][0] / med["before"][0], med["after"][1] / med["before"][1]),
        "",
    ]
    sections.publish(options.results, "\n".join(lines))


if __name__ == "__main__":
    main()
