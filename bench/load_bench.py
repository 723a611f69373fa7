#!/usr/bin/env python3
"""Request throughput and latency through the daemon, against the bare limit of the protocol over TLS.

  daemon      the stand-in server in load mode (--load N --concurrency C) against the real cairnvault
  baseline    the same stand-in against cairnvault-echo-peer, which logs in like the node and answers each Ping
              with a Pong directly (one thread, no channels, no tasks, one write and flush per packet)
  8 threads   the echo peer with --threads 8: the same loop run by as many threads as the daemon has
              workers, each step free to resume on another thread: the floor of the daemon's thread model

Ping/Pong runs at C = 1 and C = 64, the three sides alternating, --runs times each after one warm-up; the
medians of requests/s, p50 and p99 latency and the ratios daemon/baseline and daemon/8 threads of
requests/s are printed. Then,
for information, StorageInfo, BackupSize and ListBackup through the daemon at C = 64 (a small backup made
in the workspace). At the end the memory benchmark (memory_bench.py) runs, unless --no-memory.

With --before-bin-dir DIR the daemon of another build (git main, say) runs as a fourth side, alternating with
the others, and the information kinds run on both daemons, alternating; the ratios before/after are printed.

Each load run is a fresh pair of processes; the clock of a run is the stand-in's, from its first request
written to its last reply read (start-up and log-in are outside it). Needs a build: --bin-dir build/bin.

  bench/load_bench.py --bin-dir build/bin [--requests 20000] [--runs 5] [--no-memory] [--before-bin-dir DIR]
"""

import argparse
import os
import pathlib
import statistics
import subprocess

import memory_bench
from bench_harness import SOURCE_DIR, session_class
from memory_bench import use_daemon

CONCURRENCIES = (1, 64)
WORKER_THREADS = 8
INFO_KINDS = ("storage-info", "backup-size", "list-backup")


def load_args(requests, concurrency, kind):
    return ["--load", str(requests), "--concurrency", str(concurrency), "--kind", kind,
            "--load-module", "m", "--load-dir", "d"]


def report_of(session, timeout):
    report = session.wait_event(lambda e: e.get("event") == "load", timeout=timeout, what="load report")
    if report["errors"]:
        raise SystemExit(f"load run with errors: {report}")
    return report


def through_daemon(Session, requests, concurrency, kind, timeout):
    session = Session(None, standin_args=load_args(requests, concurrency, kind), debug=False)
    try:
        backup = session.backup_dir / "m" / "d"
        for i in range(20):
            (backup / f"sub{i % 4}").mkdir(parents=True, exist_ok=True)
            (backup / f"sub{i % 4}" / f"f{i}").write_bytes(b"x" * (i * 100))
        session.start()
        return report_of(session, timeout)
    finally:
        session.stop()


def through_baseline(Session, bin_dir, requests, concurrency, timeout, threads=1):
    session = Session(None, standin_args=load_args(requests, concurrency, "ping"))
    peer = None
    try:
        session.start_server()
        session.write_config()
        peer = subprocess.Popen([str(bin_dir / "cairnvault-echo-peer"), "-c", str(session.config_path),
                                 "--threads", str(threads)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return report_of(session, timeout)
    finally:
        session.stop()
        if peer is not None:
            peer.wait(10)


def median_of(reports, key):
    return statistics.median(r[key] for r in reports)


def line(name, reports):
    return (f"{name:<22} {median_of(reports, 'per_second'):10.0f} req/s   p50 {median_of(reports, 'p50_ms'):7.3f} ms"
            f"   p99 {median_of(reports, 'p99_ms'):7.3f} ms   (req/s min {min(r['per_second'] for r in reports):.0f}"
            f", max {max(r['per_second'] for r in reports):.0f})")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", default=str(SOURCE_DIR / "build" / "bin"))
    parser.add_argument("--requests", type=int, default=20_000, help="requests per load run")
    parser.add_argument("--runs", type=int, default=5, help="measured runs per side and concurrency")
    parser.add_argument("--timeout", type=float, default=300, help="seconds one load run may take")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory benchmark at the end")
    parser.add_argument("--before-bin-dir", help="a build whose daemon is measured beside, alternating")
    args = parser.parse_args(argv)

    bin_dir = pathlib.Path(args.bin_dir).resolve()
    Session = session_class(bin_dir, args.timeout)
    daemons = [("daemon", bin_dir / "cairnvault")]
    if args.before_bin_dir:
        daemons.append(("before", pathlib.Path(args.before_bin_dir).resolve() / "cairnvault"))

    def each_daemon(run):
        """{label: report} of `run` through each daemon in turn."""
        reports = {}
        for label, binary in daemons:
            use_daemon(binary)
            reports[label] = run()
        use_daemon(daemons[0][1])
        return reports

    def compare(name, measured):
        if len(measured) > 1:
            print(f"{name} ratio before/daemon (req/s): "
                  f"{median_of(measured['before'], 'per_second') / median_of(measured['daemon'], 'per_second'):.2f}")

    print(f"{args.requests} requests a run, {args.runs} runs a side, {os.cpu_count()} cpus")
    for concurrency in CONCURRENCIES:
        measured, baseline, threaded = {label: [] for label, _ in daemons}, [], []
        each_daemon(lambda: through_daemon(Session, args.requests, concurrency, "ping", args.timeout))  # warm-up
        through_baseline(Session, bin_dir, args.requests, concurrency, args.timeout)
        for _ in range(args.runs):
            for label, report in each_daemon(
                    lambda: through_daemon(Session, args.requests, concurrency, "ping", args.timeout)).items():
                measured[label].append(report)
            baseline.append(through_baseline(Session, bin_dir, args.requests, concurrency, args.timeout))
            threaded.append(through_baseline(Session, bin_dir, args.requests, concurrency, args.timeout,
                                             WORKER_THREADS))
        daemon = measured["daemon"]
        rate = median_of(daemon, "per_second")
        for label, reports in measured.items():
            print(line(f"ping C={concurrency} {label}", reports))
        print(line(f"ping C={concurrency} baseline", baseline))
        print(line(f"ping C={concurrency} {WORKER_THREADS} threads", threaded))
        print(f"ping C={concurrency} ratio daemon/baseline (req/s): {rate / median_of(baseline, 'per_second'):.2f}"
              f", daemon/{WORKER_THREADS} threads: {rate / median_of(threaded, 'per_second'):.2f}")
        compare(f"ping C={concurrency}", measured)
    for kind in INFO_KINDS:
        measured = {label: [] for label, _ in daemons}
        for _ in range(args.runs):
            for label, report in each_daemon(
                    lambda: through_daemon(Session, args.requests // 10, 64, kind, args.timeout)).items():
                measured[label].append(report)
        for label, reports in measured.items():
            print(line(f"{kind} C=64 {label}", reports))
        compare(f"{kind} C=64", measured)

    if not args.no_memory:
        print()
        memory_bench.main(["--bin-dir", str(bin_dir)])


if __name__ == "__main__":
    main()
