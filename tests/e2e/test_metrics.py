"""The metrics file for Prometheus's textfile collector, read with prometheus_client's own parser of the
text exposition format after scripted sessions against the stand-in server, and linted by promtool against
Prometheus's naming conventions."""

import re
import signal
import sqlite3
import stat
import subprocess
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

from harness import BIN, SOURCE_DIR, Session, poll_until
from test_removal import rows

REMOVAL_TIMEOUT = 40  # the removal worker takes one queued backup every 10 seconds


def read_samples(path):
    """{(sample name, frozenset of labels): value}; None while the file does not exist yet."""
    if not path.exists():
        return None
    samples = {}
    for family in text_string_to_metric_families(path.read_text()):
        for sample in family.samples:
            samples[(sample.name, frozenset(sample.labels.items()))] = sample.value
    return samples


def value(samples, name, **labels):
    return samples[(name, frozenset(labels.items()))]


def version():
    return subprocess.run([BIN, "--version"], capture_output=True, text=True, check=True).stdout.split()[1]


def metrics_session(test, **arguments):
    s = Session(test, **arguments)
    exporter = s.root / "node-exporter"
    exporter.mkdir()
    s.config_overrides = {"metrics": {"textfile": str(exporter / "cairnvault.prom"), "interval_seconds": 1}}
    return s, exporter / "cairnvault.prom"


class MetricsFile(unittest.TestCase):
    def test_counts_of_a_scripted_session(self):
        s, path = metrics_session(self)
        (s.backup_dir / "m" / "kept").mkdir(parents=True)
        (s.backup_dir / "m" / "kept" / "a.txt").write_text("abc")
        (s.backup_dir / "m" / "gone").mkdir()
        (s.backup_dir / "m" / "gone" / "b.bin").write_bytes(b"b" * 1234)
        (s.backup_dir / "m" / "plain").write_text("a file where a backup's directory should be")
        started = time.time()
        s.start()

        script = [
            ("Ping", "success"), ("Ping", "success"), ("StorageInfo", "success"),
            ("BackupSize module=m dir=kept", "success"), ("BackupSize module=m dir=missing", "error"),
            ("ListBackup module=m dir=kept", "success"), ("RemoveBackup module=m dir=gone", "success"),
        ]
        for i, (line, _) in enumerate(script):
            last_asked = time.time()
            s.request(f"{line} id=r{i}")
        logged_in = time.time()

        def removed():
            samples = read_samples(path)
            return samples if samples and value(samples, "cairnvault_removals_done_total") == 1 else None

        samples = poll_until(removed, "the queued backup is removed", timeout=REMOVAL_TIMEOUT)
        now = time.time()
        self.assertEqual(value(samples, "cairnvault_removed_bytes_total"), 1234)
        # Timestamps are written to the millisecond, rounded. The removal (and the file that shows it) comes after
        # the last request, which queued it, was sent; it may come before the reply reaches this test.
        self.assertTrue(last_asked - 0.001 <= value(samples, "cairnvault_last_removal_timestamp_seconds") <= now)
        self.assertTrue(last_asked - 0.001 <= value(samples, "cairnvault_metrics_written_timestamp_seconds") <= now)
        self.assertTrue(last_asked - 0.001 <= value(samples, "cairnvault_last_server_message_timestamp_seconds")
                        <= now)
        self.assertEqual(value(samples, "cairnvault_build_info", version=version()), 1)
        self.assertEqual(value(samples, "cairnvault_up"), 1)
        self.assertEqual(stat.S_IMODE(path.stat().st_mode), 0o644)
        self.assertEqual(sorted(p.name for p in path.parent.iterdir()), ["cairnvault.prom"])

        expected = {}
        for line, outcome in script:
            key = (line.split()[0], outcome)
            expected[key] = expected.get(key, 0) + 1
        kinds = ["CreateRsyncEndpoint", "RemoveRsyncEndpoint", "RemoveBackup", "BackupSize", "ListBackup",
                 "StorageInfo", "GetAlc", "Ping", "CreateRsyncEndpointV2"]
        for kind in kinds:
            answered = 0
            for outcome in ("success", "error"):
                count = value(samples, "cairnvault_requests_total", kind=kind, outcome=outcome)
                self.assertEqual(count, expected.get((kind, outcome), 0), (kind, outcome))
                answered += count
            latency = "cairnvault_request_duration_seconds"
            self.assertEqual(value(samples, f"{latency}_count", kind=kind), answered, kind)
            self.assertEqual(value(samples, f"{latency}_bucket", kind=kind, le="+Inf"), answered, kind)

        self.assertEqual(value(samples, "cairnvault_connection_state", state="logged_in"), 1)
        self.assertEqual(value(samples, "cairnvault_connection_state", state="connecting"), 0)
        self.assertEqual(value(samples, "cairnvault_connection_attempts_total"), 1)
        self.assertTrue(started <= value(samples, "cairnvault_last_login_timestamp_seconds") <= logged_in)
        self.assertTrue(started <= value(samples, "cairnvault_start_time_seconds") <= logged_in)
        self.assertEqual(value(samples, "cairnvault_removals_queued_total"), 1)
        self.assertEqual(value(samples, "cairnvault_error_reports_sent_total"), 0)
        self.assertFalse((s.backup_dir / "m" / "gone").exists())

        # A file in a backup's place is not accepted for removal: it could never be removed as a tree.
        reply = s.request("RemoveBackup module=m dir=plain id=plain")
        self.assertEqual(reply["fields"]["result"], {"Error": "Not a directory (os error 20)"})
        # Queued as an older version did, it fails to be removed as a tree, and stays queued.
        db = sqlite3.connect(s.database_path, timeout=60, isolation_level=None)
        db.execute("INSERT INTO backup_remove_queue (path, module, created_at) VALUES ('plain', 'm', 0)")
        db.close()

        def failed():
            samples = read_samples(path)
            # The failure is counted as it happens, the failing rows at the end of the worker's pass.
            done = samples and value(samples, "cairnvault_removals_failed_total") >= 1
            return samples if done and value(samples, "cairnvault_removals_failing") == 1 else None

        samples = poll_until(failed, "the removal fails", timeout=REMOVAL_TIMEOUT)
        self.assertEqual(value(samples, "cairnvault_removals_queued_total"), 1)
        self.assertEqual(value(samples, "cairnvault_removal_queue_length"), 1)
        self.assertEqual(value(samples, "cairnvault_removals_failing"), 1)
        ((_, _, _, created_at),) = rows(s.database_path)
        self.assertEqual(value(samples, "cairnvault_removal_queue_oldest_timestamp_seconds"), created_at)

        # Every family there is (the oldest queued removal's is written only while the queue holds one): by
        # Prometheus's own linter of names, types and units, and in the man page.
        text = path.read_text()
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual((lint.returncode, lint.stdout, lint.stderr), (0, "", ""))
        man = (SOURCE_DIR / "packaging" / "cairnvault.8.md").read_text()
        described = man[man.index("\n# METRICS\n"):man.index("\n# QUEUE DATABASE\n")]
        for family in re.findall(r"^# TYPE (\S+) ", text, re.M):
            self.assertIn(f"*{family}*", described, "the man page's METRICS lacks it")

    def test_the_server_closing_the_connection_is_a_close_once_logged_in_and_a_failure_before(self):
        # (the stand-in's answer to the log-in, then closes_total, then failures_total{reason="closed"})
        for auth, closes, failures in (("check", 1, 0), ("manual", 0, 1)):
            with self.subTest(auth=auth):
                s, path = metrics_session(self, auth=auth)
                s.start()
                if auth == "check":
                    s.request("Ping id=logged-in")
                s.send("Close")

                def ended():
                    samples = read_samples(path)
                    if samples and (value(samples, "cairnvault_connection_closes_total")
                                    + value(samples, "cairnvault_connection_failures_total", reason="closed")):
                        return samples
                    return None

                samples = poll_until(ended, "the connection's end")
                self.assertEqual(value(samples, "cairnvault_connection_closes_total"), closes)
                self.assertEqual(value(samples, "cairnvault_connection_failures_total", reason="closed"), failures)

    def test_a_clean_stop_writes_the_file_once_more_saying_the_daemon_is_down(self):
        s, path = metrics_session(self)
        s.config_overrides["metrics"]["interval_seconds"] = 3600  # no writing but the first before the stop
        s.start()
        s.request("Ping id=p")
        poll_until(lambda: read_samples(path), "the first metrics file")
        stopped = time.time()
        s.node.send_signal(signal.SIGTERM)
        self.assertEqual(s.node_exit_code(), 0)
        samples = read_samples(path)
        self.assertEqual(value(samples, "cairnvault_up"), 0)
        self.assertGreaterEqual(value(samples, "cairnvault_metrics_written_timestamp_seconds"), stopped)
        # Logged in up to the stop, and in no state of the connection after it.
        for state in ("connecting", "logging_in", "logged_in"):
            self.assertEqual(value(samples, "cairnvault_connection_state", state=state), 0, state)
        # The values it stopped with.
        self.assertEqual(value(samples, "cairnvault_requests_total", kind="Ping", outcome="success"), 1)
        self.assertEqual(value(samples, "cairnvault_build_info", version=version()), 1)
        self.assertEqual(sorted(p.name for p in path.parent.iterdir()), ["cairnvault.prom"])

    def test_a_refused_log_in_is_counted_by_its_reason(self):
        s, path = metrics_session(self, auth="reject")
        s.start()

        def refused():
            samples = read_samples(path)
            if samples and value(samples, "cairnvault_connection_failures_total", reason="refused") >= 1:
                return samples
            return None

        samples = poll_until(refused, "the refused log-in")
        self.assertEqual(value(samples, "cairnvault_connection_state", state="logged_in"), 0)
        # Left out until it happens: a 0 would read as a log-in 57 years ago.
        self.assertNotIn(("cairnvault_last_login_timestamp_seconds", frozenset()), samples)
        self.assertNotIn(("cairnvault_last_removal_timestamp_seconds", frozenset()), samples)
        for reason in ("address", "tcp", "tls", "write", "read_error", "closed"):
            self.assertEqual(value(samples, "cairnvault_connection_failures_total", reason=reason), 0, reason)


if __name__ == "__main__":
    unittest.main()
