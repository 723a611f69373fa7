"""The end-to-end tests' harness pointed at the binaries of a build, for the benchmark scripts."""

import argparse
import os
import pathlib
import statistics
import sys

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]


def add_sides(parser):
    """--before and --after, the bin directories of the two daemons a script measures side by side."""
    parser.add_argument("--before", required=True, help="bin directory of the daemon before")
    parser.add_argument("--after", default=str(SOURCE_DIR / "build" / "bin"), help="bin directory of the daemon after")


def side_by_side_parser(description):
    """The options of a script that times two daemons in one run: the sides (add_sides), --runs (each
    side's), --where (the disk the backups lie on) and --timeout (each wait's bound)."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_sides(parser)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--where", default="/tmp")
    parser.add_argument("--timeout", type=float, default=600)
    return parser


def session_class(bin_dir, timeout):
    """harness.Session, driving bin_dir's cairnvault and cairnvault-standin; `timeout` bounds each wait."""
    bin_dir = pathlib.Path(bin_dir).resolve()
    os.environ["CAIRNVAULT_BIN"] = str(bin_dir / "cairnvault")
    os.environ["CAIRNVAULT_BIN_DIR"] = str(bin_dir)
    os.environ["CAIRNVAULT_SOURCE_DIR"] = str(SOURCE_DIR)
    os.environ.setdefault("CAIRNVAULT_E2E_TIMEOUT", str(timeout))
    sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))
    from harness import Session
    return Session


def daemons_side_by_side(args):
    """For a script with add_sides and --timeout: harness.Session driving the after side's build, the
    harness module (whose BIN a script sets to the daemon of the side it runs), and each side's daemon."""
    after = pathlib.Path(args.after).resolve()
    Session = session_class(after, args.timeout)
    import harness
    sides = {"before": pathlib.Path(args.before).resolve() / "cairnvault", "after": after / "cairnvault"}
    return Session, harness, sides


def p90(values):
    return statistics.quantiles(values, n=10)[-1]
