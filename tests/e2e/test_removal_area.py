"""A removal through the real daemon takes exactly the backup the server named, at the moment it was named, and
nothing that happens later changes what is deleted.

RemoveBackup renames the backup aside, beside its name ({dir}/.cairnvault-removed-{16 hex digits}), before it
answers, so its name is free at once: a backup made again under it (by hand, or by a real rsync push into a new
endpoint) is a new one and survives the worker's pass. A daemon killed at any step of an acceptance leaves the
disk and the queue agreeing after its restart: a removal whose backup was never moved aside (never answered) is
dropped and the backup stays at its name; one whose backup was moved waits, and is freed.

The kills come from a small library preloaded into the daemon (built here with the system's C compiler), which
sends SIGKILL to the daemon right after (or before) the system call that begins a step, while a switch file
exists.
"""

import hashlib
import os
import pathlib
import shutil
import subprocess
import time
import unittest

from harness import BIN, TIMEOUT, Session, poll_until
from test_queue_faults import WAL_COMMIT_SOURCE
from test_removal import (HIDDEN, PAUSE, connect, make_queue, make_tree, node_tables_made, remove_line, rows, waiting,
                          waiting_below)
from test_rsync import RsyncDaemon, create_line, umask

# KILL_AT names the step; KILL_SWITCH the file whose existence arms the kill.
#   committed       right after the row's commit (with its record) is synced to the queue's log
#   before-move     right before the backup is renamed aside
#   moved           right after that rename, before the answer
KILL_SHIM = WAL_COMMIT_SOURCE + r"""
#include <signal.h>
#include <stdlib.h>

static int moved = 0;

static int armed(const char *step) {
  const char *at = getenv("KILL_AT");
  const char *file = getenv("KILL_SWITCH");
  return at != NULL && strcmp(at, step) == 0 && file != NULL && access(file, F_OK) == 0;
}

static void die_at(const char *step) {
  if (armed(step)) kill(getpid(), SIGKILL);
}

static int aside(const char *name) { return strncmp(name, ".cairnvault-removed-", 20) == 0; }

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  static int (*next)(int, const char *, int, const char *, unsigned int);
  if (next == NULL) next = dlsym(RTLD_NEXT, "renameat2");
  if (aside(to)) die_at("before-move");
  int done = next(from_dir, from, to_dir, to, flags);
  if (done == 0 && aside(to)) {
    die_at("moved");
    moved = 1;
  }
  return done;
}

/* The first commit synced to the queue's log once armed, before the move, is that of the removal's row. */
static void synced(int fd) {
  if (written_since_sync(fd) && !moved && ends_in_commit(fd)) die_at("committed");
}

int fsync(int fd) {
  static int (*next)(int);
  if (next == NULL) next = dlsym(RTLD_NEXT, "fsync");
  int done = next(fd);
  synced(fd);
  return done;
}

int fdatasync(int fd) {
  static int (*next)(int);
  if (next == NULL) next = dlsym(RTLD_NEXT, "fdatasync");
  int done = next(fd);
  synced(fd);
  return done;
}
"""


def kill_shim(test, directory, step, switch):
    """The environment that loads the kill library into the daemon; skips without a C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        test.skipTest("no C compiler to build the kill library")
    source, library = directory / "kill_shim.c", directory / "kill_shim.so"
    source.write_text(KILL_SHIM)
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl"], check=True)
    return {"LD_PRELOAD": str(library), "KILL_AT": step, "KILL_SWITCH": str(switch),
            "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))}


def checksum(root):
    """One digest of every path and file content below `root`."""
    digest = hashlib.sha256()
    for path in sorted(pathlib.Path(root).rglob("*")):
        digest.update(str(path.relative_to(root)).encode())
        if path.is_file() and not path.is_symlink():
            digest.update(path.read_bytes())
    return digest.hexdigest()


class RetriedBackups(unittest.TestCase):
    """The server removes a failed backup and makes it again under the same name: the new one stays."""

    def test_a_backup_made_again_by_hand_survives_the_removal_of_the_old_one(self):
        s = Session(self, debug=False)
        old = s.backup_dir / "m1" / "b"
        make_tree(old)
        s.start()
        self.assertEqual(s.request(remove_line(1, "m1", "b"))["fields"]["result"], {"Success": 0})
        # Made again at once, as a retrying server would, long before the worker's pass.
        (old / "retried").mkdir(parents=True)
        (old / "retried" / "data").write_text("the new backup")
        s.wait_log("[cairnvault][INFO] Removed backup at", timeout=PAUSE + TIMEOUT)
        self.assertEqual((old / "retried" / "data").read_text(), "the new backup")
        self.assertEqual(sorted(p.name for p in old.iterdir()), ["retried"])
        poll_until(lambda: rows(s.database_path) == [] and waiting_below(s.backup_dir) == [], "the old one freed")

        # Asked again, the removal takes the backup that is there now.
        self.assertEqual(s.request(remove_line(2, "m1", "b"))["fields"]["result"], {"Success": 0})
        self.assertFalse(old.exists())
        poll_until(lambda: rows(s.database_path) == [] and waiting_below(s.backup_dir) == [],
                   "the new one freed when asked for", timeout=PAUSE + TIMEOUT)

    def test_a_backup_pushed_again_through_a_new_endpoint_survives(self):
        s = Session(self, debug=False)
        with umask(0o022):
            s.start()
        rsyncd = RsyncDaemon(self, s.root / "rsyncd", s.modules_dir)
        first, second = s.root / "first", s.root / "second"
        make_tree(first, files=8)
        make_tree(second, files=5)
        (second / "only-in-the-retry").write_text("retry")

        def endpoint_and_push(n, source):
            line = create_line(n, "acme", dir="host/b", username="client-1", password="pw", device_name="laptop")
            self.assertEqual(s.request(line)["fields"]["result"], {"Success": 0})
            status, messages = rsyncd.push(source, "client-1", "pw", "acme/host/b/")
            self.assertEqual(status, 0, messages)

        backup = s.backup_dir / "acme" / "host" / "b"
        endpoint_and_push(1, first)
        self.assertEqual(s.request(remove_line(2, "acme", "host/b"))["fields"]["result"], {"Success": 0})
        endpoint_and_push(3, second)
        pushed = checksum(backup)
        self.assertEqual(pushed, checksum(second))

        s.wait_log("[cairnvault][INFO] Removed backup at", timeout=PAUSE + TIMEOUT)
        poll_until(lambda: waiting_below(s.backup_dir) == [] and rows(s.database_path) == [], "the first one freed")
        self.assertEqual(checksum(backup), pushed)


class CrashDuringAcceptance(unittest.TestCase):
    """SIGKILL at each step of accepting a removal; after the restart the disk and the queue agree."""

    def accept_and_die(self, step, taken_meanwhile=False):
        s = Session(self, debug=False)
        backup = s.backup_dir / "m1" / "b"
        make_tree(backup)
        whole = checksum(backup)
        switch = s.root / "kill-switch"
        s.node_env = kill_shim(self, s.root, step, switch)
        s.start()
        # The worker's first pass makes the node's tables: their commit is not the one killed at.
        poll_until(lambda: node_tables_made(s.database_path), "the node's tables made")
        switch.touch()
        s.send(remove_line(1, "m1", "b"))
        self.assertEqual(s.node_exit_code(), -9, f"killed at {step}")
        self.assertEqual(s.packets("RemoveBackup"), [], "never answered")
        switch.unlink()
        if taken_meanwhile:
            (backup / "new").mkdir(parents=True)
        restarted = s.mark()
        s.start_node()
        s.wait_login(after=restarted)
        return s, backup, whole

    def test_before_the_move_the_removal_is_dropped_and_the_backup_never_left(self):
        for step in ("committed", "before-move"):
            with self.subTest(step=step):
                s, backup, whole = self.accept_and_die(step)
                s.wait_log(f"[cairnvault][INFO] Settled {backup} (row 1): its RemoveBackup was cut short before the "
                           "backup was moved aside; it stays, and is not queued")
                self.assertEqual(checksum(backup), whole)
                self.assertEqual(rows(s.database_path), [])
                self.assertEqual(waiting(s.database_path), {})
                self.assertEqual(waiting_below(s.backup_dir), [])
                s.stop()

    def test_after_the_move_the_removal_waits_and_is_carried_out(self):
        s, backup, _ = self.accept_and_die("moved", taken_meanwhile=True)
        s.wait_log(f"[cairnvault][INFO] Settled {backup} (row 1): its RemoveBackup was cut short after the backup "
                   "was moved aside; it waits to be freed")
        s.wait_log(f"[cairnvault][INFO] Removed backup at {backup} (in {backup.parent}/{HIDDEN}")
        poll_until(lambda: waiting_below(s.backup_dir) == [] and rows(s.database_path) == [], "freed and dropped")
        self.assertEqual(sorted(p.name for p in backup.iterdir()), ["new"], "the backup made meanwhile stays")


def make_older_entry(s, entry, module, dir):
    """A removal as the previous version left it: its row, the record of its entry in the removal area, and the
    entry (an origin file, the backup); gives the backup's path."""
    make_queue(s.database_path, [(dir, module, int(time.time()))])  # queued just now: in its grace period
    db = connect(s.database_path)
    try:
        db.executescript(
            "CREATE TABLE cairnvault_removal_entries (row_id integer primary key, entry text NOT NULL UNIQUE, "
            "size_bytes integer, freeing_since integer);"
            "CREATE TABLE cairnvault_removal_failures (row_id integer primary key, failures integer NOT NULL, "
            "last_error text NOT NULL, failed_at integer NOT NULL);")
        db.execute("INSERT INTO cairnvault_removal_entries (row_id, entry) VALUES (1, ?)", (entry,))
    finally:
        db.close()
    held = s.backup_dir / ".cairnvault-removals" / entry
    make_tree(held / "backup")
    (held / "origin").write_text(f'{{"module":"{module}","dir":"{dir}"}}\n')
    return held / "backup"


class RowsOfAnOlderVersion(unittest.TestCase):
    ENTRY = "20261214T110000Z-0123456789abcdef"

    def test_a_removal_in_the_previous_versions_removal_area_is_taken_over(self):
        s = Session(self, debug=False, config={"removal": {"grace_hours": 72}})
        backup = make_older_entry(s, self.ENTRY, "m1", "b")
        whole = checksum(backup)
        (s.backup_dir / "m1").mkdir()
        s.start()
        restored = subprocess.run([BIN, "queue", "restore", "1", "-c", str(s.config_path)], capture_output=True,
                                  text=True, timeout=TIMEOUT)
        self.assertEqual((restored.returncode, restored.stderr), (0, ""))
        self.assertEqual(checksum(s.backup_dir / "m1" / "b"), whole, "put back from the old area whole")
        self.assertFalse((s.backup_dir / ".cairnvault-removals" / self.ENTRY).exists(), "its entry gone with it")
        self.assertEqual(rows(s.database_path), [])

    def test_a_removal_in_the_previous_versions_removal_area_is_freed_there(self):
        s = Session(self, debug=False)
        make_older_entry(s, self.ENTRY, "m1", "b")
        s.start()
        s.wait_log(f"[cairnvault][INFO] Removed backup at {s.backup_dir / 'm1' / 'b'} (in "
                   f"{s.backup_dir / '.cairnvault-removals' / self.ENTRY / 'backup'})")
        poll_until(lambda: rows(s.database_path) == [], "the row deleted")
        self.assertFalse((s.backup_dir / ".cairnvault-removals" / self.ENTRY).exists())
        self.assertTrue((s.backup_dir / ".cairnvault-removals" / "area-id").exists(), "the marker stays")

    def test_a_row_without_an_entry_is_removed_at_its_path(self):
        s = Session(self, debug=False)
        backup = s.backup_dir / "m1" / "old"
        make_tree(backup)
        make_queue(s.database_path, [("old", "m1", 0)])
        s.start()
        s.wait_log(f"[cairnvault][INFO] Removed backup at {backup}")
        self.assertFalse(backup.exists())
        poll_until(lambda: rows(s.database_path) == [], "the row deleted")


if __name__ == "__main__":
    unittest.main()
