"""The removal queue through the real daemon: RemoveBackup answered at once and queued in the WAL database, the
removal worker with its real 10 s pause, and removals that survive SIGKILL.

Most tests put a "blocker" at the head of the queue: a row whose backup path is a file, so that every pass of
the worker fails on it ("Not a directory") and leaves the rows behind it alone. That keeps the queue still
while a test looks at it, whatever the timing of the worker's passes.

The kill loop runs CAIRNVAULT_REMOVAL_ITEMS queued removals (8 by default) through CAIRNVAULT_REMOVAL_KILLS
SIGKILLs (6 by default); bench/removal_soak.sh runs it with 20 and 10. Every restart makes a pass at once, but
the removals left after the last kill go at one per 10 s, so the default keeps this test near half a minute.
"""

import os
import pathlib
import random
import sqlite3
import sys
import time
import unittest

from harness import TIMEOUT, Session
from test_rsync import quoted

SCHEMA = ("\nCREATE TABLE IF NOT EXISTS backup_remove_queue (\n   id integer primary key autoincrement,\n"
          "   path text NOT NULL,\n   module text NOT NULL,\n   created_at integer NOT NULL\n);\n  ")
PAUSE = 10  # the worker's pause between passes, fixed in the daemon
ITEMS = int(os.environ.get("CAIRNVAULT_REMOVAL_ITEMS", "8"))
KILLS = int(os.environ.get("CAIRNVAULT_REMOVAL_KILLS", "6"))


def connect(path):
    return sqlite3.connect(path, timeout=60, isolation_level=None)


def rows(path):
    db = connect(path)
    try:
        return db.execute("SELECT id, path, module, created_at FROM backup_remove_queue ORDER BY id").fetchall()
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
    def session(self, blocker=True):
        """A session whose queue starts with the blocker row (id 1), unless told otherwise."""
        s = Session(self, debug=False)
        self.outside = s.root / "outside"
        (self.outside / "kept").mkdir(parents=True)
        (self.outside / "kept" / "data").write_text("outside")
        if blocker:
            (s.backup_dir / "m0").mkdir()
            (s.backup_dir / "m0" / "blocker").write_text("a file, not a backup")
            make_queue(s.database_path, [("blocker", "m0", 0)])
        return s

    def restart(self, s):
        s.node.kill()
        s.node.wait()
        s.start_node()

    def assert_outside_intact(self):
        self.assertEqual((self.outside / "kept" / "data").read_text(), "outside")


class RemoveBackupRequests(RemovalTest):
    def test_answers_at_once_and_queues_verbatim(self):
        s = self.session()
        # Ids 2 to 4 were handed out and their rows deleted: they are never handed out again.
        for n in (2, 3, 4):
            execute(s.database_path, "INSERT INTO backup_remove_queue (path, module, created_at) VALUES (?, ?, ?)",
                    f"old{n}", "m", n)
        execute(s.database_path, "DELETE FROM backup_remove_queue WHERE id > 1")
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
        self.assertEqual([(r[0], r[1], r[2]) for r in queued],
                         [(1, "blocker", "m0"), (5, "d1", "m1"), (6, "d1", "m1"), (7, odd_dir, odd_module)])
        for row in queued[1:]:
            self.assertTrue(before <= row[3] <= after, row)
        self.assertEqual(connect(s.database_path).execute("PRAGMA journal_mode").fetchone()[0], "wal")
        self.assertTrue((s.backup_dir / "m1" / "d1").is_dir())
        self.assertEqual([l for l in s.log_lines() if "doesnt exists" in l][0][22:],
                         "[cairnvault][WARN] RemoveBackup: Backup path doesnt exists!")
        self.assert_outside_intact()


class RemovalWorker(RemovalTest):
    def test_removes_a_queued_backup_after_the_real_pause_from_an_empty_database_file(self):
        s = self.session(blocker=False)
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
        self.assertEqual(lines, [f"[cairnvault][INFO] Removing backup at {backup}",
                                 f"[cairnvault][INFO] Removed backup at {backup}"])
        self.assert_outside_intact()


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
        self.assertTrue(backup.is_dir())

        execute(s.database_path, "DELETE FROM backup_remove_queue WHERE module = 'm0'")
        s.start_node()  # the first pass comes at once
        wait_until(lambda: not backup.exists(), "the backup removed after the restart")
        wait_until(lambda: rows(s.database_path) == [], "the row deleted")

    def test_kills_at_random_moments_while_a_burst_is_worked_off(self):
        seed = int(os.environ.get("CAIRNVAULT_REMOVAL_SEED", random.randrange(1 << 30)))
        rng = random.Random(seed)
        s = self.session(blocker=False)
        backups = [s.backup_dir / "burst" / f"b{i}" for i in range(ITEMS)]
        for backup in backups:
            make_tree(backup, files=300)
        s.start()
        for i in range(ITEMS):
            s.send(remove_line(i, "burst", f"b{i}"))
        for i in range(ITEMS):
            self.assertEqual(s.wait_packet(id=str(i))["fields"]["result"], {"Success": 0})

        for _ in range(KILLS):
            time.sleep(rng.uniform(0.0, 1.0))
            self.restart(s)

        # After the last restart, what is left goes at one backup per pause.
        left = sum(1 for b in backups if b.exists())
        started = time.monotonic()
        wait_until(lambda: not any(b.exists() for b in backups) and rows(s.database_path) == [],
                   f"every accepted removal carried out (seed {seed}, {left} left after the kills)",
                   timeout=(left + 1) * PAUSE + TIMEOUT)
        self.assertEqual(connect(s.database_path).execute("PRAGMA integrity_check").fetchone()[0], "ok")
        self.assertEqual(list((s.backup_dir / "burst").iterdir()), [])
        print(f"\n{ITEMS} removals, {KILLS} kills (seed {seed}): {left} left after the kills, "
              f"worked off {time.monotonic() - started:.0f} s later", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
