"""One sender against fifty, and what the limits on senders cost, side by
side in one run:

  fairness   fifty paced senders (one line each every 20 ms) alone, then
             beside one sender flooding on 8 connections (bench/
             fairness_bench.cpp): the paced lines' 99th-percentile time
             from send to stored, the bytes they lost, and the rate at
             which the flood was stored, for
               service            no limits
               service+limits     SENDER_RATE_LIMIT=4MiB,
                                  MAX_CONNECTIONS_PER_SENDER=16
               rsyslog+limits     imtcp with MaxSessions and a rate limit
                                  (RateLimit.Interval 1 s, RateLimit.Burst
                                  40,000 messages: about 4 MB/s of the
                                  flood's 100-byte lines)
               syslog-ng+limits   network source with max-connections(60)
  W1, W2     the service with the keys unset against the build before them
             (--baseline), and W1 with SENDER_RATE_LIMIT above W1's rate
             (its four clients are one sender): CPU per GiB

Writes bench/FAIRNESS.md and its section of bench/RESULTS.md.
Usage: python3 bench/fairness.py --baseline OLD_BINARY [--rounds N]
(after bench/run.sh has built everything, or with build-release built with
BUILD_BENCH=ON and bench/build holding loadgen and syslog-ng)
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys

import bench
import sections
from bench import Target, cell

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
RELEASE = os.path.join(REPO, "build-release")
SERVICE_LIMITS = "SENDER_RATE_LIMIT=4MiB\nMAX_CONNECTIONS_PER_SENDER=16\n"
ABOVE_W1 = "SENDER_RATE_LIMIT=64GiB\n"
FLOOD_MOST = 256 << 20
W2_PAIRS = 6
W1_REPEATS = 4


class LimitedTarget(Target):
    """A target with the limits its kind names."""

    def __init__(self, kind, options, settings=""):
        self.settings = settings
        self.process = None
        try:
            super().__init__(kind, options)
        except RuntimeError as failure:
            # Said with what became of the target, for the run's log.
            state = "still running" if self.process and self.process.poll() is None else (
                "ended with status %s" % (self.process.returncode if self.process else "unknown"))
            if self.process and self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            shutil.rmtree(self.dir, ignore_errors=True)
            raise RuntimeError("%s (%s, %s)" % (failure, kind, state)) from failure

    def _service(self, options, save_type, credentials):
        command = super()._service(options, save_type, credentials)
        with open(os.path.join(self.dir, "config", "app.env"), "a") as f:
            f.write(self.settings)
        return command

    def _rsyslog(self, options):
        return self._edited(super()._rsyslog(options), [
            ('module(load="imtcp" maxSessions="20000")', 'module(load="imtcp" maxSessions="200")'),
            ('input(type="imtcp" address="127.0.0.1" port="%d")' % self.port,
             'input(type="imtcp" address="127.0.0.1" port="%d" '
             'RateLimit.Interval="1" RateLimit.Burst="40000")' % self.port)])

    def _syslog_ng(self, options):
        return self._edited(super()._syslog_ng(options),
                            [("max-connections(20000)", "max-connections(60)")])

    @staticmethod
    def _edited(command, replacements):
        """The daemon's command, its configuration file (after -f) edited."""
        conf = command[command.index("-f") + 1]
        with open(conf) as f:
            text = f.read()
        for old, new in replacements:
            text = text.replace(old, new)
        with open(conf, "w") as f:
            f.write(text)
        return command


def started(kind, options, settings=""):
    """A target that listens; one that does not within the bound is said and
    started once more."""
    try:
        return LimitedTarget(kind, options, settings)
    except RuntimeError as failure:
        print("note: %s; starting it again" % failure, file=sys.stderr, flush=True)
        return LimitedTarget(kind, options, settings)


def fairness_pass(target, flood):
    output = subprocess.run([os.path.join(RELEASE, "bench", "fairness_bench"), str(target.port),
                             target.log_dir, "1" if flood else "0", "8" if flood else "4", str(FLOOD_MOST)],
                            check=True, capture_output=True, text=True).stdout
    return {key: float(value) for key, value in (line.split() for line in output.splitlines())}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(RELEASE, "logcollector"))
    parser.add_argument("--baseline", required=True,
                        help="the service built from the commit before the limits")
    parser.add_argument("--syslog-ng", default=os.path.join(bench.BUILD, "syslog-ng"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--results", default=os.path.join(HERE, "FAIRNESS.md"))
    options = parser.parse_args()
    baseline = argparse.Namespace(**vars(options))
    baseline.binary = options.baseline

    fair_kinds = [("service", ""), ("service+limits", SERVICE_LIMITS), ("rsyslog+limits", ""),
                  ("syslog-ng+limits", "")]
    fair = {(k, f): [] for k, _ in fair_kinds for f in (False, True)}
    w1 = {k: [] for k in ("before", "after", "after+limit")}
    w2 = {k: [] for k in ("before", "after")}
    for _ in range(options.rounds):
        for kind, settings in fair_kinds:
            for flood in (False, True):
                target = started(kind, options, settings)
                try:
                    fair[(kind, flood)].append(fairness_pass(target, flood))
                finally:
                    target.stop()
                    # The flood's files written back before the next target
                    # starts: a start behind a long write-back stalls.
                    os.sync()
        for _ in range(W1_REPEATS):  # W1 is quick: several times per round
            for key, opts, settings in (("before", baseline, ""), ("after", options, ""),
                                        ("after+limit", options, ABOVE_W1)):
                target = started("service", opts, settings)
                try:
                    w1[key].append(bench.w1_bulk(target))
                finally:
                    target.stop()
        # W2 in pairs, before and after one right after the other: its
        # rate swings by a fifth from run to run, its CPU per chunk less.
        for _ in range(W2_PAIRS):
            for key, opts in (("before", baseline), ("after", options)):
                target = started("service", opts)
                try:
                    per_chunk = []
                    rate, cpu = bench.w2_lines(target, per_chunk=per_chunk)
                    w2[key].append((rate, cpu, per_chunk[0]))
                finally:
                    target.stop()
    report(options, fair_kinds, fair, w1, w2)


def report(options, fair_kinds, fair, w1, w2):
    def values(kind, flood, key):
        return [run[key] for run in fair[(kind, flood)]]

    lines = [
        "## Fairness: one sender floods beside fifty paced ones (%d rounds; median (min–max))"
        % options.rounds,
        "",
        "Fifty senders (127.0.0.10–59) each send one numbered line every 20 ms; beside them one "
        "sender (127.0.0.2) writes as fast as it can on 8 connections for 8 s (at most 256 MiB). "
        "Latency is from just before a paced line's write to the end of the first read (every "
        "millisecond) that finds it in the stored files; lost bytes are the paced senders' bytes "
        "never stored; the flood's stored rate is taken from 1.5 s on, while it is sent (a flood "
        "whose 256 MiB were taken sooner shows none). `bench/fairness.py`.",
        "",
        "| target | paced p99 alone, ms | paced p99 beside the flood, ms | × alone | paced bytes "
        "lost (of all 50) | most lost by one paced sender | flood stored, MiB/s |",
        "|---|---|---|---|---|---|---|",
    ]
    for kind, _ in fair_kinds:
        alone = values(kind, False, "paced_p99_ms")
        flooded = values(kind, True, "paced_p99_ms")
        lines.append("| %s | %s | %s | %.1f | %s | %s | %s |" % (
            kind, cell(alone, 2), cell(flooded, 2),
            statistics.median(flooded) / statistics.median(alone),
            cell(values(kind, True, "paced_lost_bytes"), 0),
            cell(values(kind, True, "paced_most_lost_bytes"), 0),
            cell(values(kind, True, "flood_stored_mib_s"))))
    lines += [
        "",
        "`service+limits`: `SENDER_RATE_LIMIT=4MiB`, `MAX_CONNECTIONS_PER_SENDER=16`. "
        "`rsyslog+limits`: imtcp `maxSessions=\"200\"`, `RateLimit.Interval=\"1\"`, "
        "`RateLimit.Burst=\"40000\"` (per listener: all senders share it; what is over it is "
        "discarded). `syslog-ng+limits`: `max-connections(60)` (all senders together). The "
        "flood's bytes stored and lost: %s." % "; ".join(
            "%s %s of %s MiB" % (kind, "%.0f" % (statistics.median(values(kind, True, "flood_stored_bytes")) / (1 << 20)),
                                 "%.0f" % (statistics.median(values(kind, True, "flood_sent_bytes")) / (1 << 20)))
            for kind, _ in fair_kinds),
        "",
        "### What the limits cost (the same rounds)",
        "",
        "| workload | before the limits | keys unset | ratio | `SENDER_RATE_LIMIT` above W1's rate | ratio to unset |",
        "|---|---|---|---|---|---|",
    ]
    w1cpu = {k: [run[1] for run in v] for k, v in w1.items()}
    w1rate = {k: [run[0] for run in v] for k, v in w1.items()}
    lines.append("| W1 CPU s per GiB | %s | %s | %.2f | %s | %.2f |" % (
        cell(w1cpu["before"], 2), cell(w1cpu["after"], 2),
        statistics.median(w1cpu["after"]) / statistics.median(w1cpu["before"]),
        cell(w1cpu["after+limit"], 2),
        statistics.median(w1cpu["after+limit"]) / statistics.median(w1cpu["after"])))

    def pair_ratios(numerator, denominator):
        ratios = [a / b for a, b in zip(w1cpu[numerator], w1cpu[denominator])]
        return "%.3f (%.3f–%.3f)" % (statistics.median(ratios), min(ratios), max(ratios))
    lines.append("| W1 CPU per GiB, median of the ratios of runs made one right after the other "
                 "| | | %s | | %s |" % (pair_ratios("after", "before"),
                                        pair_ratios("after+limit", "after")))
    lines.append("| W1 MiB/s | %s | %s | %.2f | %s | %.2f |" % (
        cell(w1rate["before"]), cell(w1rate["after"]),
        statistics.median(w1rate["after"]) / statistics.median(w1rate["before"]),
        cell(w1rate["after+limit"]),
        statistics.median(w1rate["after+limit"]) / statistics.median(w1rate["after"])))
    w2rate = {k: [run[0] for run in v] for k, v in w2.items()}
    w2cpu = {k: [run[1] for run in v] for k, v in w2.items()}
    lines.append("| W2 lines/s | %s | %s | %.2f | – | – |" % (
        cell(w2rate["before"], 0), cell(w2rate["after"], 0),
        statistics.median(w2rate["after"]) / statistics.median(w2rate["before"])))
    lines.append("| W2 CPU s | %s | %s | %.2f | – | – |" % (
        cell(w2cpu["before"], 2), cell(w2cpu["after"], 2),
        statistics.median(w2cpu["after"]) / statistics.median(w2cpu["before"])))
    per_chunk = {k: [run[2] for run in v] for k, v in w2.items()}
    pairs = [a / b for a, b in zip(per_chunk["after"], per_chunk["before"])]
    lines.append("| W2 CPU µs per chunk (%d pairs, each run right after the other; ratio: median "
                 "of the pairs' ratios) | %s | %s | %.3f (%.3f–%.3f) | – | – |" % (
                     len(pairs), cell(per_chunk["before"], 2), cell(per_chunk["after"], 2),
                     statistics.median(pairs), min(pairs), max(pairs)))
    lines.append("")
    sections.publish(options.results, "\n".join(lines))


if __name__ == "__main__":
    main()
