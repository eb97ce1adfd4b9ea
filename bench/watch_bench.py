#!/usr/bin/env python3
"""The measurements of bench/watch_run (see there); prints a table.

   watch_bench.py BUILD POOL ROUNDS EXPORTS

The end of an export is when the program given to -exec starts: the
watcher starts it once the export's files are written and synced. The
program (sh, which writes one line into a FIFO) takes about a millisecond
to start, which the latencies include.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

build, pool, rounds, exports = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
certlift = os.path.join(build, "certlift")
watch = os.path.join(build, "certlift-watch")
generate = os.path.join(build, "generate_store")
work = tempfile.mkdtemp(prefix="watch-bench-")


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise KeyError(name)


def switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as f:
            for line in f:
                if "ctxt_switches" in line:
                    total += int(line.split()[1])
    return total


class Watcher:
    """certlift-watch in its own output folder, over a store folder."""

    def __init__(self, name, entries, via_link=False):
        self.dir = os.path.join(work, name)
        self.stores = []
        os.makedirs(os.path.join(self.dir, "store"))
        os.makedirs(os.path.join(self.dir, "real"))
        os.makedirs(os.path.join(self.dir, "out"))
        # Two generations with the same names and every certificate and
        # key renewed: every export after a rename rewrites every file.
        for renewed in ("0", "1"):
            path = os.path.join(self.dir, f"gen{renewed}.json")
            subprocess.run([generate, f"--renewed-one-in={renewed}", pool, path,
                            str(entries)], check=True, stdout=subprocess.DEVNULL)
            self.stores.append(path)
        self.store = os.path.join(self.dir, "store", "acme.json")
        self.real = self.store
        if via_link:
            # The store's path is a link to a file in a folder that is not
            # watched: a change there is seen only through SIGHUP.
            self.real = os.path.join(self.dir, "real", "acme.json")
            os.symlink(self.real, self.store)
        shutil.copy(self.stores[0], self.real)
        self.fifo = os.path.join(self.dir, "ended")
        os.mkfifo(self.fifo)
        self.proc = subprocess.Popen(
            [watch, "-acme", self.store, "-exec", "sh", "-c",
             f"echo >> '{self.fifo}'", "sh"],
            cwd=os.path.join(self.dir, "out"))
        # Read and write: the FIFO keeps a writer, so a read waits for the
        # next line instead of finding the end when a program has gone.
        self.ended = os.fdopen(os.open(self.fifo, os.O_RDWR), "r")
        self.ended.readline()  # the first export
        self.generation = 0

    def rename_next(self):
        """Puts the other generation in place by a rename; returns the
        seconds until its export ended."""
        self.generation ^= 1
        temp = self.store + ".new"
        shutil.copy(self.stores[self.generation], temp)
        os.sync()
        start = time.monotonic()
        os.rename(temp, self.store)
        self.ended.readline()
        return time.monotonic() - start

    def hangup_next(self):
        """The other generation, exported at once through SIGHUP."""
        self.generation ^= 1
        temp = self.real + ".new"
        shutil.copy(self.stores[self.generation], temp)
        os.rename(temp, self.real)
        self.proc.send_signal(signal.SIGHUP)
        self.ended.readline()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=5)
        assert status == 0, status


def certlift_run(w):
    """Seconds of a certlift run on the generation in place, in a folder
    that holds the other generation's files: the export the watcher did."""
    out = os.path.join(w.dir, "certlift-out")
    os.makedirs(out, exist_ok=True)
    subprocess.run([certlift, "-acme", w.stores[w.generation ^ 1]], cwd=out, check=True)
    os.sync()
    start = time.monotonic()
    subprocess.run([certlift, "-acme", w.stores[w.generation]], cwd=out, check=True)
    return time.monotonic() - start


rows = []
try:
    with open("/proc/cpuinfo") as f:
        models = [l.split(":", 1)[1].strip() for l in f if l.startswith("model name")]
    print("processor:", models[0] if models else "unknown")
    with open("/proc/loadavg") as f:
        print("load before:", f.read().split()[0])
    for entries in (20, 20000):
        w = Watcher(f"n{entries}", entries)
        latencies, runs = [], []
        for _ in range(rounds):
            latencies.append(w.rename_next())
            runs.append(certlift_run(w))
        lat, run = statistics.median(latencies), statistics.median(runs)
        rows.append((entries, lat, run))
        print(f"{entries} entries: rename to end of export median {lat * 1e3:.1f} ms "
              f"(min {min(latencies) * 1e3:.1f}, max {max(latencies) * 1e3:.1f}); "
              f"certlift run median {run * 1e3:.1f} ms", flush=True)
        if entries == 20:
            before = switches(w.proc.pid)
            time.sleep(10)
            print(f"idle 10 s: {switches(w.proc.pid) - before} context switches", flush=True)
        w.stop()
        if entries == 20:
            w = Watcher("memory", 20, via_link=True)
            for i in range(exports):
                w.hangup_next()
                if i + 1 == 10:
                    after10 = status_field(w.proc.pid, "VmHWM")
            after = status_field(w.proc.pid, "VmHWM")
            print(f"peak memory (VmHWM): {after10} kB after 10 exports, {after} kB after "
                  f"{exports}: {after - after10:+d} kB", flush=True)
        w.stop()
    with open("/proc/loadavg") as f:
        print("load after:", f.read().split()[0])
    # The targets: the stand-still wait (150 ms) + 50 ms for the small
    # store, a certlift run + 50 ms for the large one.
    for entries, lat, run in rows:
        limit = 0.2 if entries == 20 else run + 0.05
        print(f"target {entries} entries: {lat * 1e3:.1f} ms <= {limit * 1e3:.1f} ms: "
              f"{'met' if lat <= limit else 'MISSED'}")
finally:
    shutil.rmtree(work, ignore_errors=True)
