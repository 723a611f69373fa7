#!/usr/bin/env python3
"""The daemon under bursts from the server: two daemons side by side (--before and --after), same run.

  sizes     --sizes BackupSize requests at once over a tree of --files files, the daemon started with an
            open-file limit of 1024:1024 (systemd's soft default, made the hard one too so that the daemon
            cannot raise it)
  listings  --listings ListBackup requests at once of a directory of --entries entries (names of 40 bytes)

For each: requests answered alike (the stand-in's load mode with --load-same: every reply equal to the
first one, sent alone), requests that failed, the time of the burst, the longest wait of a Ping sent every
200 ms beside it (--load-probe), and, polled every 20 ms from /proc, the daemon's most children at once,
most open descriptors and its peak resident memory (VmHWM). The stand-in is the --after build's for both
sides. Trees are made once under /tmp/cairnvault-bench.

  bench/burst_bench.py --before /tmp/main/build/bin --after build/bin [--sizes 2000] [--files 30000]
                       [--listings 300] [--entries 100000]
A count of 0 leaves that burst out.
"""

import argparse
import os
import pathlib
import threading
import time

from bench_harness import add_sides, session_class

BENCH_DIR = pathlib.Path("/tmp/cairnvault-bench")
PROBE_MS = "200"


def made_once(name, make):
    root = BENCH_DIR / name
    if not (root / "complete").exists():
        print(f"making {root} (once)")
        make(root / "backups" / "m" / "d")
        (root / "complete").touch()
    return root / "backups"


def size_tree(files):
    def make(directory):
        for i in range(files):
            sub = directory / f"sub{i % 100}"
            sub.mkdir(parents=True, exist_ok=True)
            (sub / f"f{i}").write_bytes(b"x" * (i % 1000))
    return made_once(f"sizes-{files}", make)


def listing_tree(entries):
    def make(directory):
        directory.mkdir(parents=True)
        for i in range(entries):
            os.close(os.open(directory / f"entry-{i:09d}-".ljust(40, "x"), os.O_CREAT | os.O_WRONLY, 0o644))
    return made_once(f"listing-{entries}", make)


class Watch:
    """Polls the daemon's children, descriptors and VmHWM every 20 ms until stop()."""

    def __init__(self, pid):
        self.pid, self.children, self.descriptors, self.peak_kib = pid, 0, 0, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _count_children(self):
        count = 0
        for entry in os.scandir("/proc"):
            if entry.name.isdigit():
                try:
                    with open(f"/proc/{entry.name}/stat") as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == self.pid:
                            count += 1
                except (OSError, ValueError, IndexError):
                    pass
        return count

    def _run(self):
        while not self._stop.is_set():
            try:
                self.descriptors = max(self.descriptors, len(os.listdir(f"/proc/{self.pid}/fd")))
                with open(f"/proc/{self.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.peak_kib = int(line.split()[1])
            except OSError:
                return
            self.children = max(self.children, self._count_children())
            time.sleep(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join()


def burst(Session, harness, daemon, kind, count, backups, prefix=()):
    harness.BIN = str(daemon)
    args = ["--load", str(count), "--concurrency", str(count), "--kind", kind, "--load-module", "m",
            "--load-dir", "d", "--load-same", "--load-probe", PROBE_MS]
    session = Session(None, standin_args=args, debug=False, config={"backup_dir": str(backups)},
                      node_prefix=list(prefix))
    try:
        session.start()
        watch = Watch(session.node.pid)
        report = session.wait_event(lambda e: e.get("event") == "load", what="load report")
        watch.stop()
        return report, watch
    finally:
        session.stop()


def show(name, report, watch):
    print(f"  {name:<7} answered {report['answered']:5d} of {report['count']}, failed {report['failed']:5d}, "
          f"different {report['different']:4d}, missing {report['missing']:4d}; {report['seconds']:7.2f} s; "
          f"longest Ping {report['probe_max_ms'] / 1000:6.2f} s ({report['probes']} probes); "
          f"children {watch.children:5d}, descriptors {watch.descriptors:5d}, peak {watch.peak_kib / 1024:7.1f} MiB")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_sides(parser)
    parser.add_argument("--sizes", type=int, default=2000)
    parser.add_argument("--files", type=int, default=30_000)
    parser.add_argument("--listings", type=int, default=300)
    parser.add_argument("--entries", type=int, default=100_000)
    parser.add_argument("--timeout", type=float, default=900)
    args = parser.parse_args(argv)

    after = pathlib.Path(args.after).resolve()
    Session = session_class(after, args.timeout)
    import harness
    sides = [("before", pathlib.Path(args.before).resolve() / "cairnvault"), ("after", after / "cairnvault")]

    if args.sizes:
        print(f"{args.sizes} BackupSize at once over {args.files} files, open files 1024:1024")
        backups = size_tree(args.files)
        for name, daemon in sides:
            show(name, *burst(Session, harness, daemon, "backup-size", args.sizes, backups,
                              ["prlimit", "--nofile=1024:1024", "--"]))
    if args.listings:
        print(f"{args.listings} ListBackup at once of {args.entries} entries")
        backups = listing_tree(args.entries)
        for name, daemon in sides:
            show(name, *burst(Session, harness, daemon, "list-backup", args.listings, backups))


if __name__ == "__main__":
    main()
