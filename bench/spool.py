"""The spool (SPOOL_DIR), side by side in one run:

  W4 with the spool     W4 (4 paced clients, one line per chunk, save type 2,
                        FerretDB with SCRAM) with the spool on, rounds
                        alternating with W4 without it
  replay                a backlog of 100,000 chunks (as an outage leaves it)
                        drained into the database once it answers: documents
                        per second from the first document to the last,
                        against the live per-chunk rate of W4
  rsyslog DA queue      rsyslog's ommongodb behind a disk-assisted action
                        queue, draining 100,000 messages queued while the
                        database was away, timed the same way
  append                the spool's appends from 16 writers (each returns
                        once flushed; flushes shared), against the disk's
                        own flushed write rate (dd oflag=dsync), in MiB/s

Writes bench/SPOOL.md and its section of bench/RESULTS.md.
Usage: python3 bench/spool.py [--rounds N]   (after bench/run.sh has built
everything, or with build-release built with BUILD_BENCH=ON)
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

import sections
from bench import cell
import w4
from w4 import free_port, wait_listening

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
RELEASE = os.path.join(REPO, "build-release")
BACKLOG = 100_000
RSYSLOG_VERSION = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "rsyslog-mongodb"],
                                 capture_output=True, text=True).stdout or "unknown version"


def w4_pass(binary, ferretdb, dbloop, spool, clients=4, lines_each=100):
    settings = "SPOOL_DIR=spool\n" if spool else ""
    return w4.service_pass(binary, ferretdb, dbloop, clients, lines_each, settings=settings)[0]


def replay_pass(binary, spool_bench, ferretdb, dbloop):
    """Documents per second while the service drains a spooled backlog."""
    ferretdb.drop(dbloop, "log")
    work = tempfile.mkdtemp(prefix="logcollector-bench-spool-")
    try:
        spool = os.path.join(work, "spool")
        os.makedirs(spool)
        # Lines of about W4's size, one chunk each.
        subprocess.run([spool_bench, "fill", spool, str(BACKLOG), "80"], check=True,
                       capture_output=True)
        service = w4.Service(binary, "127.0.0.1", ferretdb.port, ferretdb.user, ferretdb.password,
                             settings="SPOOL_DIR=%s\n" % spool)
        try:
            service.wait(lambda: service.replayed_empty, timeout=600)
            first, last = service.first_replay, service.last_replay
        finally:
            service.stop()
        documents = ferretdb.count(dbloop, "log")
        return documents, documents / (last - first)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def rsyslog_queue_pass(loadgen, dbloop, disk, count=BACKLOG):
    """rsyslog, ommongodb behind an action queue (disk-assisted, or in
    memory only): the database away while the messages arrive, then
    started; documents per second from the first document to the last.
    None when rsyslog ended on its own (it crashed)."""
    work = tempfile.mkdtemp(prefix="logcollector-bench-rsyslog-da-")
    db_port = free_port()
    port = free_port()
    user, password = "bench", os.urandom(12).hex()
    conf = os.path.join(work, "rsyslog.conf")
    stats = os.path.join(work, "stats")
    with open(conf, "w") as f:
        f.write('global(workDirectory="%s" net.enableDNS="off")\n' % work)
        # The action's counts every second: counting a large collection
        # costs the server seconds, which would slow what is measured.
        f.write('module(load="impstats" interval="1" log.syslog="off" log.file="%s")\n' % stats)
        f.write('module(load="imtcp")\nmodule(load="ommongodb")\n')
        f.write('input(type="imtcp" address="127.0.0.1" port="%d")\n' % port)
        # Disk-assisted: the in-memory part spills to files past its
        # watermark. The action retries for ever, every second; the
        # client's server selection gives up after a second, not 30.
        queue = ('queue.filename="da" queue.highWatermark="1000" queue.lowWatermark="500" '
                 'queue.saveOnShutdown="on" queue.checkpointInterval="1000" ' if disk else "")
        f.write('if $inputname == "imtcp" then action(name="mongo" type="ommongodb" '
                'uristr="mongodb://%s:%s@127.0.0.1:%d/?authSource=admin&serverSelectionTimeoutMS=1000" '
                'db="logdb" collection="rsyslog" queue.type="LinkedList" queue.size="200000" %s'
                'action.resumeRetryCount="-1" action.resumeInterval="1")\n'
                % (user, password, db_port, queue))
    process = subprocess.Popen(["/usr/sbin/rsyslogd", "-n", "-iNONE", "-f", conf],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ferretdb = None

    def queued():
        """Messages in the action's queue, its memory and disk parts, at
        the last count."""
        sizes = {}
        try:
            with open(stats) as f:
                for name, size in re.findall(r"mongo queue(\[DA\])?: origin=core\.queue size=(\d+)",
                                             f.read()):
                    sizes[name] = int(size)
        except FileNotFoundError:
            pass
        return sum(sizes.values()) if sizes else None

    try:
        wait_listening(port)
        subprocess.run([loadgen, "lines", "127.0.0.1", str(port), str(count)], check=True,
                       stdout=subprocess.DEVNULL)
        # Queued (spilled to disk) while the database is away.
        deadline = time.time() + 60
        while disk and not any(name.startswith("da.") for name in os.listdir(work)):
            if time.time() > deadline:
                raise RuntimeError("rsyslog did not spill its queue to disk")
            time.sleep(0.1)
        time.sleep(2)
        if queued() != count:
            raise RuntimeError("rsyslog holds %s of %d messages" % (queued(), count))
        ferretdb = w4.FerretDB(port=db_port, user=user, password=password)
        first = None
        deadline = time.time() + 900
        while True:
            if process.poll() is not None:
                return None, None
            left = queued()
            now = time.time()
            if left < count and first is None:
                first = now
            if left == 0:
                return ferretdb.count(dbloop, "rsyslog"), count / (now - first)
            if now > deadline:
                raise RuntimeError("rsyslog stored %d of %d" % (count - left, count))
            time.sleep(0.2)
    finally:
        process.kill()
        process.wait()
        if ferretdb:
            ferretdb.stop()
        shutil.rmtree(work, ignore_errors=True)


def append_pass(spool_bench, record_bytes, writers=16, seconds=5):
    work = tempfile.mkdtemp(prefix="logcollector-bench-append-", dir=REPO)
    try:
        out = subprocess.run([spool_bench, "append", work, str(writers), str(seconds),
                              str(record_bytes)], check=True, capture_output=True, text=True).stdout
        return float(re.search(r'"mib_per_s": ([0-9.]+)', out).group(1))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def dd_pass(block_bytes, seconds=5):
    """The disk's flushed write rate: dd, each block written through."""
    work = tempfile.mkdtemp(prefix="logcollector-bench-dd-", dir=REPO)
    try:
        count = 1
        while True:  # enough blocks for about the given time
            start = time.time()
            out = subprocess.run(["dd", "if=/dev/zero", "of=" + os.path.join(work, "f"),
                                  "bs=%d" % block_bytes, "count=%d" % count, "oflag=dsync"],
                                 check=True, capture_output=True, text=True).stderr
            took = time.time() - start
            if took >= seconds or count >= 1 << 20:
                break
            count = max(count * 2, int(count * seconds / max(took, 0.01)))
        copied = re.search(r"(\d+) bytes", out).group(1)
        return int(copied) / took / (1 << 20)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--binary", default=os.path.join(RELEASE, "logcollector"))
    parser.add_argument("--results", default=os.path.join(HERE, "SPOOL.md"))
    options = parser.parse_args()
    dbloop = os.path.join(RELEASE, "bench", "dbloop")
    spool_bench = os.path.join(RELEASE, "bench", "spool_bench")
    loadgen = os.path.join(HERE, "build", "loadgen")

    figures = {k: [] for k in ("w4", "w4 spool", "replay", "rsyslog", "rsyslog memory",
                               "append 4k", "append 64k", "dd 4k", "dd 64k")}
    crashes = {"rsyslog": 0, "rsyslog memory": 0}
    ferretdb = w4.FerretDB()
    try:
        for round_ in range(options.rounds):
            # Interleaved, so that drift in the machine touches both alike.
            figures["w4"].append(w4_pass(options.binary, ferretdb, dbloop, False))
            figures["w4 spool"].append(w4_pass(options.binary, ferretdb, dbloop, True))
            documents, rate = replay_pass(options.binary, spool_bench, ferretdb, dbloop)
            if documents != BACKLOG:
                raise RuntimeError("the replay stored %d of %d" % (documents, BACKLOG))
            figures["replay"].append(rate)
            for disk, name in ((True, "rsyslog"), (False, "rsyslog memory")):
                rate = rsyslog_queue_pass(loadgen, dbloop, disk)[1]
                if rate is None:
                    crashes[name] += 1
                else:
                    figures[name].append(rate)
            for size, name in ((4096, "4k"), (65536, "64k")):
                figures["append " + name].append(append_pass(spool_bench, size))
                figures["dd " + name].append(dd_pass(size))
            print("round %d of %d done" % (round_ + 1, options.rounds), flush=True)
    finally:
        ferretdb.stop()

    med = {k: statistics.median(v) for k, v in figures.items() if v}

    def rsyslog_row(what, key):
        crashed = "; rsyslog crashed in %d of %d rounds" % (crashes[key], options.rounds) \
            if crashes[key] else ""
        if not figures[key]:
            return ("| rsyslog ommongodb draining the same count from its %s, "
                    "documents/s | – | none measured%s |" % (what, crashed))
        return ("| rsyslog ommongodb draining the same count from its %s, documents/s "
                "| %s | service ÷ rsyslog %.1f%s |" % (what, cell(figures[key], 0),
                                                     med["replay"] / med[key], crashed))
    lines = [
        "## The spool: W4 with it, a backlog's replay, appends (%d rounds; median (min–max))"
        % options.rounds,
        "",
        "| what | figure | ratio |",
        "|---|---|---|",
        "| W4 without the spool, documents/s | %s | 1.00 |" % cell(figures["w4"]),
        "| W4 with the spool, documents/s | %s | %.2f × without (target ≥ 0.9) |"
        % (cell(figures["w4 spool"]), med["w4 spool"] / med["w4"]),
        "| replay of a %s-chunk backlog, documents/s | %s | %.1f × W4's live rate (target ≥ 5) |"
        % (format(BACKLOG, ","), cell(figures["replay"], 0), med["replay"] / med["w4"]),
        rsyslog_row("disk-assisted action queue", "rsyslog"),
        rsyslog_row("action queue in memory only (lost in a crash; for context)", "rsyslog memory"),
        "| spool append, 16 writers, 4 KiB records, MiB/s | %s | %.2f × dd |"
        % (cell(figures["append 4k"]), med["append 4k"] / med["dd 4k"]),
        "| dd oflag=dsync, 4 KiB blocks, MiB/s (the disk's flushed rate) | %s | 1.00 |"
        % cell(figures["dd 4k"]),
        "| spool append, 16 writers, 64 KiB records, MiB/s | %s | %.2f × dd |"
        % (cell(figures["append 64k"]), med["append 64k"] / med["dd 64k"]),
        "| dd oflag=dsync, 64 KiB blocks, MiB/s | %s | 1.00 |" % cell(figures["dd 64k"]),
        "",
    ]
    if crashes["rsyslog"]:
        lines += ["rsyslog (%s) ended on its own once the database was back, with the messages "
                  "it had spilled to disk still queued: the kernel logged a segfault in its "
                  "action queue's thread (`rs:mongo queue`)." % RSYSLOG_VERSION, ""]
    sections.publish(options.results, "\n".join(lines))


if __name__ == "__main__":
    main()
