"""StorageInfo, BackupSize, ListBackup and GetAlc through the real daemon and the stand-in server, on real
directories with the real df and find and SQLite files made here."""

import os
import sqlite3
import subprocess
import unittest

from harness import Session


def q(text):
    """A request-line value: quoted, with the stand-in's escapes."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace(",", "\\,").replace("\n", "\\n") + '"'


class StorageRequests(unittest.TestCase):
    """One daemon for all cases; every request carries its own id.

    backups/m1/d7/  a (10 bytes), docs/ (x.txt 3 bytes, sub/), pair1 + pair2 (one 7-byte file, two names),
                    link-to-docs -> docs, dangling -> nowhere, acl.sqlite3 (rows a and b)
    backups/m1/noacl/  empty
    backups/m1/out -> outside/      outside/  big (1000 bytes), acl.sqlite3
    """

    @classmethod
    def setUpClass(cls):
        cls.s = s = Session(None)
        cls.addClassCleanup(s.stop)
        cls.outside = s.root / "outside"
        backup = s.backup_dir / "m1" / "d7"
        (backup / "docs" / "sub").mkdir(parents=True)
        (s.backup_dir / "m1" / "noacl").mkdir()
        cls.outside.mkdir()
        (backup / "a").write_bytes(b"a" * 10)
        (backup / "docs" / "x.txt").write_bytes(b"xyz")
        (backup / "pair1").write_bytes(b"p" * 7)
        os.link(backup / "pair1", backup / "pair2")
        os.symlink("docs", backup / "link-to-docs")
        os.symlink(s.root / "nowhere", backup / "dangling")
        (cls.outside / "big").write_bytes(b"o" * 1000)
        os.symlink(cls.outside, s.backup_dir / "m1" / "out")
        cls.acls = {"a": "O:BAG:SY\n\"quoted\" \u00fc\u20ac", "b": "acl of b"}
        for db_path in (backup / "acl.sqlite3", cls.outside / "acl.sqlite3"):
            with sqlite3.connect(db_path) as db:
                db.execute("CREATE TABLE windows_acl (path text NOT NULL PRIMARY KEY, acl text NOT NULL)")
                db.executemany("INSERT INTO windows_acl VALUES (?, ?)", cls.acls.items())
            db.close()
        s.start()
        cls.next_id = 0

    def ask(self, line):
        StorageRequests.next_id += 1
        return self.s.request(f"{line} id=r{self.next_id}")["fields"]["result"]

    def find_runs(self):
        return sum("find status code = " in line for line in self.s.log_lines())

    def test_storage_info_is_df_of_the_backup_dir(self):
        result = self.ask("StorageInfo")
        df = subprocess.run(["/usr/bin/df", "-Ph", str(self.s.backup_dir)], capture_output=True, text=True,
                            check=True).stdout.splitlines()[1].split()
        space = result["Success"]
        self.assertEqual(space["disk_name"], df[0])
        self.assertEqual(space["total"], df[1])
        self.assertEqual(space["used_percent"], df[4].replace("%", ""))
        self.s.wait_log("[cairnvault::utils][INFO] df status code = exit status: 0")

    def test_backup_size(self):
        missing = "No such file or directory (os error 2)"
        outside = "Directory is not in the backup dir!"
        runs_before = self.find_runs()
        acl_db = (self.s.backup_dir / "m1" / "d7" / "acl.sqlite3").stat().st_size
        cases = [
            ("module=m1 dir=d7", {"Success": 10 + 3 + 7 + 7 + acl_db}),
            ("module=m1 dir=d7 skip_hardlinks=true", {"Success": 10 + 3 + acl_db}),
            ("module=m1 dir=noacl", {"Success": 0}),
            ("module=m1 dir=missing", {"Error": missing}),
            ("module=m1 dir=../../outside", {"Error": outside}),
            (f"module=m1 dir={q(str(self.outside))}", {"Error": outside}),
            ("module=m1 dir=out", {"Error": outside}),
        ]
        for request, reply in cases:
            with self.subTest(request):
                self.assertEqual(self.ask(f"BackupSize {request}"), reply)
        self.s.wait_log(f"[cairnvault][ERROR] Unable to count backup! error = {missing}")
        # Only the three backups inside ran find: the escapes were refused before it.
        self.s.wait_log("find status code = exit status: 0")
        self.assertEqual(self.find_runs() - runs_before, 3)

    def test_list_backup(self):
        not_inside = "Directory is not inside the base one!"
        outside = "Directory is not in the backup dir!"
        cases = [
            ("module=m1 dir=d7 path=\"\"", [{"File": "a"}, {"Dir": "docs"}, {"File": "pair1"}, {"File": "pair2"},
                                         {"Dir": "link-to-docs"}, {"File": "dangling"}, {"File": "acl.sqlite3"}]),
            ("module=m1 dir=d7 path=docs", [{"File": "/x.txt"}, {"Dir": "/sub"}]),
            ("module=m1 dir=d7 path=link-to-docs/", [{"File": "x.txt"}, {"Dir": "sub"}]),
            ("module=m1 dir=noacl path=\"\"", []),
        ]
        for request, entries in cases:
            with self.subTest(request):
                result = self.ask(f"ListBackup {request}")
                self.assertIn("Success", result)
                key = lambda e: sorted(e.items())
                self.assertEqual(sorted(result["Success"], key=key), sorted(entries, key=key))
        errors = [
            ("module=m1 dir=d7 path=/", not_inside),
            ("module=m1 dir=d7 path=..", not_inside),
            ("module=m1 dir=d7 path=a", "Not a directory (os error 20)"),
            ("module=m1 dir=d7 path=nothing", "No such file or directory (os error 2)"),
            # The backup path itself must lie inside the backup directory.
            ("module=m1 dir=/etc", outside),
            ("module=.. dir=\"\"", outside),
            ("module=m1 dir=out", outside),
        ]
        for request, error in errors:
            with self.subTest(request):
                self.assertEqual(self.ask(f"ListBackup {request}"), {"Error": error})
        self.s.wait_log(f"[cairnvault][ERROR] Unable to list backup! error = {not_inside}")

    def test_get_alc(self):
        cases = [
            ("module=m1 dir=d7 paths=a,c,a", {"Success": {"a": self.acls["a"]}}),
            ("module=m1 dir=d7 paths=", {"Success": {}}),
            ("module=m1 dir=d7 paths=A,b", {"Success": {"b": "acl of b"}}),
            ("module=m1 dir=noacl paths=a", {"Error": "No such file or directory (os error 2)"}),
            ("module=m1 dir=out paths=a", {"Error": "Directory is not in the backup dir!"}),
            ("module=m1 dir=../../outside paths=a", {"Error": "Directory is not in the backup dir!"}),
        ]
        for request, reply in cases:
            with self.subTest(request):
                self.assertEqual(self.ask(f"GetAlc {request}"), reply)
        self.assertFalse((self.s.backup_dir / "m1" / "noacl" / "acl.sqlite3").exists())
        self.s.wait_log("[cairnvault][ERROR] Unable to get ACLs! error = No such file or directory (os error 2)")


if __name__ == "__main__":
    unittest.main()
