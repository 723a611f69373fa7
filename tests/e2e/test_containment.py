"""A backup client playing the attacker against the real daemon: links out of its module, a directory swapped
for a link to a victim while the daemon works on it, a device link used as a module, and the server's texts
with NUL bytes. Nothing outside the module a request names is ever read, written or removed.

CAIRNVAULT_RACE_ATTEMPTS (6 by default) sets how many daemon starts the removal race runs: each start makes
the worker's first pass at once, on a tree whose directory the swapper exchanges with a link all the while.
"""

import os
import pathlib
import sqlite3
import subprocess
import sys
import textwrap
import time
import unittest

from harness import TIMEOUT, Session
from test_removal import make_queue, rows
from test_rsync import quoted

OUTSIDE = "Directory is not in the backup dir!"
NUL = "file name contained an unexpected NUL byte"
ATTEMPTS = int(os.environ.get("CAIRNVAULT_RACE_ATTEMPTS", "6"))
# How the worker's pass on the swapped tree can end, and what the test calls it.
PASS_OUTCOMES = {"Removed backup at": "removed", "Unable to delete backup!": "refused during the removal",
                 "Backup path is not inside backup dir!": "refused by the check"}

# Exchanges two names (a directory and a link) for as long as it runs, as a client's rsync could.
SWAPPER = textwrap.dedent("""
    import ctypes, sys
    libc = ctypes.CDLL(None, use_errno=True)
    a, b = sys.argv[1].encode(), sys.argv[2].encode()
    RENAME_EXCHANGE, AT_FDCWD = 2, -100
    print("swapping", flush=True)
    while True:
        libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE)
""")


def start_swapper(test, directory, link):
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(directory), str(link)], stdout=subprocess.PIPE)
    test.addCleanup(swapper.stdout.close)
    test.addCleanup(swapper.wait)
    test.addCleanup(swapper.kill)
    assert swapper.stdout.readline() == b"swapping\n"
    return swapper


def queued(database):
    """The queue's rows; none while the worker has not made the table yet."""
    try:
        return rows(database)
    except sqlite3.OperationalError as e:
        if "no such table" not in str(e):
            raise
        return []


def make_acl(path, rows):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE windows_acl (path text NOT NULL PRIMARY KEY, acl text NOT NULL)")
        db.executemany("INSERT INTO windows_acl VALUES (?, ?)", rows)
    db.close()


def files_below(directory):
    return sorted(str(p.relative_to(directory)) for p in pathlib.Path(directory).rglob("*"))


class Links(unittest.TestCase):
    """backups/m1/x -> ../m2 (the client's link into another tenant's module); m2/d holds m2's data;
    backups/laptop -> ./m1 (a device link the daemon made); backups/m1/escape -> victim/ (out of the area)."""

    def setUp(self):
        self.s = s = Session(self)
        self.victim = s.root / "victim"
        self.victim.mkdir()
        (s.backup_dir / "m1" / "d").mkdir(parents=True)
        (s.backup_dir / "m1" / "d" / "own").write_bytes(b"1" * 10)
        (s.backup_dir / "m2" / "d").mkdir(parents=True)
        (s.backup_dir / "m2" / "d" / "secret").write_bytes(b"2" * 2000)
        make_acl(s.backup_dir / "m2" / "d" / "acl.sqlite3", [("a", "m2's acl")])
        os.symlink("../m2", s.backup_dir / "m1" / "x")
        os.symlink(self.victim, s.backup_dir / "m1" / "escape")
        s.start()
        self.n = 0

    def ask(self, line):
        self.n += 1
        return self.s.request(f"{line} id=q{self.n}")["fields"]["result"]

    def test_a_client_link_never_reaches_another_module_or_outside(self):
        cases = [
            ("RemoveBackup module=m1 dir=x/d", {"Error": OUTSIDE}),
            ("BackupSize module=m1 dir=x/d", {"Error": OUTSIDE}),
            ("ListBackup module=m1 dir=x path=d", {"Error": OUTSIDE}),
            ("ListBackup module=m1 dir=d path=../x", {"Error": "Directory is not inside the base one!"}),
            ("GetAlc module=m1 dir=x/d paths=a", {"Error": OUTSIDE}),
            ("CreateRsyncEndpoint module=m1 dir=escape/newdir username=u password=p", {"Error": OUTSIDE}),
            # The server itself may address another module, and a device link names its module.
            ("BackupSize module=m1 dir=../m2/d", {"Success": 2000 + (self.s.backup_dir / "m2/d/acl.sqlite3")
                                                  .stat().st_size}),
            ("GetAlc module=m1 dir=../m2/d paths=a", {"Success": {"a": "m2's acl"}}),
        ]
        for request, reply in cases:
            with self.subTest(request):
                self.assertEqual(self.ask(request), reply)
        self.assertEqual(queued(self.s.database_path), [])
        self.assertTrue((self.s.backup_dir / "m2" / "d" / "secret").is_file())
        self.assertEqual(files_below(self.victim), [])

    def test_a_device_link_names_its_module_but_never_becomes_one(self):
        created = "CreateRsyncEndpointV2 module=m_v2 dir=d username=u password=p device_name=m_future"
        self.assertEqual(self.ask(created), {"Success": 0})
        self.assertEqual(os.readlink(self.s.backup_dir / "m_future"), "./m_v2")
        (self.s.backup_dir / "m_v2" / "d" / "f").write_bytes(b"v" * 5)
        self.assertEqual(self.ask("BackupSize module=m_future dir=d"), {"Success": 5})
        self.assertEqual(self.ask("CreateRsyncEndpoint module=m_future dir=d username=u2 password=p2"),
                         {"Error": "Module directory must not be a link"})
        self.assertFalse((self.s.modules_dir / "m_future.conf").exists())
        self.assertFalse((self.s.secrets_dir / "m_future.secret").exists())

    def test_nul_bytes_are_refused_before_anything_is_touched(self):
        s = self.s
        (s.backup_dir / "m1" / "keep").mkdir()
        self.assertEqual(self.ask("CreateRsyncEndpoint module=nul dir=d username=u password=p"), {"Success": 0})
        nul = quoted("keep\0x")
        cases = [
            f"RemoveBackup module=m1 dir={nul}",
            f"BackupSize module=m1 dir={nul}",
            f"ListBackup module=m1 dir={nul} path=\"\"",
            f"ListBackup module=m1 dir=d path={nul}",
            f"GetAlc module=m1 dir={nul} paths=a",
            f"GetAlc module=m1 dir=d paths={nul}",
            f"CreateRsyncEndpoint module=m1 dir={quoted('new' + chr(0) + 'x')} username=u password=p",
            f"CreateRsyncEndpointV2 module=m3 dir=d username=u password=p device_name={quoted('dev' + chr(0))}",
            f"RemoveRsyncEndpoint module={quoted('nul' + chr(0) + 'x')}",
        ]
        for request in cases:
            with self.subTest(request):
                self.assertEqual(self.ask(request), {"Error": NUL})
        self.assertEqual(queued(s.database_path), [])
        self.assertTrue((s.backup_dir / "m1" / "keep").is_dir())
        self.assertFalse((s.backup_dir / "m1" / "new").exists())
        self.assertFalse((s.backup_dir / "m3").exists())
        self.assertFalse((s.backup_dir / "dev").exists())
        self.assertTrue((s.modules_dir / "nul.conf").is_file())
        self.assertTrue((s.secrets_dir / "nul.secret").is_file())


class Swaps(unittest.TestCase):
    """The client exchanges backups/m1/a with a link to a victim directory outside the area, over and over,
    while the daemon lists, measures, reads ACLs of and removes what lies in a."""

    def tree(self, s):
        """m1/a/b/ holds f0 … f1999 (empty); the victim's b/ holds f0 … f199 of 1000 bytes, the same names."""
        victim = s.root / "victim"
        (victim / "b").mkdir(parents=True)
        for i in range(200):
            (victim / "b" / f"f{i}").write_bytes(b"v" * 1000)
        (victim / "victim-only").write_bytes(b"")
        make_acl(victim / "acl.sqlite3", [("a", "the victim's acl")])
        real = s.backup_dir / "m1" / "a"
        (real / "b").mkdir(parents=True)
        for i in range(2000):
            (real / "b" / f"f{i}").write_bytes(b"")
        make_acl(real / "acl.sqlite3", [("a", "m1's acl")])
        os.symlink(victim, s.backup_dir / "m1" / "swap")
        return victim, files_below(victim)

    def test_queries_never_answer_from_the_victim(self):
        s = Session(self)
        victim, before = self.tree(s)
        s.start()
        start_swapper(self, s.backup_dir / "m1" / "a", s.backup_dir / "m1" / "swap")
        seen = set()
        deadline = time.monotonic() + 5
        n = 0
        while time.monotonic() < deadline or len(seen) < 2:
            n += 1
            listing = s.request(f"ListBackup module=m1 dir=a path=\"\" id=l{n}")["fields"]["result"]
            size = s.request(f"BackupSize module=m1 dir=a id=s{n}")["fields"]["result"]
            acl = s.request(f"GetAlc module=m1 dir=a paths=a id=g{n}")["fields"]["result"]
            for reply in (listing, size, acl):
                seen.add("Error" in reply)
                self.assertNotIn("victim", str(reply))
            self.assertLess(size.get("Success", 0), 100 * 1000)
            self.assertTrue(time.monotonic() < deadline + TIMEOUT, "the swaps never hit the window")
        self.assertEqual(files_below(victim), before)

    def test_removal_never_reaches_the_victim(self):
        outcomes = []
        for attempt in range(ATTEMPTS):
            with self.subTest(attempt=attempt):
                s = Session(None)
                try:
                    victim, before = self.tree(s)
                    make_queue(s.database_path, [("a/b", "m1", 1)])
                    swapper = start_swapper(self, s.backup_dir / "m1" / "a", s.backup_dir / "m1" / "swap")
                    s.start()
                    outcome = None
                    deadline = time.monotonic() + TIMEOUT
                    while outcome is None and time.monotonic() < deadline:
                        text = "\n".join(s.log_lines())
                        outcome = next((o for o in PASS_OUTCOMES if o in text), None)
                        time.sleep(0.05)
                    swapper.kill()
                    self.assertIsNotNone(outcome, s.describe())
                    outcomes.append(PASS_OUTCOMES[outcome])
                    self.assertEqual(files_below(victim), before)
                finally:
                    s.stop()
        print(f"removal attempts: {outcomes}", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
