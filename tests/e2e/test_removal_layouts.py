"""Removal on the disk layouts operators use, through the real daemon, real file systems in loop images
(layouts.py: a full ext4, without a free block and without a free inode; a mergerfs pool; a customer's ext4 volume
mounted on its module; a module bind-mounted from another disk and from the same disk; btrfs with each module a
subvolume; XFS with backup_dir and a module in projects of their own) and a real rsync daemon.

RemoveBackup renames the backup beside itself, to ".cairnvault-removed-" and 16 hex digits: a rename that never
leaves the backup's file system, subvolume, project or pool branch and needs no free block or inode. The name is
free from the answer on; the worker frees the hidden tree at its next pass, or keeps it whole through a grace
period, for `cairnvault queue restore` to put back. The module file of an endpoint makes the rsync daemon treat
the node's names as absent: a client neither sees nor deletes a waiting removal. Refused, and nothing queued: a
read-only btrfs snapshot, a backup that is a mount point. A module that is a file system of its own carries the
node's identity marker (.cairnvault-volume-id); while its disk is not mounted, every request on the module is
refused and nothing is made on the disk beneath, the other modules are served.

Each layout runs in a daemon of its own, all side by side, so that a test waits for the worker's passes once;
each layout is a subtest. Needs root (the test process takes a mount namespace of its own); skipped otherwise.
"""

import os
import shutil
import subprocess
import time
import unittest

from harness import BIN, TIMEOUT, Session, poll_until
from layouts import (BACKUP, BACKUP_BYTES, BACKUP_FILES, BACKUP_TAG, KEPT, LAYOUTS, MODULE, NODE_PREFIX,
                     REFUSED_LAYOUTS, VOLUME_MARKER, Disks, Space, customer_volume, hidden_names, visible_bytes,
                     write_backups)
from test_containment import make_acl
from test_removal import PAUSE, remove_line, rows
from test_removal_area import checksum
from test_removal_mounts import enter_a_mount_namespace_of_its_own
from test_rsync import RsyncDaemon, create_line, quoted, umask

CHECK_PERIOD = 10  # the daemon's watch over the backup area, fixed in the binary
OTHER = "other"  # a plain module beside the customer's volume
NOT_MOUNTED = "is not the file system it was"
USER, PASSWORD = "client-1", "pw-client"


def setUpModule():
    enter_a_mount_namespace_of_its_own()


class Case:
    """One layout, in a daemon of its own."""

    def __init__(self, name, session, disks, placed):
        self.name, self.s, self.disks, self.placed = name, session, disks, placed

    def request(self, line):
        return self.s.request(line)["fields"]["result"]


class LayoutTest(unittest.TestCase):
    def start_layouts(self, builders, grace_hours=None):
        """A started daemon on each layout that `builders` ({name: builder}) make, its disk full where the
        layout says so; the cases that could be made."""

        def start(name, build):
            s = Session(self, debug=False)
            (s.root / "state").mkdir()
            s.config_overrides = {"state_dir": str(s.root / "state")}
            if grace_hours is not None:
                s.config_overrides["removal"] = {"grace_hours": grace_hours}
            disks = Disks(s)
            placed = build(disks)
            s.backup_dir = placed.backup_dir
            with umask(0o022):  # the module's files readable by the rsync daemon
                s.start()
            # Once answered, the daemon has made its own files in backup_dir: the disk may fill.
            self.assertIn("Success", s.request("StorageInfo id=ready")["fields"]["result"])
            placed.fill()
            return Case(name, s, disks, placed)

        cases = []
        for name, build in builders.items():
            with self.subTest(layout=name):
                cases.append(start(name, build))
        return cases

    def each(self, cases, step):
        """step(case) for every case, each a subtest of its layout; the cases whose step passed."""
        passed = []
        for case in cases:
            with self.subTest(layout=case.name):
                step(case)
                passed.append(case)
        return passed

    def assert_removal_accepted(self, c):
        reply = c.request(remove_line("r", MODULE, BACKUP))
        self.assertEqual(reply, {"Success": 0}, f"RemoveBackup of {c.placed.backup}")


class Removal(LayoutTest):
    def test_the_space_is_freed_within_two_passes_and_a_backup_made_again_survives(self):
        cases = self.start_layouts(LAYOUTS)

        def remove(c):
            c.before = Space(c.placed.module_dir)
            self.assert_removal_accepted(c)
            self.assertFalse(c.placed.backup.exists(), "the name is free from the answer on")
            c.placed.make_again()
            c.again = checksum(c.placed.backup)

        cases = self.each(cases, remove)

        def state(c):
            """What is still to be freed: nothing once the row is gone, the hidden tree too, and the space back."""
            after = Space(c.placed.module_dir)
            left = []
            if rows(c.s.database_path):
                left.append(f"rows {rows(c.s.database_path)}")
            if hidden_names(c.placed.module_dir):
                left.append(f"hidden {hidden_names(c.placed.module_dir)}")
            if after.bytes - c.before.bytes < 0.8 * BACKUP_BYTES:
                left.append(f"{after.bytes - c.before.bytes} of {BACKUP_BYTES} bytes freed ({c.before}, then {after})")
            if c.placed.counts_inodes and after.inodes - c.before.inodes < BACKUP_FILES:
                left.append(f"{after.inodes - c.before.inodes} of {BACKUP_FILES} inodes freed")
            return left

        deadline = time.monotonic() + 2 * PAUSE + TIMEOUT
        while time.monotonic() < deadline and any(state(c) for c in cases):
            time.sleep(0.2)

        def freed(c):
            self.assertEqual(state(c), [], f"not freed within {2 * PAUSE + TIMEOUT} s")
            c.s.wait_log("Removed backup at ")
            self.assertEqual(checksum(c.placed.backup), c.again, "the backup made again is whole")
            (c.placed.module_dir / "after").mkdir()  # a full disk takes backups again

        self.each(cases, freed)


class WaitingRemoval(LayoutTest):
    """With a grace period the removed backup waits whole, under its hidden name beside the name it had."""

    def start_waiting(self):
        return self.each(self.start_layouts(LAYOUTS, grace_hours=72), self.accept)

    def accept(self, c):
        c.original = checksum(c.placed.backup)
        self.assert_removal_accepted(c)
        self.assertEqual([(r[1], r[2]) for r in rows(c.s.database_path)], [(BACKUP, MODULE)], "queued")
        self.assertFalse(c.placed.backup.exists())
        hidden = hidden_names(c.placed.module_dir)
        self.assertEqual(len(hidden), 1, f"one hidden name beside {BACKUP}: {os.listdir(c.placed.module_dir)}")
        c.hidden = c.placed.module_dir / hidden[0]
        self.assertEqual(checksum(c.hidden), c.original, "kept whole through the grace period")

    def test_a_waiting_removal_is_out_of_every_clients_reach(self):
        cases = self.start_waiting()

        def servers_view(c):
            listing = c.request(f"ListBackup id=l module={quoted(MODULE)} dir={quoted('')} path={quoted('')}")
            self.assertIn("Success", listing)
            self.assertEqual([e for e in map(str, listing["Success"]) if NODE_PREFIX in e], [], listing)
            size = c.request(f"BackupSize id=s module={quoted(MODULE)} dir={quoted('')} skip_hardlinks=false")
            self.assertEqual(size, {"Success": visible_bytes(c.placed.module_dir)}, "the node's names not counted")

        def rsync_client(c):
            line = create_line("e", MODULE, dir=KEPT, username=USER, password=PASSWORD, device_name="laptop")
            self.assertEqual(c.request(line), {"Success": 0})
            rsyncd = RsyncDaemon(self, c.s.root / "rsyncd", c.s.modules_dir)
            module_url = rsyncd.url(USER, f"{MODULE}/")
            status, listing, messages = rsyncd.client(PASSWORD, "-r", "--list-only", module_url)
            self.assertEqual(status, 0, messages)
            self.assertIn(KEPT, listing)
            self.assertNotIn(NODE_PREFIX, listing, "the node's names are hidden from the module's clients")
            self.assertNotIn(f"{BACKUP_TAG}-", listing, "the waiting backup's files too")

            node_names = sorted(n for n in os.listdir(c.placed.module_dir) if n.startswith(NODE_PREFIX))
            (c.s.root / "nothing").mkdir()
            status, _, messages = rsyncd.client(PASSWORD, "-r", "--delete", f"{c.s.root / 'nothing'}/", module_url)
            self.assertEqual(status, 0, messages)
            self.assertFalse((c.placed.module_dir / KEPT).exists(), "the push deleted what the client may delete")
            self.assertEqual(sorted(n for n in os.listdir(c.placed.module_dir) if n.startswith(NODE_PREFIX)),
                             node_names, "and none of the node's names")
            self.assertEqual(checksum(c.hidden), c.original, "the waiting removal is untouched")

        for step in (servers_view, rsync_client):
            cases = self.each(cases, step)

    def test_queue_restore_puts_it_back_whole_once_its_name_is_free(self):
        cases = self.start_waiting()

        def restore(c):
            (row,) = [r[0] for r in rows(c.s.database_path)]
            restore = [BIN, "queue", "restore", str(row), "-c", str(c.s.config_path)]
            c.placed.make_again()
            again = checksum(c.placed.backup)
            done = subprocess.run(restore, capture_output=True, text=True, timeout=TIMEOUT)
            self.assertEqual(done.returncode, 1, f"refused while the name is taken: {done.stdout}{done.stderr}")
            self.assertEqual((checksum(c.placed.backup), checksum(c.hidden)), (again, c.original), "nothing moved")

            shutil.rmtree(c.placed.backup)
            done = subprocess.run(restore, capture_output=True, text=True, timeout=TIMEOUT)
            self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
            self.assertEqual(checksum(c.placed.backup), c.original, "put back whole")
            self.assertEqual(rows(c.s.database_path), [])
            self.assertEqual(hidden_names(c.placed.module_dir), [])

        self.each(cases, restore)


class Refusals(LayoutTest):
    def test_a_read_only_snapshot_and_a_mounted_backup_are_refused(self):
        cases = self.start_layouts({name: build for name, (build, _) in REFUSED_LAYOUTS.items()})

        def refused(c):
            before = checksum(c.placed.backup)
            reply = c.request(remove_line("r", MODULE, BACKUP))
            self.assertEqual(list(reply), ["Error"], reply)
            self.assertTrue(reply["Error"].startswith(str(c.placed.backup)), reply)
            self.assertIn(REFUSED_LAYOUTS[c.name][1], reply["Error"])
            self.assertEqual(rows(c.s.database_path), [], "nothing queued")
            self.assertEqual(hidden_names(c.placed.module_dir), [])
            self.assertEqual(checksum(c.placed.backup), before)

        self.each(cases, refused)


def customer_volume_beside_a_plain_module(disks):
    placed = customer_volume(disks)
    write_backups(placed.backup_dir / OTHER)
    for module_dir in (placed.module_dir, placed.backup_dir / OTHER):
        make_acl(module_dir / BACKUP / "acl.sqlite3", [("a", "an acl")])
    return placed


class UnmountedVolume(LayoutTest):
    def requests_on(self, module, tag):
        """{kind: line} of one request of every kind on `module` (its backup BACKUP), their ids begun by `tag`;
        the endpoints' password a new one."""
        v2 = create_line(f"{tag}6", module, dir="new-v2", username=USER, password=f"{tag}-{PASSWORD}",
                         device_name=f"{module}-laptop")
        return {
            "BackupSize": f"BackupSize id={tag}1 module={module} dir={BACKUP} skip_hardlinks=false",
            "ListBackup": f"ListBackup id={tag}2 module={module} dir={BACKUP} path=",
            "GetAlc": f"GetAlc id={tag}3 module={module} dir={BACKUP} paths=a",
            "RemoveBackup": remove_line(f"{tag}4", module, BACKUP),
            "CreateRsyncEndpoint": create_line(f"{tag}5", module, dir="new", username=USER,
                                               password=f"{tag}-{PASSWORD}"),
            "CreateRsyncEndpointV2": v2,
        }

    def what_is_made(self, c):
        """What a request could make: {what: names (and texts)}."""
        return {
            "the module's mount point, on backup_dir's disk": sorted(os.listdir(c.placed.module_dir)),
            "backup_dir's names (device links)": sorted(os.listdir(c.placed.backup_dir)),
            "the module and secrets files": {p.name: p.read_text() for p in sorted(c.s.modules_dir.iterdir())} | {
                p.name: p.read_text() for p in sorted(c.s.secrets_dir.iterdir())},
        }

    def assert_nothing_made(self, c, made, after):
        now = self.what_is_made(c)
        for what in made:
            with self.subTest(what, after=after):
                self.assertEqual(now[what], made[what])

    def assert_all_refused(self, c, after):
        for kind, line in self.requests_on(MODULE, after[0]).items():
            with self.subTest(request=kind, after=after):
                reply = c.request(line)
                self.assertEqual(list(reply), ["Error"], reply)
                self.assertIn(NOT_MOUNTED, reply["Error"])

    def test_requests_on_an_unmounted_customers_volume_are_refused_and_make_nothing(self):
        (c,) = self.start_layouts({"customer's volume": customer_volume_beside_a_plain_module})
        line = create_line("v", MODULE, dir="d", username=USER, password=PASSWORD, device_name="laptop")
        self.assertEqual(c.request(line), {"Success": 0})
        with self.subTest("the volume's identity marker"):
            poll_until(lambda: (c.placed.module_dir / VOLUME_MARKER).is_file(),
                       "the daemon marks the customer's volume", timeout=CHECK_PERIOD + TIMEOUT)

        c.disks.unmount(c.placed.module_dir)  # its empty mount point stays, on backup_dir's disk
        made = self.what_is_made(c)
        self.assert_all_refused(c, "unmounted")
        self.assert_nothing_made(c, made, "unmounted")
        with self.subTest("nothing queued"):
            self.assertEqual(rows(c.s.database_path), [])
        for kind, line in self.requests_on(OTHER, "o").items():
            with self.subTest(request=kind, module=OTHER):
                reply = c.request(line)
                self.assertEqual(list(reply), ["Success"], reply)

        c.s.restart_node()  # what the node knows of the volume is kept off it
        made = self.what_is_made(c)
        self.assert_all_refused(c, "a restart")
        self.assert_nothing_made(c, made, "a restart")

        c.disks.mount(c.disks.images["volume"], c.placed.module_dir)
        size = f"BackupSize module={MODULE} dir={BACKUP} skip_hardlinks=false"
        poll_until(lambda: "Success" in c.request(f"{size} id=again-{time.monotonic()}"), "served again once mounted",
                   timeout=CHECK_PERIOD + TIMEOUT)
        line = create_line("w", MODULE, dir="back", username=USER, password=PASSWORD, device_name="laptop")
        self.assertEqual(c.request(line), {"Success": 0})
        self.assertTrue((c.placed.module_dir / "back").is_dir())


if __name__ == "__main__":
    unittest.main()
