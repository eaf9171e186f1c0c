#!/usr/bin/env python3
"""Bulk intake's CPU next to the minimal receiver's, in clear text and over
TLS: what the service spends beyond the storage's own cost.

Each round runs W1 (4 clients x 256 MiB of ~200-byte lines; the service's
standard error to /dev/null) in two shapes, writes of 64 KiB and of 256 KiB,
against, one right after the other: the service and the minimal receiver
(bench/minrecv.c: a thread per connection, read() into a 409,600-byte
buffer, open-append-close of the minute's file per read), then the service
over TLS and the minimal receiver over TLS (the same, one read gathering the
records that have arrived into one chunk, as the service does; OpenSSL's
defaults otherwise). Both TLS targets use one P-256 certificate; the client
speaks TLS 1.3.

Each target goes first in every other round, and the disk is synced
before each run. Reported: for each pair, the median over the rounds of the per-round ratio
of CPU seconds per GiB (service / minimal), with min and max, and each
target's median CPU seconds per GiB and MiB/s. A per-round ratio cancels
most of what drifts between rounds (the machine's other load, its clock).

Writes bench/INTAKE.md and its section of bench/RESULTS.md.
Usage: bench/intake.py [--rounds N] [--binary PATH] [--results FILE]
Built by bench/run.sh first (the service in release, loadgen, minrecv).
"""
import argparse
import os
import shutil

import bench
import sections

PAIRS = [("service", "minimal"), ("service-tls", "minimal-tls")]
# The clients' write sizes.
SHAPES = [64 << 10, 256 << 10]


def measure(kind, options, write_bytes):
    # The last run's files are on the disk before this one starts: the
    # write-back of one target's gigabyte must not slow the next.
    os.sync()
    target = bench.Target(kind, options)
    try:
        rate, cpu, _ = bench.w1_bulk(target, write_bytes=write_bytes)
        return rate, cpu
    finally:
        target.stop()


def spread(values, digits=2):
    return "%.*f (%.*f–%.*f)" % (digits, bench.median(values), digits, min(values), digits, max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(bench.REPO, "build-release", "logcollector"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--results", default=os.path.join(bench.HERE, "INTAKE.md"))
    options = parser.parse_args()
    tls_dir, options.tls_files = bench.make_tls_files()
    cases = [(kind, shape) for shape in SHAPES for pair in PAIRS for kind in pair]
    rates = {case: [] for case in cases}
    cpus = {case: [] for case in cases}
    ratios = {(pair, shape): [] for shape in SHAPES for pair in PAIRS}
    speed = {(pair, shape): [] for shape in SHAPES for pair in PAIRS}
    try:
        for round_number in range(options.rounds):
            for shape in SHAPES:
                for pair in PAIRS:
                    # Each target goes first in every other round, so that
                    # whatever the order favours cancels out in the median.
                    for kind in pair if round_number % 2 == 0 else reversed(pair):
                        rate, cpu = measure(kind, options, shape)
                        rates[(kind, shape)].append(rate)
                        cpus[(kind, shape)].append(cpu)
                    ratios[(pair, shape)].append(cpus[(pair[0], shape)][-1] / cpus[(pair[1], shape)][-1])
                    speed[(pair, shape)].append(rates[(pair[0], shape)][-1] / rates[(pair[1], shape)][-1])
            print("round %d of %d done" % (round_number + 1, options.rounds), flush=True)
    finally:
        shutil.rmtree(tls_dir, ignore_errors=True)

    lines = ["## Bulk intake against the minimal receiver", "",
             "W1: 4 clients × 256 MiB of ~200-byte lines, in writes of 64 KiB and of 256 KiB; %d rounds, each "
             "pair one right after the other (in turn first), the disk synced before each run; medians with "
             "(min–max)." % options.rounds, "",
             "| target | writes | CPU s per GiB | MiB/s |", "|---|---|---|---|"]
    for kind, shape in cases:
        lines.append("| %s | %d KiB | %s | %s |" % (kind, shape >> 10, spread(cpus[(kind, shape)]),
                                                   spread(rates[(kind, shape)], 1)))
    lines += ["", "| pair | writes | CPU × minimal, per round | speed × minimal, per round |",
              "|---|---|---|---|"]
    for shape in SHAPES:
        for pair in PAIRS:
            lines.append("| %s / %s | %d KiB | %s | %s |" % (pair[0], pair[1], shape >> 10,
                                                          spread(ratios[(pair, shape)]),
                                                          spread(speed[(pair, shape)])))
    lines.append("")
    sections.publish(options.results, "\n".join(lines))


if __name__ == "__main__":
    main()
