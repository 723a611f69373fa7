#!/usr/bin/env python3
"""CreateRsyncEndpoint's latency: two daemons side by side (--before and --after), same run.

  new       --requests endpoints made one after another, each in a module of its own (the module and backup
            directories made, both files written)
  again     the same endpoints made again with a new password (both files replaced, the directories there)

Each is the round trip of one request through the stand-in server, from the line sent to the reply received.
The two daemons alternate, --runs times each; the medians and 90th percentiles are printed with the ratio
after/before. The backup area and the rsync directories are made afresh in --where (default /tmp: a real
disk, whose syncs count) for every run. Build the before side from another revision elsewhere:

  bench/endpoint_bench.py --before /tmp/main/build/bin --after build/bin [--runs 5] [--requests 200]
"""

import pathlib
import statistics
import tempfile
import time

from bench_harness import daemons_side_by_side, p90, side_by_side_parser


def latencies(Session, harness, daemon, where, requests):
    """{"new": [seconds], "again": [seconds]} of one daemon's run."""
    harness.BIN = str(daemon)
    taken = {"new": [], "again": []}
    with tempfile.TemporaryDirectory(dir=where) as root:
        root = pathlib.Path(root)
        for directory in ("backups", "modules", "secrets"):
            (root / directory).mkdir()
        config = {"backup_dir": str(root / "backups"),
                  "rsync": {"modules_dir": str(root / "modules"), "secrets_dir": str(root / "secrets")}}
        session = Session(None, debug=False, config=config)
        try:
            session.start()
            for kind, password in (("new", "first-pw"), ("again", "second-pw")):
                for n in range(requests):
                    started = time.perf_counter()
                    reply = session.request(f"CreateRsyncEndpoint id={kind}-{n} module=m{n} dir=host/2024 "
                                            f"username=u{n} password={password}")
                    taken[kind].append(time.perf_counter() - started)
                    assert reply["fields"]["result"] == {"Success": 0}, reply
            return taken
        finally:
            session.stop()


def main(argv=None):
    parser = side_by_side_parser(__doc__)
    parser.add_argument("--requests", type=int, default=200)
    args = parser.parse_args(argv)

    Session, harness, sides = daemons_side_by_side(args)
    taken = {name: {"new": [], "again": []} for name in sides}
    for run in range(args.runs):
        for name, daemon in sides.items():
            for kind, values in latencies(Session, harness, daemon, args.where, args.requests).items():
                taken[name][kind] += values
        print(f"run {run + 1} of {args.runs} done")

    for kind in ("new", "again"):
        print(f"CreateRsyncEndpoint, {kind}: {args.requests} one after another per run, {args.runs} runs (ms)")
        for name in sides:
            values = taken[name][kind]
            print(f"  {name:<7} median {statistics.median(values) * 1000:7.2f}  p90 {p90(values) * 1000:7.2f}")
        ratio = statistics.median(taken["after"][kind]) / statistics.median(taken["before"][kind])
        print(f"  after/before median {ratio:.2f}")


if __name__ == "__main__":
    main()
