"""Input that must never leave the real daemon deaf, disconnected or with a corrupted log: ACL databases a
client made to hurt it (a view that never ends, rows too large, text that is not UTF-8, a schema whose name
carries a line break) and values that try to start log lines of their own.

The view test waits out the ACL query's time limit (30 s) once, with eight lookups in parallel.
"""

import sqlite3
import unittest

from harness import TIMEOUT, Session
from test_removal import make_queue
from test_rsync import quoted

FORGED = "[2000-01-01][00:00:00][cairnvault][INFO] FORGED"
ACL_TIME_LIMIT = 30


def make_db(path, *statements):
    db = sqlite3.connect(path)
    try:
        for statement in statements:
            db.execute(statement)
        db.commit()
    finally:
        db.close()


class AclDatabases(unittest.TestCase):
    def setUp(self):
        self.s = Session(self)
        self.n = 0

    def backup(self, name, *statements):
        directory = self.s.backup_dir / "m" / name
        directory.mkdir(parents=True)
        make_db(directory / "acl.sqlite3", *statements)

    def ask(self, line, timeout=TIMEOUT):
        self.n += 1
        return self.s.request(f"{line} id=q{self.n}", timeout=timeout)

    def test_a_view_that_never_ends_holds_only_its_own_requests(self):
        self.backup("endless", "CREATE VIEW windows_acl AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL "
                               "SELECT n + 1 FROM r) SELECT 'p' || n AS path, 'x' AS acl FROM r WHERE n < 0")
        s = self.s
        s.start()
        mark = s.mark()
        for i in range(8):
            s.send(f"GetAlc module=m dir=endless paths=p1 id=view{i}")
        # Every worker would be spinning in SQLite by now; the node answers all the same.
        for i in range(3):
            self.assertEqual(self.ask("Ping")["variant"], "Pong")
        self.assertIn("Success", self.ask("StorageInfo")["fields"]["result"])
        self.assertEqual(s.packets("GetAlc"), [])
        for i in range(8):
            reply = s.wait_packet("GetAlc", id=f"view{i}", after=mark, timeout=ACL_TIME_LIMIT + TIMEOUT)
            self.assertEqual(reply["fields"]["result"], {"Error": "interrupted"})

    def test_too_much_or_not_text_is_an_error_on_a_connection_that_stays(self):
        big_row = "CREATE VIEW windows_acl AS SELECT 'a' AS path, hex(zeroblob(150000000)) AS acl"
        many_rows = ("CREATE VIEW windows_acl AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r "
                     "WHERE n < 100) SELECT 'p' || n AS path, printf('%.*c', 1048576, 'x') AS acl FROM r")
        self.backup("big-row", big_row)
        self.backup("many-rows", many_rows)
        self.backup("bytes", "CREATE TABLE windows_acl (path text NOT NULL PRIMARY KEY, acl text NOT NULL)",
                    "INSERT INTO windows_acl VALUES ('a', CAST(x'41ff42' AS TEXT))")
        self.s.start()
        paths = ",".join(f"p{i}" for i in range(1, 101))
        cases = [
            ("big-row", "a", "string or blob too big"),
            ("many-rows", paths, "ACLs found exceed the reply limit of 67108864 bytes"),
            ("bytes", "a", "Conversion error from type Text at index: 1, invalid utf-8 sequence of 1 bytes "
                           "from index 1"),
        ]
        for backup, paths, error in cases:
            with self.subTest(backup):
                reply = self.ask(f"GetAlc module=m dir={backup} paths={paths}")
                self.assertEqual(reply["fields"]["result"], {"Error": error})
                self.assertEqual(reply["conn"], 1)
        self.assertEqual(self.ask("Ping")["conn"], 1)
        self.assertEqual(self.s.packets("AuthV2", conn=2), [])


class LogLines(unittest.TestCase):
    """Each vector puts a line feed and a made-up record into a value that the daemon logs."""

    def test_no_value_starts_a_line_of_its_own(self):
        s = Session(self, auth="manual")
        forged_dir = "d\n" + FORGED
        (s.backup_dir / "m" / forged_dir).mkdir(parents=True)
        make_queue(s.database_path, [(forged_dir, "m", 1)])  # the worker's first pass takes it at once
        schema = s.backup_dir / "m" / "schema"
        schema.mkdir()
        make_db(schema / "acl.sqlite3", "CREATE TABLE windows_acl (path text, acl text)",
                f"CREATE TABLE \"t\n{FORGED}\" (x)", "PRAGMA writable_schema = ON",
                "UPDATE sqlite_master SET sql = 'CREATE TABLE' WHERE name LIKE 't%'")
        s.start()
        s.send(f"Auth error={quoted('refused' + chr(10) + FORGED)}")
        s.wait_log("Auth failed! with message = refused")
        s.wait_login(conn=2, timeout=10 + TIMEOUT)
        s.send("Auth success")
        reply = s.request("GetAlc module=m dir=schema paths=a id=acl")
        self.assertIn("malformed database schema", reply["fields"]["result"]["Error"])
        s.wait_log("Removed backup at")

        logged = s.log_file_text().splitlines() + s.log_lines()
        self.assertEqual([line for line in logged if line.startswith(FORGED)], [])
        for vector in ("Auth failed! with message = refused\\n", "Unable to get ACLs! error = malformed",
                       "Removing backup at"):
            self.assertTrue(any(vector in line and FORGED in line for line in logged), vector)


if __name__ == "__main__":
    unittest.main()
