"""The Debian package where operators run it: installed on Debian 12 under a real systemd (container.py),
configured as README says, started with `systemctl enable --now cairnvault`, and driven by the stand-in
backup server on the host's loopback. Every request kind must answer as it does outside the unit, Debian's
own rsync daemon must serve the endpoints the daemon writes, and systemd must bring the daemon back after
it is killed or hangs.

Environment: CAIRNVAULT_DEB (the package to install), CAIRNVAULT_BIN_DIR (build/bin, for the stand-in
server), CAIRNVAULT_SYSTEM_QUICK=1 leaves out the watchdog check, which waits out WatchdogSec=2min.
The tests run in the order of their names: one story on one machine.
"""

import contextlib
import os
import pathlib
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))

from container import Container  # noqa: E402
from harness import Session, poll_until, toml_value  # noqa: E402

DEB = os.environ.get("CAIRNVAULT_DEB")
QUICK = os.environ.get("CAIRNVAULT_SYSTEM_QUICK") == "1"
BACKUP_DIR = "/srv/cairnvault"
CONFIG = "/etc/cairnvault/storage_config.toml"
MODULES_DIR = "/var/lib/cairnvault/rsyncd.d"
SECRETS_DIR = "/var/lib/cairnvault/rsyncd.secrets"
# The owner of the backup tree: a client's files keep the client's owner, never the daemon's.
CLIENT_UID = 4321
# What systemd's seccomp filter or a missing capability would show in the daemon's lines.
REFUSALS = re.compile(r"\(os error (1|13|38)\)|Operation not permitted|Function not implemented|Permission denied")


def rsync_port_free():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", 873)) != 0


@unittest.skipUnless(DEB, "CAIRNVAULT_DEB names no package: run scripts/system-test")
class PackageUnderSystemd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not rsync_port_free():
            raise unittest.SkipTest("port 873 is taken on this machine: the container's rsync daemon needs it")
        cls.machine = Container("cairnvault-system-test")
        cls.machine.__enter__()
        cls.addClassCleanup(cls.machine.__exit__, None, None, None)
        cls.standin = Session(None)
        cls.addClassCleanup(cls.standin.stop)
        cls.next_id = 0

        m = cls.machine
        shutil.copyfile(DEB, m.path("/tmp/cairnvault.deb"))
        m.run("dpkg", "-i", "/tmp/cairnvault.deb")
        # Debian's rsync daemon, configured as README says, before any endpoint exists.
        m.path("/etc/rsyncd.conf").write_text(f"uid = root\ngid = root\n&include {MODULES_DIR}\n")
        m.run("systemctl", "enable", "--now", "rsync")

        cls.standin.start_server()
        m.path(BACKUP_DIR).mkdir()
        m.path("/etc/cairnvault/server-ca.pem").write_bytes((cls.standin.ca_dir / "ca.pem").read_bytes())
        config = m.path(CONFIG)
        text = config.read_text()
        for key, value in [("hostname", "127.0.0.1"), ("port", cls.standin.port),
                           ("username", cls.standin.username), ("password", cls.standin.password)]:
            text = re.sub(rf"^{key} = .*$", f"{key} = {toml_value(value)}", text, count=1, flags=re.M)
        text = text.replace('# ca_file = "/etc/cairnvault/server-ca.pem"', 'ca_file = "/etc/cairnvault/server-ca.pem"')
        config.write_text(text)
        m.run("cairnvault", "--check-config", "-c", CONFIG)
        started = m.run("systemctl", "enable", "--now", "cairnvault", check=False)
        if started.returncode != 0:
            journal = m.run("journalctl", "-u", "cairnvault", "--no-pager", "-n", "20").stdout
            raise AssertionError(f"the unit did not start:\n{started.stderr}\n{journal}")
        cls.standin.wait_login()

    # --- helpers

    @classmethod
    def ask(cls, line):
        cls.next_id += 1
        return cls.standin.request(f"{line} id=s{cls.next_id}")["fields"]["result"]

    def main_pid(self):
        return int(self.machine.show("cairnvault", "MainPID")["MainPID"])

    def journal(self):
        return self.machine.run("journalctl", "-u", "cairnvault", "--no-pager", "-o", "cat").stdout

    def wait_restarted(self, old_pid, timeout):
        after = self.standin.mark()
        poll_until(lambda: self.main_pid() not in (0, old_pid), "a new main process", timeout)
        self.standin.wait_login(after=after, timeout=60)
        self.assertEqual(self.machine.show("cairnvault", "ActiveState")["ActiveState"], "active")

    def make_backup(self):
        """m1/b1: a client's tree (another owner, read-only modes), with hard links and its ACL database."""
        top = self.machine.path(f"{BACKUP_DIR}/m1/b1")
        (top / "sub").mkdir(parents=True)
        (top / "a").write_bytes(b"x" * 10)
        (top / "sub/b").write_bytes(b"y" * 3)
        (top / "sub/c").write_bytes(b"z" * 7)
        os.link(top / "sub/c", top / "sub/c2")
        # Made on the host and copied in: SQLite resolves a name under /proc/PID/root to the host's path.
        with tempfile.TemporaryDirectory() as scratch:
            made = pathlib.Path(scratch) / "acl.sqlite3"
            with contextlib.closing(sqlite3.connect(made)) as db, db:
                db.execute("CREATE TABLE windows_acl (path text NOT NULL PRIMARY KEY, acl text NOT NULL)")
                db.execute("INSERT INTO windows_acl VALUES ('a', 'acl of a')")
            shutil.copyfile(made, top / "acl.sqlite3")
        acl_size = (top / "acl.sqlite3").stat().st_size
        for path in [top / "sub/b", top / "sub/c", top / "a", top / "acl.sqlite3", top / "sub", top]:
            os.chown(path, CLIENT_UID, CLIENT_UID)
            os.chmod(path, 0o500 if path.is_dir() else 0o400)
        return acl_size

    # --- the story

    def test_1_started_and_ready(self):
        shown = self.machine.show("cairnvault", "ActiveState", "SubState", "LimitCORE")
        self.assertEqual((shown["ActiveState"], shown["SubState"]), ("active", "running"))  # READY=1 came
        self.assertEqual(shown["LimitCORE"], "infinity")
        # The status line follows the connection within a second or so.
        logged_in = rf"^logged in to 127\.0\.0\.1:{self.standin.port} since "
        poll_until(lambda: re.match(logged_in, self.machine.show("cairnvault", "StatusText")["StatusText"]),
                   "the status line saying the node is logged in")
        status = self.machine.run("systemctl", "status", "cairnvault", "--no-pager", check=False).stdout
        self.assertIn("Status: \"logged in to", status)

    def test_2_rsync_daemon_serves_on_a_fresh_node(self):
        self.assertEqual(self.machine.show("rsync", "ActiveState")["ActiveState"], "active")
        with socket.create_connection(("127.0.0.1", 873), timeout=10) as s:
            self.assertTrue(s.recv(64).startswith(b"@RSYNCD:"))
        for directory in (MODULES_DIR, SECRETS_DIR):
            self.assertEqual(self.machine.path(directory).stat().st_mode & 0o777, 0o700, directory)

    def test_3_storage_requests(self):
        acl_size = self.make_backup()
        space = self.ask("StorageInfo")["Success"]
        self.assertTrue(space["disk_name"] and space["total"], space)
        self.assertEqual(self.ask("BackupSize module=m1 dir=b1"), {"Success": 10 + 3 + 7 + 7 + acl_size})
        self.assertEqual(self.ask("BackupSize module=m1 dir=b1 skip_hardlinks=true"), {"Success": 10 + 3 + acl_size})
        listing = self.ask('ListBackup module=m1 dir=b1 path=""')["Success"]
        self.assertCountEqual(listing, [{"File": "a"}, {"Dir": "sub"}, {"File": "acl.sqlite3"}])
        self.assertEqual(self.ask("GetAlc module=m1 dir=b1 paths=a,sub"), {"Success": {"a": "acl of a"}})

    def test_4_endpoints_and_a_real_push(self):
        m = self.machine
        self.assertEqual(self.ask("CreateRsyncEndpoint module=m2 dir=d username=u2 password=pw-two"), {"Success": 0})
        self.assertEqual(self.ask("CreateRsyncEndpointV2 module=m3 dir=d username=u3 password=pw-three "
                                  "device_name=laptop-3"), {"Success": 0})
        self.assertEqual(os.readlink(m.path(f"{BACKUP_DIR}/laptop-3")), "./m3")
        for module in ("m2", "m3"):
            self.assertTrue(m.path(f"{BACKUP_DIR}/{module}/d").is_dir())
            self.assertEqual(m.path(f"{MODULES_DIR}/{module}.conf").stat().st_mode & 0o777, 0o600)
            self.assertEqual(m.path(f"{SECRETS_DIR}/{module}.secret").stat().st_mode & 0o777, 0o700)
        self.assertEqual(self.ask("RemoveRsyncEndpoint module=m3"), {"Success": 0})
        self.assertFalse(m.path(f"{MODULES_DIR}/m3.conf").exists())
        self.assertFalse(m.path(f"{SECRETS_DIR}/m3.secret").exists())

        with tempfile.TemporaryDirectory() as source:
            (pathlib.Path(source) / "report.txt").write_text("pushed through rsync\n")
            push = ["rsync", "-r", f"{source}/", "rsync://u2@127.0.0.1/m2/d/"]
            refused = subprocess.run(push, env=dict(os.environ, RSYNC_PASSWORD="wrong"), capture_output=True,
                                     text=True, timeout=60)
            self.assertNotEqual(refused.returncode, 0)
            self.assertIn("auth failed", refused.stderr)
            subprocess.run(push, env=dict(os.environ, RSYNC_PASSWORD="pw-two"), check=True, timeout=60)
        self.assertEqual(m.path(f"{BACKUP_DIR}/m2/d/report.txt").read_text(), "pushed through rsync\n")

    def test_5_remove_backup(self):
        self.assertEqual(self.ask("RemoveBackup module=m1 dir=b1"), {"Success": 0})
        poll_until(lambda: not self.machine.path(f"{BACKUP_DIR}/m1/b1").exists(), "the backup removed", 60)
        self.assertTrue(self.machine.path(f"{BACKUP_DIR}/m1").is_dir())

    def test_6_nothing_refused_by_the_unit(self):
        lines = [line for line in self.journal().splitlines() if REFUSALS.search(line)]
        self.assertEqual(lines, [])
        logs = self.machine.run("sh", "-c", "cat /var/log/cairnvault/*.log").stdout
        self.assertIn("Removed backup at /srv/cairnvault/m1/b1", logs)
        self.assertNotIn(self.standin.password, self.journal() + logs)

    def test_7_restarted_after_kill_9(self):
        pid = self.main_pid()
        self.machine.run("kill", "-9", str(pid))
        self.wait_restarted(pid, timeout=60)

    @unittest.skipIf(QUICK, "CAIRNVAULT_SYSTEM_QUICK=1: the watchdog check waits out WatchdogSec=2min")
    def test_8_watchdog_restarts_a_hung_daemon(self):
        pid = self.main_pid()
        self.machine.run("kill", "-STOP", str(pid))
        self.wait_restarted(pid, timeout=300)
        self.assertIn("Watchdog timeout", self.machine.run("journalctl", "--no-pager", "-u", "cairnvault").stdout)
        pattern = pathlib.Path("/proc/sys/kernel/core_pattern").read_text().strip()
        if not pattern.startswith("|") and "/" not in pattern:
            cores = list(self.machine.path("/var/lib/cairnvault").glob(pattern.split("%")[0] + "*"))
            self.assertTrue(cores, "the watchdog's abort left no core dump in the working directory")
            for core in cores:
                core.unlink()


if __name__ == "__main__":
    unittest.main(verbosity=2)
