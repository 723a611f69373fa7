"""The removal queue through the real daemon: RemoveBackup answered at once and queued in the WAL database, the
removal worker with its real 10 s pause, removals that survive SIGKILL, backups that cannot be opened, and
removals that can never finish.

The daemon's timings are fixed in the binary (a pass every 10 s, a failed removal tried again a minute later,
then two, four ... up to an hour), so these tests budget whole passes and never wait for a retry: the unit
tests (tests/unit/removal_worker_test.cc) run the back-off with short spans.

Some tests put "blockers" at the head of the queue: rows whose backup path is a file, so that the worker's
passes fail on them ("Not a directory"). A failed row waits a minute before it is tried again, so each blocker
holds the worker for one pass only: n blockers keep the rows behind them still for n passes after the start.

The kill loop runs CAIRNVAULT_REMOVAL_ITEMS queued removals (8 by default) through CAIRNVAULT_REMOVAL_KILLS
SIGKILLs (6 by default); bench/removal_soak.sh runs it with 20 and 10. Every restart makes a pass at once, but
the removals left after the last kill go at one per 10 s, so the default keeps this test near half a minute.
"""

import errno
import os
import pathlib
import random
import shutil
import sqlite3
import subprocess
import sys
import time
import unittest

from harness import TIMEOUT, Session, poll_until, preload_library
from test_rsync import quoted

SCHEMA = ("\nCREATE TABLE IF NOT EXISTS backup_remove_queue (\n   id integer primary key autoincrement,\n"
          "   path text NOT NULL,\n   module text NOT NULL,\n   created_at integer NOT NULL\n);\n  ")
PAUSE = 10  # the worker's pause between passes, fixed in the daemon
ITEMS = int(os.environ.get("CAIRNVAULT_REMOVAL_ITEMS", "8"))
KILLS = int(os.environ.get("CAIRNVAULT_REMOVAL_KILLS", "6"))


def connect(path):
    return sqlite3.connect(path, timeout=60, isolation_level=None)


def rows(path):
    """The queue's rows; none before the daemon has made the queue."""
    if not pathlib.Path(path).exists():
        return []
    db = connect(path)
    try:
        return db.execute("SELECT id, path, module, created_at FROM backup_remove_queue ORDER BY id").fetchall()
    except sqlite3.OperationalError as e:
        if "no such table" in str(e):
            return []
        raise
    finally:
        db.close()


def node_tables_made(path):
    """Whether the daemon has made the queue and its own tables beside it (its worker's first pass does; the
    hold's table comes last)."""
    if not pathlib.Path(path).exists():
        return False
    db = connect(path)
    try:
        return db.execute("SELECT count(*) FROM sqlite_master WHERE name = 'cairnvault_removal_hold'").fetchone()[0]
    finally:
        db.close()


def execute(path, sql, *args):
    db = connect(path)
    try:
        db.execute(sql, args)
    finally:
        db.close()


def make_queue(path, items):
    """A queue database holding `items` (path, module, created_at) in id order, the first id being 1."""
    db = connect(path)
    try:
        db.executescript(SCHEMA)
        for item in items:
            db.execute("INSERT INTO backup_remove_queue (path, module, created_at) VALUES (?, ?, ?)", item)
    finally:
        db.close()


HIDDEN = ".cairnvault-removed-"  # a removed backup waits beside its name under this prefix and 16 hex digits


def waiting(path):
    """{row id: where its removed backup waits, below backup_dir ("m1/.cairnvault-removed-…")} of the queue
    database at `path`."""
    db = connect(path)
    try:
        found = db.execute("SELECT row_id, directory, hidden FROM cairnvault_removals WHERE hidden IS NOT NULL")
        return {row: "/".join(filter(None, [os.fsdecode(bytes(directory)), hidden])) for row, directory, hidden in found}
    finally:
        db.close()


def waiting_below(backup_dir):
    """Where removed backups wait below backup_dir (paths relative to it, sorted), not counting those inside
    another that waits (a module removed with removals of its own in it)."""
    found = []
    for top, dirs, files in os.walk(backup_dir):
        for name in dirs + files:
            if name.startswith(HIDDEN):
                found.append(os.path.relpath(os.path.join(top, name), backup_dir))
        dirs[:] = [d for d in dirs if not d.startswith(HIDDEN)]
    return sorted(found)


def make_tree(root, files=20):
    """A small backup: nested directories with files."""
    for i in range(files):
        sub = root / f"dir{i % 4}" / "deeper"
        sub.mkdir(parents=True, exist_ok=True)
        (sub / f"file{i}").write_bytes(b"x" * 64)


def wait_until(condition, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(0.05)


def remove_line(id, module, dir):
    return f"RemoveBackup id={id} module={quoted(module)} dir={quoted(dir)}"


class RemovalTest(unittest.TestCase):
    def session(self, blockers=1):
        """A session whose queue starts with `blockers` blocker rows (ids 1 to blockers)."""
        s = Session(self, debug=False)
        self.outside = s.root / "outside"
        (self.outside / "kept").mkdir(parents=True)
        (self.outside / "kept" / "data").write_text("outside")
        if blockers:
            (s.backup_dir / "m0").mkdir()
            (s.backup_dir / "m0" / "blocker").write_text("a file, not a backup")
            make_queue(s.database_path, [("blocker", "m0", 0)] * blockers)
        return s

    def restart(self, s):
        s.node.kill()
        s.node.wait()
        s.start_node()

    def assert_outside_intact(self):
        self.assertEqual((self.outside / "kept" / "data").read_text(), "outside")


class RemoveBackupRequests(RemovalTest):
    def test_answers_at_once_and_queues_verbatim(self):
        s = self.session(blockers=3)  # the rows queued here stay still for 30 s
        # Ids 4 to 6 were handed out and their rows deleted: they are never handed out again.
        for n in (4, 5, 6):
            execute(s.database_path, "INSERT INTO backup_remove_queue (path, module, created_at) VALUES (?, ?, ?)",
                    f"old{n}", "m", n)
        execute(s.database_path, "DELETE FROM backup_remove_queue WHERE id > 3")
        odd_module, odd_dir = "m`;'", "it's; `odd` \"dir\""
        make_tree(s.backup_dir / "m1" / "d1")
        (s.backup_dir / odd_module / odd_dir).mkdir(parents=True)
        s.start()
        s.wait_log("[cairnvault][ERROR] Unable to delete backup! error = Not a directory (os error 20)")

        before = int(time.time())
        cases = [  # module, dir, reply
            ("m1", "d1", {"Success": 0}),
            ("m1", "d1", {"Success": 0}),  # the same backup twice: two rows
            (odd_module, odd_dir, {"Success": 0}),
            ("m1", "nope", {"Success": 0}),
            ("", "", {"Error": "Directory is not in the backup dir!"}),
            ("m1", "..", {"Error": "Directory is not in the backup dir!"}),
            ("m1", str(self.outside), {"Error": "Directory is not in the backup dir!"}),
        ]
        for n, (module, dir, expected) in enumerate(cases, 1):
            with self.subTest(module=module, dir=dir):
                reply = s.request(remove_line(n, module, dir))
                self.assertEqual(reply["variant"], "RemoveBackup")
                self.assertEqual(reply["fields"]["result"], expected)
        after = int(time.time())

        queued = rows(s.database_path)
        # The second RemoveBackup of m1/d1 finds nothing at its name: the first took the backup out of its module.
        self.assertEqual([(r[0], r[1], r[2]) for r in queued],
                         [(1, "blocker", "m0"), (2, "blocker", "m0"), (3, "blocker", "m0"), (7, "d1", "m1"),
                          (8, odd_dir, odd_module)])
        for row in queued[3:]:
            self.assertTrue(before <= row[3] <= after, row)
        self.assertEqual(connect(s.database_path).execute("PRAGMA journal_mode").fetchone()[0], "wal")
        self.assertFalse((s.backup_dir / "m1" / "d1").exists())
        held = waiting(s.database_path)
        self.assertEqual(sorted(held), [7, 8])
        self.assertEqual(sorted(held.values()), waiting_below(s.backup_dir))
        self.assertTrue(held[7].startswith(f"m1/{HIDDEN}"), "beside its name")
        self.assertTrue((s.backup_dir / held[7] / "dir0" / "deeper").is_dir())
        self.assertEqual([l[22:] for l in s.log_lines() if "RemoveBackup" in l], [
            f"[cairnvault][INFO] RemoveBackup: m1/d1 queued as row 7, moved to {s.backup_dir / held[7]} "
            "until its space is freed",
            "[cairnvault][WARN] RemoveBackup: Backup path doesnt exists!",
            f"[cairnvault][INFO] RemoveBackup: {odd_module}/{odd_dir} queued as row 8, moved to "
            f"{s.backup_dir / held[8]} until its space is freed",
            "[cairnvault][WARN] RemoveBackup: Backup path doesnt exists!",
        ])
        self.assert_outside_intact()


class RemovalWorker(RemovalTest):
    def test_removes_a_queued_backup_after_the_real_pause_from_an_empty_database_file(self):
        s = self.session(blockers=0)
        s.database_path.write_bytes(b"")  # made by hand: the table is created all the same
        backup = s.backup_dir / "m1" / "d1"
        make_tree(backup)
        (backup / "dir0" / "out").symlink_to(self.outside, target_is_directory=True)
        s.start()
        reply = s.request(remove_line(1, "m1", "d1"))
        self.assertEqual(reply["fields"]["result"], {"Success": 0})
        s.wait_log(f"[cairnvault][INFO] Removed backup at {backup}", timeout=PAUSE + TIMEOUT)
        self.assertFalse(backup.exists())
        wait_until(lambda: rows(s.database_path) == [], "the row deleted")
        lines = [l[22:] for l in s.log_lines() if "backup at" in l]
        self.assertEqual(waiting_below(s.backup_dir), [])
        self.assertEqual(len(lines), 2, lines)
        for line, said in zip(lines, ("Removing", "Removed")):
            self.assertRegex(line, rf"^\[cairnvault\]\[INFO\] {said} backup at {backup} \(in {backup.parent}/{HIDDEN}\S+\)$")
        self.assert_outside_intact()


# Makes openat2 fail, as a seccomp filter that cannot look inside struct open_how does (ENOSYS), or as a
# directory the daemon may not search would (EACCES): the daemon calls it through syscall(SYS_openat2, ...),
# which this library replaces. OPENAT2_FAILS lists "path=errno" pairs (the path exactly as the daemon passes
# it, relative to the directory it resolves beneath); with OPENAT2_SWITCH set, only while that file exists.
OPENAT2_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int injected_error(const char *path) {
  const char *armed = getenv("OPENAT2_SWITCH");
  const char *fails = getenv("OPENAT2_FAILS");
  if (fails == NULL || (armed != NULL && access(armed, F_OK) != 0)) return 0;
  size_t length = strlen(path);
  for (const char *entry = fails; *entry != 0;) {
    const char *equals = strchr(entry, '=');
    if (equals == NULL) return 0;
    if ((size_t)(equals - entry) == length && strncmp(entry, path, length) == 0) return atoi(equals + 1);
    const char *comma = strchr(equals, ',');
    if (comma == NULL) return 0;
    entry = comma + 1;
  }
  return 0;
}

long syscall(long number, ...) {
  static long (*next)(long, ...);
  if (next == NULL) next = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  long a[6];
  va_list list;
  va_start(list, number);
  for (int i = 0; i < 6; ++i) a[i] = va_arg(list, long);
  va_end(list);
  if (number == SYS_openat2) {
    int error = injected_error((const char *)a[1]);
    if (error != 0) {
      errno = error;
      return -1;
    }
  }
  return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
"""


def openat2_shim(test, directory, fails, switch=None):
    """The environment that loads the shim into the daemon, built in `directory`; skips without a C compiler."""
    env = preload_library(test, directory, "openat2_shim", OPENAT2_SHIM)
    env["OPENAT2_FAILS"] = ",".join(f"{path}={code}" for path, code in fails.items())
    if switch is not None:
        env["OPENAT2_SWITCH"] = str(switch)
    return env


class UnreachableBackups(RemovalTest):
    """A backup that is there but cannot be opened is not gone: the server is told so, and the worker keeps it."""

    def test_remove_backup_answers_the_error_and_queues_nothing(self):
        s = self.session(blockers=0)
        for name in ("locked", "sealed"):
            make_tree(s.backup_dir / "m1" / name, files=2)
        make_queue(s.database_path, [])
        s.node_env = openat2_shim(self, s.root, {"locked": errno.EACCES, "sealed": errno.ENOSYS})
        s.start()
        cases = [  # dir, reply
            ("locked", {"Error": "Permission denied (os error 13)"}),
            ("sealed", {"Error": "Function not implemented (os error 38)"}),
            ("nope", {"Success": 0}),  # nothing there: the removal is done
        ]
        for n, (dir, expected) in enumerate(cases, 1):
            with self.subTest(dir=dir):
                self.assertEqual(s.request(remove_line(n, "m1", dir))["fields"]["result"], expected)
        lines = [l[22:] for l in s.log_lines() if "RemoveBackup" in l or "Unable to delete" in l]
        self.assertEqual(lines, [
            "[cairnvault][ERROR] Unable to delete backup! error = Permission denied (os error 13)",
            "[cairnvault][ERROR] Unable to delete backup! error = Function not implemented (os error 38)",
            "[cairnvault][WARN] RemoveBackup: Backup path doesnt exists!",
        ])
        self.assertEqual(rows(s.database_path), [])
        self.assertTrue((s.backup_dir / "m1" / "locked").is_dir() and (s.backup_dir / "m1" / "sealed").is_dir())

    def test_a_queued_backup_that_cannot_be_opened_stays_queued_until_it_can(self):
        s = self.session(blockers=0)
        backup = s.backup_dir / "m1" / "locked"
        make_tree(backup, files=2)
        make_queue(s.database_path, [("locked", "m1", 0)])
        switch = s.root / "openat2-fails"
        switch.touch()
        s.node_env = openat2_shim(self, s.root, {"locked": errno.EACCES}, switch)
        s.start()
        s.wait_log("[cairnvault][ERROR] is_directory_inside error = Permission denied (os error 13)!")
        s.wait_log(f"[cairnvault][WARN] Backup at {backup} stays queued; tried again in 60 s")
        self.assertEqual(rows(s.database_path), [(1, "locked", "m1", 0)])
        self.assertTrue(backup.is_dir())

        # It can be opened again. The next try would come a minute later; a restart tries every row at once.
        switch.unlink()
        self.restart(s)
        s.wait_log(f"[cairnvault][INFO] Removed backup at {backup}")
        wait_until(lambda: rows(s.database_path) == [], "the row deleted")


class StuckRemovals(RemovalTest):
    """Removals that can never finish wait their turn again and again; those queued after them go on."""

    def frozen_tree(self, s, module):
        """`module` in the backup area is an ext4 file system holding frozen/sub/file, made immutable; skips
        when that cannot be made here (it needs root, loop devices and chattr)."""
        if os.geteuid() != 0:
            self.skipTest("mounting a file system and chattr +i need root")
        for tool in ("mkfs.ext4", "mount", "umount", "chattr"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is missing")
        image = s.root / "ext4.img"
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", str(image)], check=True, stdout=subprocess.DEVNULL)
        module.mkdir()
        mounted = subprocess.run(["mount", "-o", "loop", str(image), str(module)], capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot loop-mount an ext4 image: {mounted.stderr.strip()}")

        def unmount():
            if s.node is not None and s.node.poll() is None:
                s.node.kill()  # a pass under way may hold the file system
                s.node.wait()
            subprocess.run(["umount", str(module)], check=True)

        self.addCleanup(unmount)
        frozen = module / "frozen"
        (frozen / "sub").mkdir(parents=True)
        (frozen / "sub" / "file").write_text("immutable")
        chattr = subprocess.run(["chattr", "+i", str(frozen / "sub" / "file")], capture_output=True, text=True)
        if chattr.returncode != 0:
            self.skipTest(f"chattr +i failed: {chattr.stderr.strip()}")
        self.addCleanup(subprocess.run, ["chattr", "-i", str(frozen / "sub" / "file")], check=True)
        return frozen

    def test_a_file_and_an_immutable_tree_do_not_hold_up_the_backups_queued_after_them(self):
        s = self.session(blockers=1)
        metrics = s.root / "cairnvault.prom"
        s.config_overrides = {"metrics": {"textfile": str(metrics), "interval_seconds": 1}}
        blocker = s.backup_dir / "m0" / "blocker"
        frozen = self.frozen_tree(s, s.backup_dir / "m2")
        execute(s.database_path, "INSERT INTO backup_remove_queue (path, module, created_at) VALUES (?, ?, ?)",
                "frozen", "m2", 0)
        backup = s.backup_dir / "m1" / "d1"
        make_tree(backup)
        s.start()

        # One pass each, at the start and 10 s later: both fail and are logged with the reason.
        failed = "[cairnvault][ERROR] Unable to delete backup! error = "
        poll_until(lambda: sum(failed in l for l in s.log_lines()) == 2, "both removals failed",
                   timeout=PAUSE + TIMEOUT)
        reply = s.request(remove_line(1, "m1", "d1"))
        self.assertEqual(reply["fields"]["result"], {"Success": 0})
        poll_until(lambda: metric(metrics, "cairnvault_removal_queue_length") == 3, "the queue length with d1")

        # Queued after them, removed within two passes.
        s.wait_log(f"[cairnvault][INFO] Removed backup at {backup}", timeout=2 * PAUSE + TIMEOUT)
        self.assertFalse(backup.exists())
        wait_until(lambda: [r[1:3] for r in rows(s.database_path)] == [("blocker", "m0"), ("frozen", "m2")],
                   "the failed rows left queued")
        self.assertTrue(blocker.is_file())
        self.assertEqual((frozen / "sub" / "file").read_text(), "immutable")
        errors = [l[22:] for l in s.log_lines() if failed in l]
        self.assertEqual(len(errors), 2, errors)
        self.assertTrue(any("Not a directory (os error 20)" in l for l in errors), errors)
        self.assertTrue(any("Operation not permitted (os error 1)" in l for l in errors), errors)
        for path in (blocker, frozen):
            self.assertIn(f"[cairnvault][WARN] Backup at {path} stays queued; tried again in 60 s",
                          [l[22:] for l in s.log_lines()])
        poll_until(lambda: metric(metrics, "cairnvault_removal_queue_length") == 2, "the queue length after d1")
        self.assertEqual(metric(metrics, "cairnvault_removals_failing"), 2)


def metric(path, name):
    """A sample without labels from the metrics file, or None."""
    try:
        for line in path.read_text().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
    except FileNotFoundError:
        pass
    return None


class Durability(RemovalTest):
    def test_killed_right_after_the_reply_the_restarted_daemon_removes_the_backup(self):
        s = self.session()
        backup = s.backup_dir / "m1" / "d1"
        make_tree(backup)
        s.start()
        reply = s.request(remove_line(1, "m1", "d1"))
        self.assertEqual(reply["fields"]["result"], {"Success": 0})
        s.node.kill()
        s.node.wait()
        self.assertEqual([r[1:3] for r in rows(s.database_path)], [("blocker", "m0"), ("d1", "m1")])
        self.assertFalse(backup.exists())
        self.assertEqual(waiting_below(s.backup_dir), list(waiting(s.database_path).values()))

        execute(s.database_path, "DELETE FROM backup_remove_queue WHERE module = 'm0'")
        s.start_node()  # the first pass comes at once
        wait_until(lambda: waiting_below(s.backup_dir) == [], "the backup's space freed after the restart")
        wait_until(lambda: rows(s.database_path) == [], "the row deleted")

    def test_kills_at_random_moments_while_a_burst_is_worked_off(self):
        seed = int(os.environ.get("CAIRNVAULT_REMOVAL_SEED", random.randrange(1 << 30)))
        rng = random.Random(seed)
        s = self.session(blockers=0)
        backups = [s.backup_dir / "burst" / f"b{i}" for i in range(ITEMS)]
        for backup in backups:
            make_tree(backup, files=300)
        s.start()
        for i in range(ITEMS):
            s.send(remove_line(i, "burst", f"b{i}"))
        for i in range(ITEMS):
            self.assertEqual(s.wait_packet(id=str(i))["fields"]["result"], {"Success": 0})
        self.assertEqual([p.name for p in (s.backup_dir / "burst").iterdir() if not p.name.startswith(HIDDEN)], [],
                         "every backup out of its name at once")

        for _ in range(KILLS):
            time.sleep(rng.uniform(0.0, 1.0))
            self.restart(s)

        # After the last restart, what is left goes at one backup per pause.
        left = len(waiting_below(s.backup_dir))
        started = time.monotonic()
        wait_until(lambda: waiting_below(s.backup_dir) == [] and rows(s.database_path) == [],
                   f"every accepted removal carried out (seed {seed}, {left} left after the kills)",
                   timeout=(left + 1) * PAUSE + TIMEOUT)
        self.assertEqual(connect(s.database_path).execute("PRAGMA integrity_check").fetchone()[0], "ok")
        self.assertEqual(waiting(s.database_path), {})
        print(f"\n{ITEMS} removals, {KILLS} kills (seed {seed}): {left} left after the kills, "
              f"worked off {time.monotonic() - started:.0f} s later", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
