"""The backup area is the disk it was, through the real daemon: when backup_dir is missing, or is another file
system (the empty mount point of a disk that is not mounted), every request on backups is answered with an error
that names backup_dir, nothing is created there, queued removals wait, and all goes on once the disk is back.

The daemon marks the area at its first start ({backup_dir}/.cairnvault-removals/area-id) and records the mark
in its state directory ({state_dir}/backup-disks.json), not on the disk it guards. The unmounted disk is played for real in a mount
namespace of the test's own (root only; skipped otherwise): a directory bind-mounted at backup_dir, unmounted
and mounted again under the running daemon. A missing backup_dir, and an empty one in its place, need no root.
"""

import os
import subprocess
import time
import unittest

from harness import TIMEOUT, Session, poll_until
from test_metrics import read_samples, value
from test_removal_mounts import enter_a_mount_namespace_of_its_own
from test_removal import PAUSE, make_tree, remove_line, rows, waiting_below
from test_rsync import create_line
from test_systemd import NotifySocket

CHECK_PERIOD = 10  # the daemon's watch over backup_dir, fixed in the binary


def requests_on_backups():
    """One request of every kind that touches the backup area."""
    return [
        "StorageInfo", "BackupSize module=m1 dir=b skip_hardlinks=false", "ListBackup module=m1 dir=b path=",
        "GetAlc module=m1 dir=b paths=a", remove_line("x", "m1", "b").replace(" id=x", ""),
        create_line("x", "fresh", dir="d").replace(" id=x", ""),
        create_line("x", "fresh", dir="d", device_name="laptop").replace(" id=x", ""),
    ]


class AreaTest(unittest.TestCase):
    def session(self):
        s = Session(self, debug=False)
        self.metrics = s.root / "cairnvault.prom"
        s.config_overrides = {"metrics": {"textfile": str(self.metrics), "interval_seconds": 1}}
        self.notify = NotifySocket(self, s.root / "notify")
        s.node_env = {"NOTIFY_SOCKET": self.notify.path}
        return s

    def gauge(self):
        samples = read_samples(self.metrics)
        return value(samples, "cairnvault_backup_area_available") if samples else None

    def assert_refused_everything(self, s, text):
        """Every request on backups answered with `text`, nothing made in backup_dir; Ping still answered."""
        before = sorted(os.listdir(s.backup_dir)) if s.backup_dir.exists() else None
        for n, line in enumerate(requests_on_backups()):
            with self.subTest(line=line):
                self.assertEqual(s.request(f"{line} id=r{n}")["fields"]["result"], {"Error": text})
        self.assertEqual(s.request("Ping id=p")["variant"], "Pong")
        self.assertEqual(sorted(os.listdir(s.backup_dir)) if s.backup_dir.exists() else None, before)
        self.assertFalse((s.modules_dir / "fresh.conf").exists())

    def assert_said_once(self, s, text):
        self.assertEqual(sum(text in line for line in s.log_lines()), 1, text)


class MissingOrAnotherDirectory(AreaTest):
    def test_missing_then_empty_then_the_right_one_again(self):
        s = self.session()
        make_tree(s.backup_dir / "m1" / "b")
        make_tree(s.backup_dir / "m1" / "queued")
        s.start()
        s.wait_log(f"[cairnvault][INFO] Backup area {s.backup_dir} marked with a new identity, recorded in "
                   f"{s.state_dir}/backup-disks.json")
        self.assertEqual(s.request(remove_line(1, "m1", "queued"))["fields"]["result"], {"Success": 0})
        s.node.kill()
        s.node.wait()

        # The disk is gone: backup_dir is missing. Its queued removal waits.
        aside = s.root / "aside"
        s.backup_dir.rename(aside)
        restarted = s.mark()
        s.start_node()
        s.wait_login(after=restarted)
        missing = f"backup_dir {s.backup_dir} is missing; is its disk mounted?"
        s.wait_log(f"[cairnvault][ERROR] Backup area unavailable: {missing}! Requests on backups are answered with "
                   "this error and no removal is carried out until it is back")
        self.assert_refused_everything(s, missing)
        self.assertFalse(s.backup_dir.exists(), "backup_dir is never made")
        poll_until(lambda: self.gauge() == 0, "the gauge says so")
        self.notify.wait(lambda m: m.get("STATUS", "").endswith("; 1 removal queued; backup area unavailable"),
                         "the status line says so", timeout=PAUSE + TIMEOUT)
        self.assertEqual([r[1:3] for r in rows(s.database_path)], [("queued", "m1")])

        # An empty directory in its place is not the area either.
        s.backup_dir.mkdir()
        foreign = f"backup_dir {s.backup_dir} is not the file system it was; is its disk mounted?"
        self.assert_refused_everything(s, foreign)
        self.assertEqual(os.listdir(s.backup_dir), [])

        # The disk is back: said once, and the queued removal is carried out.
        s.backup_dir.rmdir()
        aside.rename(s.backup_dir)
        s.wait_log(f"[cairnvault][INFO] Backup area {s.backup_dir} is the file system it was again",
                   timeout=CHECK_PERIOD + TIMEOUT)
        poll_until(lambda: rows(s.database_path) == [] and waiting_below(s.backup_dir) == [], "the removal done",
                   timeout=PAUSE + TIMEOUT)
        self.assertEqual(s.request("BackupSize module=m1 dir=b skip_hardlinks=false id=s")["fields"]["result"],
                         {"Success": 20 * 64})
        poll_until(lambda: self.gauge() == 1, "the gauge back at 1")
        self.assert_said_once(s, "[cairnvault][ERROR] Backup area unavailable")
        self.assert_said_once(s, "is the file system it was again")

    def test_a_first_start_without_backup_dir_waits_for_it(self):
        s = self.session()
        s.backup_dir.rmdir()
        s.start()
        self.assertEqual(s.request("StorageInfo id=1")["fields"]["result"],
                         {"Error": f"backup_dir {s.backup_dir} is missing; is its disk mounted?"})
        self.assertFalse(s.backup_dir.exists())
        s.backup_dir.mkdir()
        s.wait_log(f"[cairnvault][INFO] Backup area {s.backup_dir} marked with a new identity",
                   timeout=CHECK_PERIOD + TIMEOUT)
        self.assertEqual(list(s.request("StorageInfo id=2")["fields"]["result"]), ["Success"])
        self.assertTrue((s.backup_dir / ".cairnvault-removals" / "area-id").is_file())


class UnmountedDisk(AreaTest):
    @classmethod
    def setUpClass(cls):
        enter_a_mount_namespace_of_its_own()

    def test_requests_are_refused_while_the_disk_is_not_mounted(self):
        s = self.session()
        disk = s.root / "disk"
        for name in ("b", "q1", "q2"):
            make_tree(disk / "m1" / name)
        mount = ["mount", "--bind", str(disk), str(s.backup_dir)]
        subprocess.run(mount, check=True)
        self.addCleanup(subprocess.run, ["umount", "--lazy", str(s.backup_dir)])
        s.start()
        s.wait_log(f"[cairnvault][INFO] Backup area {s.backup_dir} marked with a new identity")

        # Two removals queued, and the disk taken away at once (lazily, as a busy disk is): at most one pass of
        # the worker, every 10 s, may come in between.
        for n in (1, 2):
            self.assertEqual(s.request(remove_line(n, "m1", f"q{n}"))["fields"]["result"], {"Success": 0})
        subprocess.run(["umount", "--lazy", str(s.backup_dir)], check=True)
        foreign = f"backup_dir {s.backup_dir} is not the file system it was; is its disk mounted?"
        s.wait_log(f"[cairnvault][ERROR] Backup area unavailable: {foreign}!", timeout=CHECK_PERIOD + TIMEOUT)
        self.assert_refused_everything(s, foreign)
        self.assertEqual(os.listdir(s.backup_dir), [], "nothing made on the disk beneath")
        # Passes of the worker while the disk is away: every row waits, none is touched or counted as failing
        # (the unavailable area is said on its own).
        queued = rows(s.database_path)
        self.assertTrue(queued)
        time.sleep(PAUSE + 1)
        self.assertEqual(rows(s.database_path), queued)
        self.assertEqual(value(read_samples(self.metrics), "cairnvault_removals_failing"), 0)

        subprocess.run(mount, check=True)
        s.wait_log(f"[cairnvault][INFO] Backup area {s.backup_dir} is the file system it was again",
                   timeout=CHECK_PERIOD + TIMEOUT)
        self.assertEqual(list(s.request("StorageInfo id=df")["fields"]["result"]), ["Success"])
        poll_until(lambda: rows(s.database_path) == [] and waiting_below(s.backup_dir) == [],
                   "the queued removals done on the disk", timeout=len(queued) * PAUSE + TIMEOUT)
        self.assertTrue((disk / "m1" / "b").is_dir())
        self.assertFalse((disk / "m1" / "q1").exists() or (disk / "m1" / "q2").exists())


if __name__ == "__main__":
    unittest.main()
