"""The stand-in server's load mode against the daemon and against the bare echo peer: every request answered."""

import subprocess
import unittest

from harness import BIN_DIR, Session

REQUESTS = 200
CONCURRENCY = 8


def load_args(kind, requests=REQUESTS, concurrency=CONCURRENCY):
    return ["--load", str(requests), "--concurrency", str(concurrency), "--kind", kind, "--load-module", "m",
            "--load-dir", "d"]


class LoadMode(unittest.TestCase):
    def assert_all_answered(self, report, kind, requests=REQUESTS):
        self.assertEqual(
            {k: report[k] for k in ("kind", "count", "answered", "errors", "failed", "unknown_ids", "missing")},
            {"kind": kind, "count": requests, "answered": requests, "errors": 0, "failed": 0, "unknown_ids": 0,
             "missing": 0}, report)
        self.assertGreater(report["per_second"], 0)
        self.assertLessEqual(report["p50_ms"], report["p99_ms"])

    def wait_report(self, session):
        return session.wait_event(lambda e: e.get("event") == "load", what="load report")

    def test_every_kind_through_the_daemon(self):
        for kind in ("ping", "storage-info", "backup-size", "list-backup", "mixed"):
            with self.subTest(kind=kind):
                s = Session(self, standin_args=load_args(kind), debug=False)
                (s.backup_dir / "m" / "d" / "sub").mkdir(parents=True)
                (s.backup_dir / "m" / "d" / "sub" / "f").write_bytes(b"12345")
                s.start()
                self.assert_all_answered(self.wait_report(s), kind)
                self.assertEqual(s.server.wait(10), 0)
                s.stop()

    def test_replies_with_error_results_are_errors(self):
        # No backup "m/d" in the workspace: every BackupSize is answered with an Error result.
        s = Session(self, standin_args=load_args("backup-size", requests=20), debug=False)
        s.start()
        report = self.wait_report(s)
        self.assertEqual((report["answered"], report["failed"], report["errors"]), (20, 20, 20), report)
        self.assertEqual(s.server.wait(10), 1)

    def test_mixed_replies_are_checked_against_their_own_request(self):
        # The four kinds in turn, without a backup "m/d": the 5 BackupSize and 5 ListBackup are answered with
        # an Error result, the 5 Pong and 5 StorageInfo are what their requests want.
        s = Session(self, standin_args=load_args("mixed", requests=20), debug=False)
        s.start()
        report = self.wait_report(s)
        self.assertEqual((report["kind"], report["answered"], report["failed"], report["unknown_ids"]),
                         ("mixed", 20, 10, 0), report)
        self.assertEqual(s.server.wait(10), 1)

    def test_requests_left_unanswered_when_the_node_goes_are_missing(self):
        # The echo peer answers Ping only: StorageInfo requests stay unanswered until it is killed.
        s = Session(self, standin_args=load_args("storage-info", requests=30, concurrency=5))
        s.start_server()
        s.write_config()
        peer = subprocess.Popen([str(BIN_DIR / "cairnvault-echo-peer"), "-c", str(s.config_path)],
                                stdout=subprocess.DEVNULL)
        self.addCleanup(peer.wait)
        s.wait_login()
        peer.kill()
        report = self.wait_report(s)
        self.assertEqual((report["answered"], report["missing"], report["errors"]), (0, 30, 30), report)

    def test_the_echo_peer_answers_every_ping_on_one_thread_or_several(self):
        for threads in ("1", "8"):
            with self.subTest(threads=threads):
                s = Session(self, standin_args=load_args("ping"))
                s.start_server()
                s.write_config()
                peer = subprocess.Popen([str(BIN_DIR / "cairnvault-echo-peer"), "-c", str(s.config_path),
                                         "--threads", threads], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(peer.wait)
                self.assertEqual(s.wait_login()["fields"]["username"], s.username)
                self.assert_all_answered(self.wait_report(s), "ping")
                # The stand-in exits after its report: the peer sees the end of the stream and stops cleanly.
                out, err = peer.communicate(timeout=10)
                self.assertEqual(peer.returncode, 0, err)
                self.assertIn(b"connected to 127.0.0.1:", out)


if __name__ == "__main__":
    unittest.main()
