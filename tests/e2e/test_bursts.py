"""Bursts from the server through the real daemon: every request answered as it would be alone, a bounded
number of find children, bounded memory for large replies, and Pings answered throughout."""

import os
import re
import unittest

from harness import SANITIZED, Session

# The daemon's limits (request_limits.h).
MAX_FIND_CHILDREN = 16
REPLY_BUDGET_MIB = 256
# In a sanitizer build (harness.SANITIZED) the Ping bound is wider and the budget is checked in the normal
# build only.
# Pings sent beside the burst must be answered within this many milliseconds.
PING_LIMIT_MS = 5000 * (4 if SANITIZED else 1)
PROBE_EVERY_MS = "200"


def burst_args(kind, count):
    return ["--load", str(count), "--concurrency", str(count), "--kind", kind, "--load-module", "m",
            "--load-dir", "d", "--load-same", "--load-probe", PROBE_EVERY_MS]


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} in /proc/{pid}/status")


def open_file_limits(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open-file limit")


class Bursts(unittest.TestCase):
    def wait_report(self, session, timeout):
        return session.wait_event(lambda e: e.get("event") == "load", timeout=timeout, what="load report")

    def assert_answered_alike(self, report, count):
        self.assertEqual(
            {k: report[k] for k in ("count", "answered", "errors", "failed", "different", "missing")},
            {"count": count, "answered": count, "errors": 0, "failed": 0, "different": 0, "missing": 0},
            {k: v for k, v in report.items() if k != "reference"})
        self.assertGreater(report["probes"], 0)

    def test_backup_size_burst_within_1024_descriptors(self):
        # The daemon starts with a soft limit of 256 and a hard one of 1024, as systemd would give it with
        # LimitNOFILE=256:1024. 2000 BackupSize at once: each answered with the size, never more than the
        # cap of find children at once, each child started with the daemon's original soft limit.
        count = 2000
        s = Session(self, standin_args=burst_args("backup-size", count), debug=False,
                    node_prefix=["prlimit", "--nofile=256:1024", "--"])
        backup = s.backup_dir / "m" / "d"
        size = 0
        for i in range(40):
            (backup / f"sub{i % 4}").mkdir(parents=True, exist_ok=True)
            (backup / f"sub{i % 4}" / f"f{i}").write_bytes(b"x" * (i * 37))
            size += i * 37
        running = s.root / "running"
        running.mkdir()
        record = s.root / "record"
        # Each find notes how many finds run beside it (itself included) and its own open-file limit.
        s.fake_program("find", f"""#!/bin/sh
count() {{ echo $#; }}
: > '{running}/'$$
echo "$(count '{running}'/*) $(ulimit -n)" >> '{record}'
/usr/bin/find "$@"
status=$?
rm -f '{running}/'$$
exit $status
""")
        s.start()
        self.assertEqual(open_file_limits(s.node.pid), (1024, 1024))
        report = self.wait_report(s, timeout=300)
        self.assert_answered_alike(report, count)
        self.assertLess(report["probe_max_ms"], PING_LIMIT_MS)
        self.assertEqual(report["reference"]["fields"]["result"], {"Success": size})
        seen = [line.split() for line in record.read_text().splitlines()]
        self.assertEqual(len(seen), count)
        most = max(int(running_now) for running_now, _ in seen)
        self.assertLessEqual(most, MAX_FIND_CHILDREN)
        self.assertGreater(most, 1)
        self.assertEqual({limit for _, limit in seen}, {"256"})

    def test_list_backup_burst_within_the_reply_budget(self):
        # 300 listings of 100,000 entries at once (about 15 MiB each as the daemon holds them, 8.4 MiB as it
        # held them each apart: 2.5 GiB together): all alike, Pings answered throughout, the daemon's peak
        # within the budget plus 128 MiB. A sanitizer build, several times slower, sends 60.
        count, entries = (60 if SANITIZED else 300), 100_000
        s = Session(self, standin_args=burst_args("list-backup", count), debug=False)
        listed = s.backup_dir / "m" / "d"
        listed.mkdir(parents=True)
        names = [f"entry-{i:09d}-".ljust(40, "x") for i in range(entries)]
        for name in names:
            os.close(os.open(listed / name, os.O_CREAT | os.O_WRONLY, 0o644))
        s.start()
        report = self.wait_report(s, timeout=600)
        peak_mib = proc_status(s.node.pid, "VmHWM") / 1024
        self.assert_answered_alike(report, count)
        self.assertLess(report["probe_max_ms"], PING_LIMIT_MS)
        listing = report["reference"]["fields"]["result"]["Success"]
        self.assertEqual(sorted(e["File"] for e in listing), names)
        if not SANITIZED:
            self.assertLessEqual(peak_mib, REPLY_BUDGET_MIB + 128)


if __name__ == "__main__":
    unittest.main()
