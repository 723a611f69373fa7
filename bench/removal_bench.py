#!/usr/bin/env python3
"""RemoveBackup's latency and the removal's speed: two daemons side by side (--before and --after), same run.

  latency   --requests RemoveBackup requests one after another, each of a backup of --files-each small files,
            through the stand-in server: the round trip of each, from the line sent to the reply received
            (the daemon checks the backup, queues it and renames it aside)
  speed     the removal worker's removal of one backup of --files files in 100 directories: from its line
            "Removing backup at" to its line "Removed backup at", as they reach the script; and, for scale,
            `rm -rf` of the same tree made the same way. Each tree is synced to its disk before it is removed,
            as a backup removed has long been: a tree still only in the page cache goes without a write under
            rm -rf, while the worker, which syncs its file system as it goes, first writes it out

The two daemons alternate, --runs times each; medians (and the latency's 90th percentile) are printed with
the ratio after/before. Backups are made afresh in --where (default /tmp: a real disk, whose syncs count) for
every run. Build the before side from another revision elsewhere:

  bench/removal_bench.py --before /tmp/main/build/bin --after build/bin [--runs 5] [--requests 200]
                         [--files-each 20] [--files 100000]
"""

import os
import pathlib
import statistics
import subprocess
import tempfile
import time

from bench_harness import daemons_side_by_side, p90, side_by_side_parser


def make_backup(directory, files):
    for i in range(files):
        sub = directory / f"sub{i % 100}"
        sub.mkdir(parents=True, exist_ok=True)
        (sub / f"f{i}").write_bytes(b"x" * (i % 512))


def latencies(Session, harness, daemon, where, requests, files_each):
    harness.BIN = str(daemon)
    with tempfile.TemporaryDirectory(dir=where) as root:
        backups = pathlib.Path(root) / "backups"
        for n in range(requests):
            make_backup(backups / "m" / f"b{n}", files_each)
        session = Session(None, debug=False, config={"backup_dir": str(backups)})
        try:
            session.start()
            took = []
            for n in range(requests):
                started = time.perf_counter()
                reply = session.request(f"RemoveBackup id={n} module=m dir=b{n}")
                took.append(time.perf_counter() - started)
                assert reply["fields"]["result"] == {"Success": 0}, reply
            return took
        finally:
            session.stop()


def removal_seconds(Session, harness, daemon, where, files):
    harness.BIN = str(daemon)
    with tempfile.TemporaryDirectory(dir=where) as root:
        backups = pathlib.Path(root) / "backups"
        make_backup(backups / "m" / "big", files)
        os.sync()
        session = Session(None, debug=False, config={"backup_dir": str(backups)})
        try:
            session.start()
            after = len(session.log_lines())
            session.request("RemoveBackup id=big module=m dir=big")
            session.wait_log("Removing backup at", after)
            started = time.perf_counter()
            session.wait_log("Removed backup at", after)
            return time.perf_counter() - started
        finally:
            session.stop()


def rm_seconds(where, files):
    with tempfile.TemporaryDirectory(dir=where) as root:
        tree = pathlib.Path(root) / "big"
        make_backup(tree, files)
        os.sync()
        started = time.perf_counter()
        subprocess.run(["rm", "-rf", str(tree)], check=True)
        return time.perf_counter() - started


def main(argv=None):
    parser = side_by_side_parser(__doc__)
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--files-each", type=int, default=20)
    parser.add_argument("--files", type=int, default=100_000)
    args = parser.parse_args(argv)

    Session, harness, sides = daemons_side_by_side(args)
    taken = {name: [] for name in sides}
    removed = {name: [] for name in sides}
    rm = []
    for run in range(args.runs):
        for name, daemon in sides.items():
            taken[name] += latencies(Session, harness, daemon, args.where, args.requests, args.files_each)
            removed[name].append(removal_seconds(Session, harness, daemon, args.where, args.files))
        rm.append(rm_seconds(args.where, args.files))
        print(f"run {run + 1} of {args.runs} done")

    print(f"RemoveBackup, {args.requests} one after another per run, {args.runs} runs (ms)")
    for name in sides:
        print(f"  {name:<7} median {statistics.median(taken[name]) * 1000:7.2f}  p90 {p90(taken[name]) * 1000:7.2f}")
    print(f"  after/before median {statistics.median(taken['after']) / statistics.median(taken['before']):.2f}")
    print(f"Removal of {args.files} files by the worker (s)")
    for name in sides:
        print(f"  {name:<7} median {statistics.median(removed[name]):7.2f}  runs {[round(s, 2) for s in removed[name]]}")
    print(f"  {'rm -rf':<7} median {statistics.median(rm):7.2f}  runs {[round(s, 2) for s in rm]}")
    print(f"  after/before median {statistics.median(removed['after']) / statistics.median(removed['before']):.2f}")
    for name in sides:
        print(f"  {name}/rm -rf median {statistics.median(removed[name]) / statistics.median(rm):.2f}")


if __name__ == "__main__":
    main()
