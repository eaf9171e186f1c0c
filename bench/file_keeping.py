#!/usr/bin/env python3
"""Keeping the log directory, measured in one run:

1. The compression on one core at the keeper's level, and its ratio, on
   W1's own files (4 clients x 256 MiB of ~200-byte lines through the
   service), each file compressed by bench/compress_bench.cpp as the keeper
   does it.
2. A sustained intake (4 clients, 100 MiB/s together in 256 KiB writes, for
   3 minutes) into the service without and with FILE_COMPRESSION=zstd, one
   after the other: the intake's speed (bytes the service received, per
   second, until it had them all), its CPU per GiB, and the backlog of
   minutes that ended over a minute ago and are still uncompressed, sampled
   every 5 s (one is expected at times: such a minute waits for the next
   sweep, and sweeps come once a minute).

Writes bench/FILE_KEEPING.md and its section of bench/RESULTS.md.
Usage: python3 bench/file_keeping.py [--rounds N] [--seconds S] [--rate MIBS]
       (after bench/run.sh, which builds build-release with BUILD_BENCH=ON)
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.request

import bench
import sections
from w4 import cpu_seconds, free_port, wait_listening

RELEASE = os.path.join(bench.REPO, "build-release")
MINUTE_LOG = re.compile(r"^\d{8}-\d{4}\.log$")


class Options:
    binary = os.path.join(RELEASE, "logcollector")
    tls_files = None


def compression_rounds(rounds):
    speeds, ratios = [], []
    for _ in range(rounds):
        os.sync()
        target = bench.Target("service", Options())
        try:
            bench.w1_bulk(target, write_bytes=256 << 10)
            files = sorted(os.path.join(target.log_dir, name) for name in os.listdir(target.log_dir))
            out = subprocess.run([os.path.join(RELEASE, "bench", "compress_bench")] + files, check=True,
                                 capture_output=True, text=True).stdout
        finally:
            target.stop()
        total = [line.split() for line in out.splitlines() if line.startswith("total ")][0]
        bytes_in, bytes_out, seconds = int(total[1]), int(total[2]), float(total[3])
        speeds.append(bytes_in / seconds / (1 << 20))
        ratios.append(bytes_in / bytes_out)
    return speeds, ratios


def lines_block(size):
    block, n = [], 0
    while sum(map(len, block)) < size:
        block.append("<14>1 2024-05-01T12:00:00.000+00:00 host01 app 4242 ID47 - client 1 message %08u lorem "
                     "ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt\n" % n)
        n += 1
    return "".join(block).encode()[:size]


def received(metrics_port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics_port, timeout=5) as page:
        for line in page.read().decode().splitlines():
            if line.startswith("logcollector_received_bytes_total "):
                return float(line.split()[1])
    return 0.0


def sustained(keys, seconds, rate_mib, clients=4, write_bytes=256 << 10):
    """Received MiB/s, CPU s per GiB, the largest backlog seen, and the last."""
    work = tempfile.mkdtemp(prefix="logcollector-bench-keeping-")
    port, metrics_port = free_port(), free_port()
    os.makedirs(os.path.join(work, "config"))
    log_dir = os.path.join(work, "log")
    with open(os.path.join(work, "config", "app.env"), "w") as f:
        f.write("SAVE_TYPE=1\nIP_ADDRESS=127.0.0.1\nPORT=%d\nMETRICS_ADDRESS=127.0.0.1:%d\n%s"
                % (port, metrics_port, keys))
    process = subprocess.Popen([Options.binary], cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
        block = lines_block(write_bytes)
        interval = write_bytes * clients / (rate_mib * (1 << 20))
        sent = [0] * clients
        start = time.monotonic()

        def client(index):
            with socket.create_connection(("127.0.0.1", port)) as conn:
                n = 0
                while time.monotonic() - start < seconds:
                    conn.sendall(block)
                    sent[index] += len(block)
                    n += 1
                    pause = start + n * interval - time.monotonic()
                    if pause > 0:
                        time.sleep(pause)

        cpu_before = cpu_seconds(process.pid)
        threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
        for thread in threads:
            thread.start()
        backlog = []
        while any(thread.is_alive() for thread in threads):
            time.sleep(5)
            # Minutes that ended over a minute ago, not yet compressed: every
            # ".log" but the two newest (the current minute, and one that
            # may not have ended a minute ago).
            logs = sorted(name for name in os.listdir(log_dir) if MINUTE_LOG.match(name))
            backlog.append(max(0, len(logs) - 2))
        for thread in threads:
            thread.join()
        total = sum(sent)
        while received(metrics_port) < total:
            time.sleep(0.01)
        took = time.monotonic() - start
        cpu = cpu_seconds(process.pid) - cpu_before
        return total / took / (1 << 20), cpu / (total / (1 << 30)), max(backlog), backlog[-1]
    finally:
        process.terminate()
        process.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=180)
    parser.add_argument("--rate", type=int, default=100, help="MiB/s, all clients together")
    parser.add_argument("--results", default=os.path.join(bench.HERE, "FILE_KEEPING.md"))
    options = parser.parse_args()
    speeds, ratios = compression_rounds(options.rounds)
    plain = sustained("", options.seconds, options.rate)
    kept = sustained("FILE_COMPRESSION=zstd\n", options.seconds, options.rate)
    lines = [
        "## Keeping the log directory (%d rounds; median (min–max))" % options.rounds,
        "",
        "The compression of W1's files (4 clients × 256 MiB of ~200-byte lines in 256 KiB writes, "
        "through the service), one core, zstd at the keeper's level 3:",
        "",
        "| MiB/s per core | ratio (in ÷ out) |",
        "|---|---|",
        "| %s | %s |" % (bench.cell(speeds, 0), bench.cell(ratios, 1)),
        "",
        "A sustained intake of %d MiB/s (4 clients, 256 KiB writes) for %d s, without and with "
        "FILE_COMPRESSION=zstd, one after the other:" % (options.rate, options.seconds),
        "",
        "| FILE_COMPRESSION | received MiB/s | CPU s per GiB | minutes ended over a minute ago still uncompressed: most seen, last (1 is expected at times: sweeps come once a minute) |",
        "|---|---|---|---|",
        "| (empty) | %.1f | %.3f | – |" % (plain[0], plain[1]),
        "| zstd | %.1f | %.3f | %d, %d |" % (kept[0], kept[1], kept[2], kept[3]),
        "| zstd ÷ empty | %.3f | %.2f | |" % (kept[0] / plain[0], kept[1] / plain[1]),
        "",
    ]
    sections.publish(options.results, "\n".join(lines))


if __name__ == "__main__":
    main()
