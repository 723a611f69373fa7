#!/usr/bin/env python3
"""BackupSize and ListBackup through the daemon against the bare commands that do the same work.

  BackupSize (skip_hardlinks false) of a tree of FILES files   vs  find DIR -type f -printf '%s\\n' | awk sum
  ListBackup of a directory of ENTRIES entries                 vs  find DIR -maxdepth 1 -printf '%y %f\\n'

The trees are made once under /tmp/cairnvault-bench (kept for the next run; --rebuild makes them again).
Each side runs --runs times after one warm-up, alternating, and the medians and their ratio are printed.
A daemon-side time is the whole round trip seen by the stand-in server: request written, reply decoded and
printed by the stand-in, read here. Needs a build: --bin-dir build/bin (cairnvault and cairnvault-standin).

  bench/storage_bench.py --bin-dir build/bin [--files 200000] [--entries 100000] [--runs 7]
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import time

from bench_harness import SOURCE_DIR, session_class

ROOT = pathlib.Path("/tmp/cairnvault-bench")


def build_trees(files, entries, rebuild):
    marker = ROOT / f"built-{files}-{entries}"
    if marker.exists() and not rebuild:
        return
    shutil.rmtree(ROOT, ignore_errors=True)
    sized = ROOT / "backups" / "m1" / "sized"
    # 200 files a directory, 20 directories a level: a shape like a real backup's.
    for i in range(files):
        directory = sized / f"d{i // 4000:03}" / f"e{i // 200 % 20:02}"
        if i % 200 == 0:
            directory.mkdir(parents=True, exist_ok=True)
        (directory / f"f{i:07}").write_bytes(b"x" * (i % 4096))
    wide = ROOT / "backups" / "m1" / "wide"
    wide.mkdir(parents=True)
    for i in range(entries):
        if i % 10 == 0:
            (wide / f"dir{i:07}").mkdir()
        else:
            (wide / f"file{i:07}").touch()
    marker.touch()


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def compare(name, daemon_side, bare_side, runs):
    daemon_side()
    bare_side()  # warm-up, also fills the page cache for both
    daemon_times, bare_times = [], []
    for _ in range(runs):
        t, daemon_value = timed(daemon_side)
        daemon_times.append(t)
        t, bare_value = timed(bare_side)
        bare_times.append(t)
    if daemon_value != bare_value:
        raise SystemExit(f"{name}: the daemon says {daemon_value!r}, the bare command {bare_value!r}")
    d, b = statistics.median(daemon_times), statistics.median(bare_times)
    print(f"{name:<11} daemon median {d * 1000:8.1f} ms (min {min(daemon_times) * 1000:.1f}, max "
          f"{max(daemon_times) * 1000:.1f})  bare median {b * 1000:8.1f} ms (min {min(bare_times) * 1000:.1f}, "
          f"max {max(bare_times) * 1000:.1f})  ratio daemon/bare {d / b:5.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", default=str(SOURCE_DIR / "build" / "bin"))
    parser.add_argument("--files", type=int, default=200_000)
    parser.add_argument("--entries", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--rebuild", action="store_true")
    args = parser.parse_args()

    Session = session_class(args.bin_dir, timeout=300)
    build_trees(args.files, args.entries, args.rebuild)
    sized = ROOT / "backups" / "m1" / "sized"
    wide = ROOT / "backups" / "m1" / "wide"

    session = Session(None, config={"backup_dir": str(ROOT / "backups")}, debug=False)
    try:
        session.start()
        counter = iter(range(1, 1 << 30))

        def ask(line):
            reply = session.request(f"{line} id=b{next(counter)}")["fields"]["result"]
            if "Success" not in reply:
                raise SystemExit(f"{line}: {reply}")
            return reply["Success"]

        def bare_size():
            out = subprocess.run(f"find '{sized}' -type f -printf '%s\\n' | awk '{{s += $1}} END {{print s + 0}}'",
                                 shell=True, check=True, capture_output=True, text=True).stdout
            return int(out)

        def daemon_list():
            return sorted((("Dir" in e), next(iter(e.values()))) for e in ask("ListBackup module=m1 dir=wide path=\"\""))

        def bare_list():
            out = subprocess.run(["find", str(wide), "-maxdepth", "1", "-printf", "%y %f\\n"], check=True,
                                 capture_output=True, text=True).stdout.splitlines()[1:]  # line 1 is DIR itself
            return sorted((kind == "d", name) for kind, name in (line.split(" ", 1) for line in out))

        print(f"{args.files} files, {args.entries} entries, {args.runs} runs a side, {os.cpu_count()} cpus")
        compare("BackupSize", lambda: ask("BackupSize module=m1 dir=sized"), bare_size, args.runs)
        compare("ListBackup", daemon_list, bare_list, args.runs)
    finally:
        session.stop()


if __name__ == "__main__":
    main()
