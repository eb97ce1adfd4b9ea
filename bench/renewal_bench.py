#!/usr/bin/env python3
"""A renewal under certlift-watch against reading the store once.

   renewal_bench.py [--keep-replaced] BUILD POOL ENTRIES ROUNDS [WATCH...]

Two generations of an ENTRIES-entry store that differ in one entry's
certificate and key are renamed over the watched store in turn; each
round times the rename to the end of the export it causes (when the
program of -exec starts: the files are then written and synced), and,
in the same round, `cat` of the store and a certlift run that finds one
entry changed. Each WATCH is another certlift-watch binary (say, a build
of an older commit) measured the same way in the same rounds, and so is
BUILD's renewal_floor: the least a watcher can do for a renewal that keeps
the promises (the store read whole, the pair synced and renamed, the folder
synced before the program starts), bar the check of the store. Prints the
processor's model and a table of medians and ratios to `cat`.

The rename frees the store it replaces, and the file system's work for
that (on ext4 mounted with discard, the commit that the first sync waits
for) falls in the time measured, whoever waits for it. With
--keep-replaced a second name keeps the replaced store until the round is
timed, so that the table shows the watcher's own work alone.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

args = sys.argv[1:]
keep_replaced = args[:1] == ["--keep-replaced"]
args = args[1:] if keep_replaced else args
build, pool, entries, rounds = args[0], args[1], int(args[2]), int(args[3])
watches = [os.path.join(build, "certlift-watch")] + args[4:]
watches += [os.path.join(build, "renewal_floor")]
certlift = os.path.join(build, "certlift")
work = tempfile.mkdtemp(prefix="renewal-bench-")


def processor():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


class Watcher:
    """A certlift-watch over its own store and output folder."""

    def __init__(self, name, binary, stores):
        self.dir = os.path.join(work, name)
        os.makedirs(os.path.join(self.dir, "store"))
        os.makedirs(os.path.join(self.dir, "out"))
        self.stores = stores
        self.store = os.path.join(self.dir, "store", "acme.json")
        shutil.copy(stores[0], self.store)
        self.fifo = os.path.join(self.dir, "ended")
        os.mkfifo(self.fifo)
        self.proc = subprocess.Popen(
            [binary, "-acme", self.store, "-exec", "sh", "-c",
             f"echo >> '{self.fifo}'", "sh"],
            cwd=os.path.join(self.dir, "out"))
        self.ended = os.fdopen(os.open(self.fifo, os.O_RDWR), "r")
        self.ended.readline()  # the first export
        self.generation = 0

    def renew(self):
        """The other generation renamed into place; seconds to its export."""
        self.generation ^= 1
        temp = self.store + ".new"
        shutil.copy(self.stores[self.generation], temp)
        kept = self.store + ".replaced"
        if keep_replaced:
            os.link(self.store, kept)
        os.sync()
        start = time.monotonic()
        os.rename(temp, self.store)
        self.ended.readline()
        took = time.monotonic() - start
        if keep_replaced:
            os.unlink(kept)
        return took

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def timed(args, cwd=None):
    start = time.monotonic()
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


try:
    stores = []
    for renewed in ("0", str(entries)):
        path = os.path.join(work, f"gen{len(stores)}.json")
        subprocess.run([os.path.join(build, "generate_store"), f"--renewed-one-in={renewed}",
                        pool, path, str(entries)], check=True, stdout=subprocess.DEVNULL)
        stores.append(path)
    watchers = [Watcher(f"w{i}", b, stores) for i, b in enumerate(watches)]
    out = os.path.join(work, "certlift-out")
    os.makedirs(out)
    subprocess.run([certlift, "-acme", stores[0]], cwd=out, check=True)
    times = {"cat": [], "certlift": []}
    for i in range(len(watchers)):
        times[i] = []
    for r in range(rounds):
        for i, w in enumerate(watchers):
            times[i].append(w.renew())
        times["cat"].append(timed(["cat", stores[r % 2]]))
        os.sync()
        times["certlift"].append(timed([certlift, "-acme", stores[(r + 1) % 2]], cwd=out))
    for w in watchers:
        w.stop()
    cat = statistics.median(times["cat"])
    print(f"processor: {processor()}")
    print(f"{entries} entries, {os.path.getsize(stores[0]) / 1e6:.0f} MB, one entry renewed, "
          f"{rounds} rounds, medians (min-max)"
          + (", the replaced store kept" if keep_replaced else ""))
    print("| what | time | ratio to cat |\n|---|---|---|")
    rows = [("`cat STORE`", "cat"), ("certlift run, one entry changed", "certlift")]
    rows += [(f"rename to end of export, {watches[i]}", i) for i in range(len(watchers))]
    for name, key in rows:
        v = times[key]
        m = statistics.median(v)
        print(f"| {name} | {m * 1e3:.1f} ms ({min(v) * 1e3:.1f}-{max(v) * 1e3:.1f}) | {m / cat:.2f} |")
finally:
    shutil.rmtree(work, ignore_errors=True)
