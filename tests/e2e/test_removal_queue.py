"""The removal queue in the operator's hands, through the real daemon and the real `cairnvault queue` commands: a
grace period before a removed backup's space is freed, a hold that stops the worker and survives a restart, and
restores that put backups back byte for byte.

The grace period counts in hours of the node's running time; the daemon runs under libfaketime (Debian's faketime
package), which moves its wall clock and, with it, its clocks of elapsed time, and is started again hours ahead,
instead of waiting for them.
"""

import pathlib
import subprocess
import time
import unittest

from harness import BIN, SANITIZED, TIMEOUT, Session, poll_until
from test_metrics import read_samples, value
from test_removal import PAUSE, make_tree, remove_line, rows, waiting_below
from test_removal_area import checksum
from test_systemd import NotifySocket

FAKETIME = pathlib.Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")


class QueueTest(unittest.TestCase):
    def session(self, grace_hours=None, backups=()):
        s = Session(self, debug=False)
        self.metrics = s.root / "cairnvault.prom"
        overrides = {"metrics": {"textfile": str(self.metrics), "interval_seconds": 1}}
        if grace_hours is not None:
            overrides["removal"] = {"grace_hours": grace_hours}
        s.config_overrides = overrides
        self.sums = {}
        for name in backups:
            make_tree(s.backup_dir / "m" / name, files=6)
            self.sums[name] = checksum(s.backup_dir / "m" / name)
        return s

    def queue_command(self, s, *args):
        """`cairnvault queue ARGS -c CONFIG`: (exit status, stdout, stderr)."""
        done = subprocess.run([BIN, "queue", *args, "-c", str(s.config_path)], capture_output=True, text=True,
                              timeout=TIMEOUT)
        return done.returncode, done.stdout, done.stderr

    def remove_all(self, s, names):
        for name in names:
            s.send(remove_line(name, "m", name))
        for name in names:
            self.assertEqual(s.wait_packet(id=name)["fields"]["result"], {"Success": 0})


class GracePeriod(QueueTest):
    def later(self, hours):
        """The daemon's clocks `hours` ahead: libfaketime sets its clocks of elapsed time (monotonic, since boot) to
        the faked wall time itself, so every run of a test is under it, each `hours` later than the first."""
        if not FAKETIME.exists():
            self.skipTest("libfaketime is missing (Debian's faketime package)")
        if SANITIZED:
            self.skipTest("libfaketime and the sanitizers' runtimes do not share a process")
        return {"LD_PRELOAD": str(FAKETIME), "FAKETIME": f"+{hours}h"}

    def test_nothing_is_freed_before_the_grace_period_ends(self):
        names = [f"b{i:02}" for i in range(50)]
        s = self.session(grace_hours=72, backups=names)
        s.node_env = self.later(0)
        s.start()
        self.remove_all(s, names)
        self.assertEqual(len(waiting_below(s.backup_dir)), 50, "all out of their names at once")
        status, listing, _ = self.queue_command(s, "list")
        self.assertEqual(status, 0)
        self.assertEqual(listing.count("in its grace period until"), 50, listing)

        # 71 hours later: a pass (the waiting backups are measured meanwhile), and nothing is freed.
        s.restart_node(node_env=self.later(71))
        poll_until(lambda: "B " in self.queue_command(s, "list")[1], "a waiting backup measured",
                   timeout=PAUSE + TIMEOUT)
        time.sleep(PAUSE + 1)  # a whole pass more
        self.assertEqual(len(waiting_below(s.backup_dir)), 50)
        self.assertEqual(len(rows(s.database_path)), 50)

        # 73 hours later: freed one per pass, the oldest first, each said. Removals asked for side by side are
        # queued in any order: row 1 is the oldest.
        oldest = dict((row[0], row[1]) for row in rows(s.database_path))[1]
        s.restart_node(node_env=self.later(73))
        s.wait_log("[cairnvault][INFO] The grace period of ")
        poll_until(lambda: len(waiting_below(s.backup_dir)) <= 48, "two backups freed", timeout=2 * PAUSE + TIMEOUT)
        self.assertGreaterEqual(len(waiting_below(s.backup_dir)), 46, "one per pass")
        grace_lines = [l for l in s.log_lines() if "The grace period of " in l]
        self.assertIn(f"The grace period of {s.backup_dir / 'm' / oldest} (row 1) is over", grace_lines[0])


class Hold(QueueTest):
    def test_hold_stops_the_worker_and_survives_a_restart(self):
        names = [f"h{i:02}" for i in range(20)]
        s = self.session(backups=names)
        notify = NotifySocket(self, s.root / "notify")
        s.node_env = {"NOTIFY_SOCKET": notify.path}
        s.start()
        self.remove_all(s, names)
        self.assertEqual(self.queue_command(s, "hold")[0], 0)
        s.wait_log("[cairnvault][WARN] Removals are held by an operator since ", timeout=PAUSE + TIMEOUT)
        held = len(waiting_below(s.backup_dir))
        poll_until(lambda: value(read_samples(self.metrics), "cairnvault_removals_held") == 1, "the gauge")
        notify.wait(lambda m: m.get("STATUS", "").endswith("; removals held"), "the status line")
        time.sleep(PAUSE + 1)  # a whole pass more
        self.assertEqual(len(waiting_below(s.backup_dir)), held, "nothing freed while held")
        self.assertIn("held", self.queue_command(s, "list")[1].splitlines()[2])

        s.restart_node(node_env={"NOTIFY_SOCKET": notify.path})
        s.wait_log("[cairnvault][WARN] Removals are held by an operator since ")
        time.sleep(PAUSE + 1)
        self.assertEqual(len(waiting_below(s.backup_dir)), held, "still held after a restart")

        self.assertEqual(self.queue_command(s, "release")[0], 0)
        s.wait_log("[cairnvault][INFO] Removals are no longer held: the worker goes on", timeout=PAUSE + TIMEOUT)
        poll_until(lambda: len(waiting_below(s.backup_dir)) < held, "freeing again", timeout=PAUSE + TIMEOUT)


class Restore(QueueTest):
    def answers(self, s, name, n):
        size = s.request(f"BackupSize id=s{name}{n} module=m dir={name} skip_hardlinks=false")["fields"]["result"]
        listing = s.request(f"ListBackup id=l{name}{n} module=m dir={name}")["fields"]["result"]
        return size, sorted(map(str, listing["Success"])) if "Success" in listing else listing

    def test_restore_one_then_all_puts_them_back_byte_for_byte(self):
        names = ["r1", "r2", "r3"]
        s = self.session(grace_hours=72, backups=names)
        s.start()
        before = {name: self.answers(s, name, 0) for name in names}
        self.remove_all(s, names)
        self.assertFalse(any((s.backup_dir / "m" / name).exists() for name in names))

        (row,) = [r[0] for r in rows(s.database_path) if r[1] == "r2"]  # queued side by side: in any order
        status, out, err = self.queue_command(s, "restore", str(row))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, f"Restored {s.backup_dir / 'm' / 'r2'} (row {row})\n")
        self.assertEqual(checksum(s.backup_dir / "m" / "r2"), self.sums["r2"])
        self.assertEqual(self.answers(s, "r2", 1), before["r2"])

        status, out, err = self.queue_command(s, "restore", "--all")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.count("Restored "), 2)
        for name in names:
            self.assertEqual(checksum(s.backup_dir / "m" / name), self.sums[name], name)
            self.assertEqual(self.answers(s, name, 2), before[name])
        self.assertEqual(rows(s.database_path), [])
        self.assertEqual(waiting_below(s.backup_dir), [])

    def test_restore_is_refused_when_the_name_is_taken(self):
        s = self.session(grace_hours=72, backups=["t"])
        s.start()
        self.remove_all(s, ["t"])
        retried = s.backup_dir / "m" / "t"
        (retried / "new").mkdir(parents=True)
        (place,) = waiting_below(s.backup_dir)

        status, out, err = self.queue_command(s, "restore", "1")
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, f"cairnvault queue restore: {retried} is taken (a backup was made again under its "
                              "name); nothing was moved\n")
        self.assertEqual(sorted(p.name for p in retried.iterdir()), ["new"])
        self.assertEqual(checksum(s.backup_dir / place), self.sums["t"])
        self.assertEqual(len(rows(s.database_path)), 1)
        status, _, err = self.queue_command(s, "restore", "7")
        self.assertEqual((status, err), (1, "cairnvault queue restore: no queued removal has the id 7\n"))


if __name__ == "__main__":
    unittest.main()
