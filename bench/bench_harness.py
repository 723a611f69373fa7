"""The end-to-end tests' harness pointed at the binaries of a build, for the benchmark scripts."""

import os
import pathlib
import sys

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]


def add_sides(parser):
    """--before and --after, the bin directories of the two daemons a script measures side by side."""
    parser.add_argument("--before", required=True, help="bin directory of the daemon before")
    parser.add_argument("--after", default=str(SOURCE_DIR / "build" / "bin"), help="bin directory of the daemon after")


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
