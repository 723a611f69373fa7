#!/usr/bin/env python3
"""How the daemon's background work and a writer of backups share the disk.

A writer stands in for the rsync daemon receiving a backup: dd rewriting a 64 MiB file with direct I/O, one
dd after the other, for as long as a measurement lasts. Against it, through the real daemon and the stand-in
server, with the page cache dropped before every measurement (so that find and the listing read the disk):

  BackupSize of a tree of FILES files, alone and with the writer running; the writer's MiB/s alone and while
  the BackupSize runs; ListBackup of a directory of 500 entries (a different one every run) while the
  writer runs; RemoveBackup (an SQLite commit, synced) while the writer runs.

Each mode starts its own daemon: `as-built` as it is (find and tree removals at SCHED_IDLE, idle I/O
priority and nice 10, everything else at the usual priorities); `idle-daemon` wholly under `ionice -c 3 nice -n 10`, what
IOSchedulingClass=idle and Nice=10 in the unit would do to every thread and child of the daemon.
Runs alternate between the modes; medians are printed. Needs root (it writes /proc/sys/vm/drop_caches).

  bench/priority_bench.py --bin-dir build/bin [--files 200000] [--runs 3] [--modes as-built,idle-daemon]
"""

import argparse
import contextlib
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time

from bench_harness import session_class

ROOT = pathlib.Path("/tmp/cairnvault-priority-bench")
CHUNK_MIB = 64


def build_tree(files):
    marker = ROOT / f"built-{files}"
    if marker.exists():
        return
    shutil.rmtree(ROOT, ignore_errors=True)
    tree = ROOT / "backups" / "m1" / "tree"
    for i in range(files):
        directory = tree / f"d{i // 500:04}"
        if i % 500 == 0:
            directory.mkdir(parents=True)
        (directory / f"f{i % 500:03}").write_bytes(b"x" * 100)
    marker.touch()


def drop_caches():
    os.sync()
    pathlib.Path("/proc/sys/vm/drop_caches").write_text("3\n")


@contextlib.contextmanager
def writer():
    """dd after dd over one file; yields a function giving the MiB written so far."""
    target = ROOT / "writer.bin"
    loop = (f"while :; do dd if=/dev/zero of='{target}' bs=1M count={CHUNK_MIB} oflag=direct conv=notrunc "
            f"status=none && echo; done")
    proc = subprocess.Popen(["bash", "-c", loop], stdout=subprocess.PIPE, text=True, bufsize=1,
                            start_new_session=True)
    rounds = [0]

    def count():
        for _ in proc.stdout:
            rounds[0] += 1

    thread = threading.Thread(target=count, daemon=True)
    thread.start()
    try:
        time.sleep(1)  # under way before the measurement starts
        yield lambda: rounds[0] * CHUNK_MIB
    finally:
        os.killpg(proc.pid, signal.SIGKILL)  # the loop and its dd
        proc.wait()
        thread.join()


def writer_rate(seconds):
    with writer() as written:
        start, mib = time.monotonic(), written()
        time.sleep(seconds)
        return (written() - mib) / (time.monotonic() - start)


class Daemon:
    def __init__(self, Session, mode, harness):
        self.wrapper_dir = pathlib.Path(tempfile.mkdtemp(prefix="priority-bench-"))
        built = harness.BIN
        if mode == "idle-daemon":
            wrapper = self.wrapper_dir / "cairnvault"
            wrapper.write_text(f"#!/bin/sh\nexec ionice -c 3 nice -n 10 '{built}' \"$@\"\n")
            wrapper.chmod(0o755)
            harness.BIN = str(wrapper)
        try:
            self.session = Session(None, config={"backup_dir": str(ROOT / "backups")}, debug=False)
            self.session.start()
        finally:
            harness.BIN = built
        self.counter = 0

    def ask(self, line):
        self.counter += 1
        start = time.monotonic()
        reply = self.session.request(f"{line} id=q{self.counter}")["fields"]["result"]
        if "Success" not in reply:
            raise SystemExit(f"{line}: {reply}")
        return time.monotonic() - start

    def stop(self):
        self.session.stop()
        shutil.rmtree(self.wrapper_dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", default=str(pathlib.Path(__file__).resolve().parents[1] / "build" / "bin"))
    parser.add_argument("--files", type=int, default=200_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--modes", default="as-built,idle-daemon")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("needs root: it drops the page cache before every measurement")

    Session = session_class(args.bin_dir, timeout=600)
    import harness
    build_tree(args.files)
    modes = args.modes.split(",")
    results = {mode: {"size alone": [], "size with writer": [], "writer MiB/s during size": [],
                      "list with writer": [], "queue with writer": []} for mode in modes}
    alone = []
    listed = 0
    for _ in range(args.runs):
        drop_caches()
        alone.append(writer_rate(5))
        for mode in modes:
            daemon = Daemon(Session, mode, harness)
            try:
                r = results[mode]
                drop_caches()
                r["size alone"].append(daemon.ask("BackupSize module=m1 dir=tree"))
                drop_caches()
                with writer() as written:
                    start, mib = time.monotonic(), written()
                    r["size with writer"].append(daemon.ask("BackupSize module=m1 dir=tree"))
                    r["writer MiB/s during size"].append((written() - mib) / (time.monotonic() - start))
                drop_caches()
                with writer():
                    r["list with writer"].append(daemon.ask(f"ListBackup module=m1 dir=tree path=d{listed:04}"))
                    listed += 1
                # A queued removal is an SQLite commit with fsync (synchronous = FULL).
                queued = ROOT / "backups" / "m1" / f"queued{listed:04}"
                queued.mkdir(exist_ok=True)
                drop_caches()
                with writer():
                    r["queue with writer"].append(daemon.ask(f"RemoveBackup module=m1 dir={queued.name}"))
            finally:
                daemon.stop()

    print(f"{args.files} files, {args.runs} runs, page cache dropped before each measurement")
    print(f"writer alone: median {statistics.median(alone):.0f} MiB/s ({', '.join(f'{v:.0f}' for v in alone)})")
    for mode in modes:
        for name, values in results[mode].items():
            unit = "MiB/s" if "MiB/s" in name else "s"
            shown = ", ".join(f"{v:.2f}" for v in values)
            print(f"{mode:<12} {name:<24} median {statistics.median(values):8.2f} {unit}  ({shown})")


if __name__ == "__main__":
    main()
