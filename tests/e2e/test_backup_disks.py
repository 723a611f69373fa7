"""The disks that hold the backups, and the node's own files beside them, through the real daemon: a queue
database on a backup disk that is not mounted at a start, a queue database whose directory is missing, a state
directory that cannot be written, a second daemon started on the same configuration, and `--check-config`'s
warning for the node's files on a guarded disk.

backup_dir carries an identity, its marker .cairnvault-removals/area-id, recorded in the node's state directory
({state_dir}/backup-disks.json) on the system disk: a start while its disk is not mounted finds the empty mount
point, which is not the file system it was. The disks are ext4 images loop-mounted in a mount namespace of the
test process's own (layouts.Disks): those tests need root, and are skipped otherwise.
"""

import ctypes
import json
import os
import struct
import subprocess
import time
import unittest

from config_files import write_config
from harness import BIN, TIMEOUT, Session, poll_until
from layouts import Disks
from test_check_config import mount_warning
from test_removal import PAUSE, make_tree, remove_line, rows
from test_removal_faults import listed, queue_command
from test_removal_mounts import enter_a_mount_namespace_of_its_own
from test_rsync import create_line

CHECK_PERIOD = 10  # the daemon's watch over the backup disks, fixed in the binary
RECORD = "backup-disks.json"


def requests_on_backups(tag):
    """One request of every kind that touches the backup area, their ids begun by `tag`."""
    return [
        f"StorageInfo id={tag}1",
        f"BackupSize id={tag}2 module=m1 dir=b skip_hardlinks=false",
        f"ListBackup id={tag}3 module=m1 dir=b path=",
        f"GetAlc id={tag}4 module=m1 dir=b paths=a",
        remove_line(f"{tag}5", "m1", "b"),
        create_line(f"{tag}6", "fresh", dir="d"),
        create_line(f"{tag}7", "fresh", dir="d", device_name="laptop"),
    ]


def results(s, lines):
    return [s.request(line)["fields"]["result"] for line in lines]


def second_daemon(s):
    """Another daemon started on the session's configuration, until it ends (killed if it still runs after a
    while): its CompletedProcess."""
    second = subprocess.Popen([BIN, "-c", str(s.config_path), "-l", str(s.root / "second-logs")],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, errors = second.communicate(timeout=TIMEOUT / 3)
    except subprocess.TimeoutExpired:
        second.kill()
        out, errors = second.communicate()
    return subprocess.CompletedProcess(second.args, second.returncode, out, errors)


class NamespaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        enter_a_mount_namespace_of_its_own()


class UnmountedBackupDisk(NamespaceTest):
    def test_a_start_without_the_disk_that_holds_the_queue_is_no_first_start(self):
        s = Session(self, debug=False, config={"removal": {"grace_hours": 72}})
        disks = Disks(s)
        s.backup_dir = disks.ext4("backups")  # backup_dir is the disk's mount point
        s.database_path = s.backup_dir / "queue.sqlite3"  # nothing else of the node is on the disk
        for name in ("b", "q"):
            make_tree(s.backup_dir / "m1" / name)
        s.start()
        s.wait_log(f"[cairnvault][INFO] Backup area {s.backup_dir} marked with a new identity, recorded in "
                   f"{s.state_dir / RECORD}")
        self.assertEqual(s.request(remove_line("q", "m1", "q"))["fields"]["result"], {"Success": 0})
        # Once measured, no find of the daemon's works on the disk any more.
        poll_until(lambda: "KiB" in queue_command(s, "list")[1], "the waiting removal measured")
        record = (s.state_dir / RECORD).read_text()
        s.node.kill()
        s.node.wait()

        disks.unmount(s.backup_dir)  # the empty mount point stays
        self.assertEqual(os.listdir(s.backup_dir), [])
        restarted = s.mark()
        s.start_node()
        s.wait_login(after=restarted)
        foreign = f"backup_dir {s.backup_dir} is not the file system it was; is its disk mounted?"
        s.wait_log(f"[cairnvault][ERROR] Backup area unavailable: {foreign}!")
        self.assertEqual(results(s, requests_on_backups("u")), [{"Error": foreign}] * 7)
        self.assertEqual(s.request("Ping id=p")["variant"], "Pong")
        time.sleep(PAUSE + 2)  # a pass of the removal worker, and the measurer's look at the queue
        with self.subTest("nothing made on the empty mount point: no marker, no queue database, no lock"):
            self.assertEqual(os.listdir(s.backup_dir), [])
        with self.subTest("no empty queue listed meanwhile"):
            status, listing, errors = queue_command(s, "list")
            self.assertEqual(status, 1, listing)
            self.assertIn(f"there is no queue database at {s.database_path}", errors)
        self.assertEqual((s.state_dir / RECORD).read_text(), record, "the record kept as it was")
        self.assertEqual(os.listdir(s.modules_dir), [])

        disks.mount(disks.images["backups"], s.backup_dir)
        s.wait_log(f"[cairnvault][INFO] Backup area {s.backup_dir} is the file system it was again",
                   timeout=CHECK_PERIOD + TIMEOUT)
        self.assertEqual(list(s.request("StorageInfo id=df")["fields"]["result"]), ["Success"])
        size = "BackupSize id=size module=m1 dir=b skip_hardlinks=false"
        self.assertEqual(s.request(size)["fields"]["result"], {"Success": 20 * 64})
        status, listing, errors = queue_command(s, "list")
        self.assertEqual((status, errors), (0, ""))
        self.assertEqual(list(listed(listing)), ["m1/q"], "the queue on the disk waits as it was")
        self.assertEqual(second_daemon(s).returncode, 1, "still one daemon per queue")


class QueueDatabaseDirectoryMissing(unittest.TestCase):
    def test_only_remove_backup_needs_the_queue(self):
        s = Session(self, debug=False)
        s.database_path = s.root / "nowhere" / "queue.sqlite3"
        make_tree(s.backup_dir / "m1" / "b")
        s.start()
        served = [
            ("StorageInfo id=1", ["Success"]),
            ("BackupSize id=2 module=m1 dir=b skip_hardlinks=false", {"Success": 20 * 64}),
            ("ListBackup id=3 module=m1 dir=b path=", ["Success"]),
            (create_line(4, "fresh", dir="d", device_name="laptop"), {"Success": 0}),
            ("RemoveRsyncEndpoint id=5 module=fresh", {"Success": 0}),
        ]
        for line, expected in served:
            with self.subTest(line=line):
                result = s.request(line)["fields"]["result"]
                self.assertEqual(list(result) if isinstance(expected, list) else result, expected)
        self.assertEqual(s.request(remove_line(6, "m1", "b"))["fields"]["result"],
                         {"Error": "Open SQLite error: unable to open database file"})
        self.assertEqual(sorted(os.listdir(s.backup_dir / "m1")), ["b"], "the backup stays at its name")
        self.assertFalse(s.database_path.parent.exists(), "the database's directory is never made")
        marker = (s.backup_dir / ".cairnvault-removals" / "area-id").read_text().strip()
        self.assertEqual(json.loads((s.state_dir / RECORD).read_text())["backup_dir"], marker)


class UnwritableStateDirectory(NamespaceTest):
    """A record of the disks that cannot be written fails nothing: everything is served, and one line says why."""

    def read_only_mount(self, s):
        s.state_dir.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "ro", "tmpfs", str(s.state_dir)], check=True)
        s.on_stop(lambda: subprocess.run(["umount", str(s.state_dir)], check=True))
        return "Read-only file system (os error 30)"

    def file_in_its_place(self, s):
        s.state_dir.write_text("not a directory")
        return "Not a directory (os error 20)"

    def test_everything_is_served_and_the_cause_said_once(self):
        cases = []
        for make in (self.read_only_mount, self.file_in_its_place):
            s = Session(self, debug=False)
            make_tree(s.backup_dir / "m1" / "b")
            make_tree(s.backup_dir / "m1" / "gone")
            cause = make(s)
            s.start()
            cases.append((make.__name__, s, cause))
        time.sleep(CHECK_PERIOD + 2)  # the watch tries the record again
        for name, s, cause in cases:
            with self.subTest(name):
                failed = (f"[cairnvault][ERROR] Unable to record the backup disks' identities in "
                          f"{s.state_dir / RECORD}! error = {cause}; until they are recorded, a disk that is not "
                          "mounted at a start cannot be told from an empty one")
                said = [line for line in s.log_lines() if "Unable to record" in line]
                self.assertEqual(len(said), 1, said)
                self.assertTrue(said[0].endswith(failed), said)
                answers = results(s, ["StorageInfo id=1", "BackupSize id=2 module=m1 dir=b skip_hardlinks=false",
                                      "ListBackup id=3 module=m1 dir=b path=",
                                      create_line(4, "fresh", dir="d", device_name="laptop"),
                                      remove_line(5, "m1", "gone")])
                self.assertEqual([list(a) for a in answers], [["Success"]] * 5, answers)
                s.wait_log(f"Removed backup at {s.backup_dir / 'm1' / 'gone'}", timeout=PAUSE + TIMEOUT)


class CreatedNames:
    """The names created in `directory` from now on, as inotify reports them."""

    IN_CREATE = 0x100
    IN_NONBLOCK_CLOEXEC = 0o4000 | 0o2000000

    def __init__(self, test, directory):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(self.IN_NONBLOCK_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, os.fsencode(directory), self.IN_CREATE) < 0:
            test.skipTest(f"no inotify: {os.strerror(ctypes.get_errno())}")
        test.addCleanup(os.close, self.fd)
        self.seen = []

    def names(self):
        while True:
            try:
                events = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                return self.seen
            offset = 0
            while offset < len(events):
                length = struct.unpack_from("iIII", events, offset)[3]
                self.seen.append(os.fsdecode(events[offset + 16:offset + 16 + length].rstrip(b"\0")))
                offset += 16 + length


class SecondDaemon(unittest.TestCase):
    def test_a_second_daemon_on_the_same_configuration_stops_at_once(self):
        s = Session(self, debug=False)
        exporter = s.root / "exporter"
        exporter.mkdir()
        s.config_overrides = {"metrics": {"textfile": str(exporter / "cairnvault.prom"), "interval_seconds": 1}}
        make_tree(s.backup_dir / "m1" / "b")
        created = CreatedNames(self, exporter)
        s.start()

        started = time.monotonic()
        second = second_daemon(s)
        print(f"\nthe second daemon stopped {time.monotonic() - started:.2f} s after its start")
        self.assertEqual(second.returncode, 1, second.stdout + second.stderr)
        held = (f"[cairnvault][ERROR] Error: another cairnvault (pid {s.node.pid}) works off the queue database "
                f"{s.database_path} (it holds {s.state_dir / 'cairnvault.lock'}); this one stops")
        lines = (second.stdout + second.stderr).splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].endswith(held), lines)

        # The first goes on: logged in once, answering, freeing; the queue commands work beside it.
        self.assertEqual(len(s.packets("AuthV2")), 1)
        self.assertEqual(queue_command(s, "list")[0], 0)
        self.assertEqual(s.request(remove_line(1, "m1", "b"))["fields"]["result"], {"Success": 0})
        s.wait_log(f"Removed backup at {s.backup_dir / 'm1' / 'b'}", timeout=PAUSE + TIMEOUT)
        poll_until(lambda: rows(s.database_path) == [], "its row gone")
        temporary = [name for name in created.names() if name.endswith(".tmp")]
        self.assertGreater(len(temporary), 0, created.names())
        self.assertEqual(set(temporary), {f".cairnvault.prom.{s.node.pid}.tmp"})


class CheckConfigWarnings(NamespaceTest):
    def test_the_nodes_files_on_a_guarded_disk_are_warned_of(self):
        s = Session(self)  # its workspace only
        disks = Disks(s)
        disk = disks.ext4("disk")
        system, on_disk = s.root / "system-backups", disk / "backups"
        for backup_dir in (system, on_disk):
            backup_dir.mkdir()
        cases = [  # backup_dir, the node's files, the warning
            (system, {"database_path": system / "node" / "queue.sqlite3"},
             f'warning: database_path "{system}/node/queue.sqlite3" lies below backup_dir "{system}"'),
            (system, {"state_dir": system / "state"},
             f'warning: state_dir "{system}/state" lies below backup_dir "{system}"'),
            (on_disk, {"database_path": disk / "node" / "queue.sqlite3"},
             f'warning: database_path "{disk}/node/queue.sqlite3" lies on the disk of backup_dir "{on_disk}"'),
            (on_disk, {"database_path": s.root / "queue.sqlite3"}, None),
        ]
        for n, (backup_dir, files, warning) in enumerate(cases):
            with self.subTest(files=files):
                files = {"database_path": s.root / "queue.sqlite3", "state_dir": s.root / "state", **files}
                config = write_config(s.root / f"check-{n}.toml", str(backup_dir),
                                      **{key: str(path) for key, path in files.items()})
                done = subprocess.run([BIN, "--check-config", "-c", config, "-l", str(s.root / "logs")],
                                      capture_output=True, text=True, timeout=TIMEOUT)
                said = (f"{warning}: a start while that disk is not mounted finds none of it there; keep it on the "
                        "system disk\n") if warning else ""
                said += mount_warning(backup_dir, backup_dir)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "configuration OK\n", said))


if __name__ == "__main__":
    unittest.main()
