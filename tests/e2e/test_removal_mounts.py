"""Removal of a backup that holds a mount point, through the real daemon and real bind mounts: the removal
stays on the backup's own file system, like `rm --one-file-system`.

An automounter or an operator's leftover can leave a directory from outside backup_dir mounted inside a
backup. The removal worker never enters it: every file on it stays, the removal fails with an error that
names the mount point ("Unable to delete backup! error = m1/b/mnt/sub: another file system is mounted
here; …") and the row stays queued. The walk stops at the first entry it cannot remove, as it does for any
failure, so how much of the rest of the backup went first depends on the order of the directory's entries;
the tests check only that what holds the mount point is still there.

The test process enters a mount namespace of its own with private propagation before anything starts, so
that the daemon it starts sees the mounts and nothing shows outside. Needs root; skipped otherwise.
"""

import ctypes
import os
import subprocess
import unittest

from harness import Session
from test_removal import make_queue, rows, waiting, waiting_below
from test_rsync import quoted

CLONE_NEWNS = 0x00020000
MOUNTED = "another file system is mounted here; the removal does not enter it"


def enter_a_mount_namespace_of_its_own():
    """Moves the test process into a mount namespace of its own with private propagation, so that the daemons it
    starts see its mounts and nothing shows outside; skips without root or namespaces."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("mounts need root")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise unittest.SkipTest(f"no mount namespace: {os.strerror(ctypes.get_errno())}")
    made_private = subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True, text=True)
    if made_private.returncode != 0:
        raise unittest.SkipTest(f"mounts cannot be made private: {made_private.stderr.strip()}")


def setUpModule():
    enter_a_mount_namespace_of_its_own()


def unmount_below(root):
    """Unmounts every mount point below `root`, the deepest first."""
    with open("/proc/self/mountinfo") as mounts:
        points = [line.split()[4] for line in mounts]
    for point in sorted((p for p in points if p.startswith(f"{root}/")), key=len, reverse=True):
        subprocess.run(["umount", "--lazy", point], check=True)


def files_below(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


class RemovalStaysOnTheBackupsFileSystem(unittest.TestCase):
    def backup_with_a_mount(self, read_only):
        """A session with the backup m1/b, and a directory outside backup_dir bind-mounted at m1/b/mnt/sub."""
        s = Session(self, debug=False)
        backup = s.backup_dir / "m1" / "b"
        for i in range(12):
            (backup / f"dir{i % 3}").mkdir(parents=True, exist_ok=True)
            (backup / f"dir{i % 3}" / f"file{i}").write_text("backup data")
        (backup / "mnt" / "sub").mkdir(parents=True)
        self.outside = s.root / "outside"
        (self.outside / "inner").mkdir(parents=True)
        (self.outside / "data").write_text("outside data")
        (self.outside / "inner" / "more").write_text("outside data")
        self.outside_files = files_below(self.outside)
        self.mount_point = backup / "mnt" / "sub"
        subprocess.run(["mount", "--bind", str(self.outside), str(self.mount_point)], check=True)
        # Unmounted, wherever the backup went, before the session's clean-up removes its directory (clean-ups
        # run last first).
        self.addCleanup(unmount_below, s.root)
        if read_only:
            subprocess.run(["mount", "-o", "remount,bind,ro", str(self.mount_point)], check=True)
        return s

    def assert_mount_left_whole(self, s, below="m1/b"):
        s.wait_log(f"[cairnvault][ERROR] Unable to delete backup! error = {below}/mnt/sub: {MOUNTED}")
        self.assertEqual(files_below(self.outside), self.outside_files)
        mount_point = s.backup_dir / below / "mnt" / "sub"
        self.assertEqual(files_below(mount_point), self.outside_files, "still mounted, still whole")
        self.assertEqual([(r[1], r[2]) for r in rows(s.database_path)], [("b", "m1")], "the row stays queued")

    def test_a_bind_mount_inside_a_queued_backup_is_left_whole(self):
        s = self.backup_with_a_mount(read_only=False)
        s.start()
        reply = s.request(f"RemoveBackup id=1 module={quoted('m1')} dir={quoted('b')}")
        self.assertEqual(reply["fields"]["result"], {"Success": 0})
        # The backup went aside beside its name with the mount inside it; the worker's next pass, at most its
        # 10 s pause away, stops there.
        (place,) = waiting(s.database_path).values()
        self.assert_mount_left_whole(s, below=place)

    def test_a_backup_that_is_a_mount_point_is_not_accepted(self):
        s = Session(self, debug=False)
        backup = s.backup_dir / "m1" / "b"
        backup.mkdir(parents=True)
        (s.root / "disk").mkdir()
        (s.root / "disk" / "data").write_text("on its own file system")
        subprocess.run(["mount", "--bind", str(s.root / "disk"), str(backup)], check=True)
        self.addCleanup(unmount_below, s.root)
        s.start()
        reply = s.request(f"RemoveBackup id=1 module={quoted('m1')} dir={quoted('b')}")
        refused = (f"{backup} is a mount point (a file system mounted on its own); it is not removed: unmount it, or "
                   "remove what it holds by hand")
        self.assertEqual(reply["fields"]["result"], {"Error": refused})
        s.wait_log(f"[cairnvault][ERROR] Unable to delete backup! error = {refused}")
        self.assertEqual((backup / "data").read_text(), "on its own file system")
        self.assertEqual(rows(s.database_path), [])
        self.assertEqual(waiting_below(s.backup_dir), [])

    def test_a_read_only_bind_mount_is_left_whole(self):
        s = self.backup_with_a_mount(read_only=True)
        make_queue(s.database_path, [("b", "m1", 0)])  # queued before the start: the first pass takes it
        s.start()
        self.assert_mount_left_whole(s)


if __name__ == "__main__":
    unittest.main()
