"""The removal area through the real daemon: a removal takes exactly the backup the server named, at the moment
it was named, and nothing that happens later changes what is deleted.

RemoveBackup moves the backup into {backup_dir}/.cairnvault-removals/ before it answers, so its name is free at
once: a backup made again under it (by hand, or by a real rsync push into a new endpoint) is a new one and
survives the worker's pass. A daemon killed at any step of an acceptance leaves the removal area and the queue
agreeing after its restart: a backup whose removal was never committed is put back (or, when its name was taken
meanwhile, kept in the area and reported), one whose removal was committed is freed.

The kills come from a small library preloaded into the daemon (built here with the system's C compiler), which
sends SIGKILL to the daemon right after (or before) the system call that begins a step, while a switch file
exists.
"""

import hashlib
import os
import pathlib
import shutil
import subprocess
import unittest

from harness import TIMEOUT, Session, poll_until
from test_queue_faults import WAL_COMMIT_SOURCE
from test_removal import (AREA, PAUSE, area_entries, entries, make_queue, make_tree, node_tables_made, remove_line,
                          rows)
from test_rsync import RsyncDaemon, create_line, umask

# KILL_AT names the step; KILL_SWITCH the file whose existence arms the kill.
#   entry-made      after the entry's directory is made, before its origin file exists
#   origin-made     after the origin file is created, before anything is written to it
#   before-move     right before the backup is renamed into the entry (the origin is written and synced)
#   moved           right after that rename, before the queue's transaction
#   committed       right after the queue's commit is synced to its log, before the answer
KILL_SHIM = WAL_COMMIT_SOURCE + r"""
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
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

/* An entry of the removal area: "YYYYmmddTHHMMSSZ-" and 16 hex digits. */
static int is_entry(const char *name) { return strlen(name) == 33 && name[16] == '-' && name[8] == 'T'; }

int mkdirat(int dir, const char *path, mode_t mode) {
  static int (*next)(int, const char *, mode_t);
  if (next == NULL) next = dlsym(RTLD_NEXT, "mkdirat");
  int made = next(dir, path, mode);
  if (made == 0 && is_entry(path)) die_at("entry-made");
  return made;
}

static int opened(int fd, const char *path, int flags) {
  if (fd >= 0 && (flags & O_CREAT) && strcmp(path, "origin") == 0) die_at("origin-made");
  return fd;
}

int openat(int dir, const char *path, int flags, ...) {
  static int (*next)(int, const char *, int, ...);
  if (next == NULL) next = dlsym(RTLD_NEXT, "openat");
  va_list list;
  va_start(list, flags);
  mode_t mode = (flags & O_CREAT) ? va_arg(list, mode_t) : 0;
  va_end(list);
  return opened(next(dir, path, flags, mode), path, flags);
}

int openat64(int dir, const char *path, int flags, ...) {
  static int (*next)(int, const char *, int, ...);
  if (next == NULL) next = dlsym(RTLD_NEXT, "openat64");
  va_list list;
  va_start(list, flags);
  mode_t mode = (flags & O_CREAT) ? va_arg(list, mode_t) : 0;
  va_end(list);
  return opened(next(dir, path, flags, mode), path, flags);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  static int (*next)(int, const char *, int, const char *, unsigned int);
  if (next == NULL) next = dlsym(RTLD_NEXT, "renameat2");
  if (strcmp(to, "backup") == 0) die_at("before-move");
  int done = next(from_dir, from, to_dir, to, flags);
  if (done == 0 && strcmp(to, "backup") == 0) {
    die_at("moved");
    moved = 1;
  }
  return done;
}

/* The first commit synced to the queue's log after the move is that of the removal's row. */
static void synced(int fd) {
  if (written_since_sync(fd) && moved && ends_in_commit(fd)) die_at("committed");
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
        poll_until(lambda: rows(s.database_path) == [] and area_entries(s.backup_dir) == [], "the old one freed")

        # Asked again, the removal takes the backup that is there now.
        self.assertEqual(s.request(remove_line(2, "m1", "b"))["fields"]["result"], {"Success": 0})
        self.assertFalse(old.exists())
        poll_until(lambda: rows(s.database_path) == [] and area_entries(s.backup_dir) == [],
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
        poll_until(lambda: area_entries(s.backup_dir) == [] and rows(s.database_path) == [], "the first one freed")
        self.assertEqual(checksum(backup), pushed)


class CrashDuringAcceptance(unittest.TestCase):
    """SIGKILL at each step of accepting a removal; after the restart the area and the queue agree."""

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

    def test_before_the_commit_the_backup_is_put_back_or_never_left(self):
        for step in ("entry-made", "origin-made", "before-move", "moved"):
            with self.subTest(step=step):
                s, backup, whole = self.accept_and_die(step)
                if step == "moved":
                    s.wait_log(f"[cairnvault][INFO] Put {backup} back from the removal area")
                poll_until(lambda: area_entries(s.backup_dir) == [], "no entry left in the area")
                self.assertEqual(checksum(backup), whole)
                self.assertEqual(rows(s.database_path), [])
                self.assertEqual(entries(s.database_path), {})
                s.stop()

    def test_a_name_taken_meanwhile_keeps_the_backup_in_the_area(self):
        s, backup, whole = self.accept_and_die("moved", taken_meanwhile=True)
        line = s.wait_log(f"[cairnvault][ERROR] Kept {backup} in the removal area as ")
        self.assertIn("File exists (os error 17)", line)
        (entry,) = area_entries(s.backup_dir)
        self.assertEqual(checksum(s.backup_dir / AREA / entry / "backup"), whole)
        self.assertEqual(sorted(p.name for p in backup.iterdir()), ["new"])
        self.assertEqual(rows(s.database_path), [])
        # Said again at every start, never deleted.
        s.node.kill()
        s.node.wait()
        s.start_node()
        s.wait_log(f"[cairnvault][ERROR] Kept {backup} in the removal area as ")
        self.assertEqual(area_entries(s.backup_dir), [entry])

    def test_after_the_commit_the_removal_is_carried_out(self):
        s, backup, _ = self.accept_and_die("committed")
        self.assertFalse(backup.exists())
        s.wait_log(f"[cairnvault][INFO] Removed backup at {backup} (in {s.backup_dir / AREA}/")
        poll_until(lambda: area_entries(s.backup_dir) == [] and rows(s.database_path) == [], "freed and dropped")
        self.assertEqual(entries(s.database_path), {})


class RowsOfAnOlderVersion(unittest.TestCase):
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
