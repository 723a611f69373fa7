"""The Debian package where operators run it: installed on Debian 12 under a real systemd (container.py),
configured as README says, started with `systemctl enable --now cairnvault`, and driven by the stand-in
backup server on the host's loopback. The story begins with the previous release, which is upgraded while
removals wait in its queue; then every request kind must answer as it does outside the unit, Debian's own
rsync daemon must serve the endpoints the daemon writes, the journal must file the daemon's errors as
errors, Debian's node exporter must serve its metrics, systemd must bring it back after it is killed or
hangs and stop it cleanly, and removing and purging the package must leave what they should.

Environment: CAIRNVAULT_DEB (the package to test), CAIRNVAULT_PREVIOUS_DEB (the one it upgrades: this tree
built with the previous release's version), CAIRNVAULT_BIN_DIR (build/bin, for the stand-in server),
CAIRNVAULT_SYSTEM_QUICK=1 leaves out the watchdog check, which waits out WatchdogSec=2min.
The tests run in the order of their names: one story on one machine.
"""

import contextlib
import hashlib
import json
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
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))

from container import Container  # noqa: E402
from harness import Session, poll_until, toml_value  # noqa: E402

DEB = os.environ.get("CAIRNVAULT_DEB")
PREVIOUS_DEB = os.environ.get("CAIRNVAULT_PREVIOUS_DEB")
QUICK = os.environ.get("CAIRNVAULT_SYSTEM_QUICK") == "1"
BACKUP_DIR = "/srv/cairnvault"
HIDDEN = ".cairnvault-removed-"  # a removed backup waits beside its name under this prefix
RECORD = "/var/lib/cairnvault/backup-disks.json"
DATABASE = "/var/lib/cairnvault/db.sqlite3"
CONFIG = "/etc/cairnvault/storage_config.toml"
MODULES_DIR = "/var/lib/cairnvault/rsyncd.d"
SECRETS_DIR = "/var/lib/cairnvault/rsyncd.secrets"
METRICS_FILE = "/var/lib/prometheus/node-exporter/cairnvault.prom"
ENABLE_LINK = "/etc/systemd/system/multi-user.target.wants/cairnvault.service"
# The owner of the backup tree: a client's files keep the client's owner, never the daemon's.
CLIENT_UID = 4321
# The capabilities the unit leaves the daemon (CapabilityBoundingSet=), as setpriv names them and as the bits
# of /proc/PID/status show them: CAP_DAC_OVERRIDE is 1, CAP_FOWNER 3.
UNIT_CAPABILITIES = "+dac_override,+fowner"
UNIT_CAPABILITY_BITS = (1 << 1) | (1 << 3)
# The highest exposure `systemd-analyze security` may give the unit.
EXPOSURE_AT_MOST = 2.1
# What systemd's seccomp filter or a missing capability would show in the daemon's lines.
REFUSALS = re.compile(r"\(os error (1|13|38)\)|Operation not permitted|Function not implemented|Permission denied")
# Backups queued for removal just before the upgrade: the worker takes one every 10 s, so most of them are
# still queued when the new daemon takes over.
QUEUED_BEFORE_UPGRADE = [f"q{i}" for i in range(6)]
APT = ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y", "-q"]


def rsync_port_free():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", 873)) != 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def version_of(deb):
    return subprocess.run(["dpkg-deb", "-f", deb, "Version"], capture_output=True, text=True,
                          check=True).stdout.strip()


def tree_digest(top):
    """Every path below `top` with its kind, owner, mode and contents, as one digest."""
    digest = hashlib.sha256()
    for path in sorted(top.rglob("*")):
        info = path.lstat()
        digest.update(f"{path.relative_to(top)} {info.st_mode:o} {info.st_uid}\n".encode())
        if path.is_file() and not path.is_symlink():
            digest.update(path.read_bytes())
    return digest.hexdigest()


@unittest.skipUnless(DEB and PREVIOUS_DEB, "CAIRNVAULT_DEB and CAIRNVAULT_PREVIOUS_DEB: run scripts/system-test")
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
        cls.exporter_port = None

        m = cls.machine
        shutil.copyfile(PREVIOUS_DEB, m.path("/tmp/previous.deb"))
        shutil.copyfile(DEB, m.path("/tmp/cairnvault.deb"))
        m.run(*APT, "install", "/tmp/previous.deb")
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
        for commented in ('ca_file = "/etc/cairnvault/server-ca.pem"', "[metrics]", f'textfile = "{METRICS_FILE}"'):
            text = text.replace(f"# {commented}", commented)
        text = text.replace("# interval_seconds = 60", "interval_seconds = 1")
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

    def journal(self, *selection):
        return self.machine.run("journalctl", "-u", "cairnvault", "--no-pager", "-o", "cat", *selection).stdout

    def lines_of(self, pid):
        return self.machine.run("journalctl", f"_PID={pid}", "--no-pager", "-o", "cat").stdout

    def wait_journal(self, text, *selection):
        """The journal's lines (journalctl ... SELECTION) once one holds `text`: journald files a line a
        moment after the daemon wrote it."""
        return poll_until(lambda: text in (lines := self.journal(*selection)) and lines,
                          f"{text!r} in the journal").splitlines()

    def wait_restarted(self, old_pid, timeout):
        after = self.standin.mark()
        poll_until(lambda: self.main_pid() not in (0, old_pid), "a new main process", timeout)
        self.standin.wait_login(after=after, timeout=60)
        self.assertEqual(self.machine.show("cairnvault", "ActiveState")["ActiveState"], "active")

    def running_version(self):
        """The version of the daemon that runs now, from its executable; fails for one deleted under it."""
        pid = self.main_pid()
        executable = self.machine.run("readlink", f"/proc/{pid}/exe").stdout.strip()
        self.assertEqual(executable, "/usr/bin/cairnvault", "the daemon runs a binary that is gone")
        return self.machine.run(executable, "--version").stdout.split()[1]

    def queue(self, *command):
        """`cairnvault queue COMMAND` as the operator runs it, with the unit's capabilities only."""
        return self.machine.run("setpriv", f"--bounding-set=-all,{UNIT_CAPABILITIES}", "cairnvault", "queue",
                                *command, "-c", CONFIG)

    def exporter_samples(self):
        """{(name, frozenset of labels): value} as Debian's node exporter serves them."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.exporter_port}/metrics", timeout=10) as answer:
            text = answer.read().decode()
        return {(sample.name, frozenset(sample.labels.items())): sample.value
                for family in text_string_to_metric_families(text) for sample in family.samples}

    def waiting_places(self):
        """Where removed backups wait below backup_dir (paths relative to it), not inside one another."""
        top = self.machine.path(BACKUP_DIR)
        found = []
        for directory, dirs, files in os.walk(top):
            found += [os.path.relpath(os.path.join(directory, n), top) for n in dirs + files if n.startswith(HIDDEN)]
            dirs[:] = [d for d in dirs if not d.startswith(HIDDEN)]
        return sorted(found)

    def make_backup(self, module, name):
        """A client's tree (another owner, read-only modes), with hard links and its ACL database."""
        top = self.machine.path(f"{BACKUP_DIR}/{module}/{name}")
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

    def test_01_the_previous_release_runs(self):
        shown = self.machine.show("cairnvault", "ActiveState", "SubState", "LimitCORE")
        self.assertEqual((shown["ActiveState"], shown["SubState"]), ("active", "running"))  # READY=1 came
        self.assertEqual(shown["LimitCORE"], "infinity")
        self.assertEqual(self.running_version(), version_of(PREVIOUS_DEB))
        # The status line follows the connection within a second or so.
        logged_in = rf"^logged in to 127\.0\.0\.1:{self.standin.port} since "
        poll_until(lambda: re.match(logged_in, self.machine.show("cairnvault", "StatusText")["StatusText"]),
                   "the status line saying the node is logged in")
        status = self.machine.run("systemctl", "status", "cairnvault", "--no-pager", check=False).stdout
        self.assertIn("Status: \"logged in to", status)

    def test_02_an_upgrade_restarts_the_daemon_which_keeps_the_configuration_and_the_queue(self):
        m = self.machine
        for name in QUEUED_BEFORE_UPGRADE:
            self.make_backup("q", name)
            self.assertEqual(self.ask(f"RemoveBackup module=q dir={name}"), {"Success": 0})
        config = m.path(CONFIG).read_bytes()
        old_pid = self.main_pid()

        after = self.standin.mark()
        m.run(*APT, "install", "/tmp/cairnvault.deb")
        new_pid = self.main_pid()
        self.assertNotIn(new_pid, (0, old_pid))
        self.assertEqual(self.running_version(), version_of(DEB))
        self.assertEqual(m.path(CONFIG).read_bytes(), config)
        poll_until(lambda: "Stopping on SIGTERM" in self.lines_of(old_pid), "the old daemon's stop line")
        self.standin.wait_login(after=after, timeout=60)
        # Every backup left its name at once; those whose space was not freed yet wait beside it.
        self.assertFalse(any(m.path(f"{BACKUP_DIR}/q/{name}").exists() for name in QUEUED_BEFORE_UPGRADE))
        before = self.journal()
        waiting = [name for name in QUEUED_BEFORE_UPGRADE if f"Removed backup at {BACKUP_DIR}/q/{name} " not in before]
        self.assertTrue(waiting, "every queued backup was freed before the upgrade: nothing shows the queue kept")

        # The new daemon works the queue off: one backup every 10 s.
        poll_until(lambda: self.waiting_places() == [], "the backups queued before the upgrade freed",
                   timeout=10 * len(waiting) + 30)
        for name in waiting:
            poll_until(lambda: f"Removed backup at {BACKUP_DIR}/q/{name} (in " in self.lines_of(new_pid),
                       f"the new daemon's line for q/{name}")

    def test_02a_the_unit_leaves_the_daemon_the_least_it_needs(self):
        # Every request, the worker and the queue commands that follow run with these two capabilities only.
        status = self.machine.run("cat", f"/proc/{self.main_pid()}/status").stdout
        self.assertEqual(int(re.search(r"^CapBnd:\s*(\S+)", status, re.M).group(1), 16), UNIT_CAPABILITY_BITS)
        shown = self.machine.run("systemd-analyze", "security", "--no-pager", "cairnvault.service").stdout
        level = re.search(r"Overall exposure level for cairnvault\.service: ([\d.]+)", shown)
        self.assertTrue(level, shown)
        self.assertLessEqual(float(level.group(1)), EXPOSURE_AT_MOST, shown)

    def test_03_rsync_daemon_serves_on_a_fresh_node(self):
        self.assertEqual(self.machine.show("rsync", "ActiveState")["ActiveState"], "active")
        with socket.create_connection(("127.0.0.1", 873), timeout=10) as s:
            self.assertTrue(s.recv(64).startswith(b"@RSYNCD:"))
        for directory in (MODULES_DIR, SECRETS_DIR):
            self.assertEqual(self.machine.path(directory).stat().st_mode & 0o777, 0o700, directory)

    def test_04_storage_requests(self):
        acl_size = self.make_backup("m1", "b1")
        space = self.ask("StorageInfo")["Success"]
        self.assertTrue(space["disk_name"] and space["total"], space)
        self.assertEqual(self.ask("BackupSize module=m1 dir=b1"), {"Success": 10 + 3 + 7 + 7 + acl_size})
        self.assertEqual(self.ask("BackupSize module=m1 dir=b1 skip_hardlinks=true"), {"Success": 10 + 3 + acl_size})
        listing = self.ask('ListBackup module=m1 dir=b1 path=""')["Success"]
        self.assertCountEqual(listing, [{"File": "a"}, {"Dir": "sub"}, {"File": "acl.sqlite3"}])
        self.assertEqual(self.ask("GetAlc module=m1 dir=b1 paths=a,sub"), {"Success": {"a": "acl of a"}})

    def test_04a_background_work_gives_way_under_the_unit(self):
        # SCHED_IDLE is no realtime class: RestrictRealtime=yes and SystemCallFilter=@system-service let the
        # daemon lower find and its own pool for background work, which would otherwise run on unlowered.
        m = self.machine
        top = m.path(f"{BACKUP_DIR}/m1/many")
        for d in range(100):
            (top / f"d{d}").mkdir(parents=True)
            for i in range(1000):
                (top / f"d{d}" / f"f{i}").touch()
        pid = self.main_pid()
        # Nice value, scheduling policy and I/O class of the first find the daemon starts.
        watcher = m.start("sh", "-c", r"""
            while :; do
              for p in $(pgrep -P "$1" -x find); do
                s=$(cut -d' ' -f19,41 "/proc/$p/stat") && c=$(ionice -p "$p") && echo "$s $c" && exit 0
              done
            done""", "sh", str(pid))
        try:
            for _ in range(50):
                self.assertEqual(self.ask("BackupSize module=m1 dir=many"), {"Success": 0})
                if watcher.poll() is not None:
                    break
        finally:
            if watcher.poll() is None:
                watcher.kill()
            seen = watcher.communicate()[0]
        self.assertEqual(seen, "10 5 idle\n")

        def policies_of_the_threads():
            stats = m.run("sh", "-c", f"cat /proc/{pid}/task/*/stat", check=False).stdout.splitlines()
            return sorted({tuple(line[line.rindex(")") + 2:].split()[i] for i in (16, 38)) for line in stats})

        # The removal worker's pass every 10 s keeps a pool thread for a few seconds.
        poll_until(lambda: policies_of_the_threads() == [("0", "0"), ("10", "5")],
                   "a thread of the background pool at SCHED_IDLE beside the usual ones", 30)
        shutil.rmtree(top)

    def test_05_endpoints_and_a_real_push(self):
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

    def test_06_remove_backup(self):
        m = self.machine
        self.assertEqual(self.ask("RemoveBackup module=m1 dir=b1"), {"Success": 0})
        self.assertFalse(m.path(f"{BACKUP_DIR}/m1/b1").exists(), "out of its name at once")
        self.assertTrue(m.path(f"{BACKUP_DIR}/m1").is_dir())
        (place,) = self.waiting_places()
        self.assertTrue(place.startswith(f"m1/{HIDDEN}"), place)
        self.wait_journal(f"RemoveBackup: m1/b1 queued as row ")
        poll_until(lambda: self.waiting_places() == [], "its space freed", 60)
        self.wait_journal(f"Removed backup at {BACKUP_DIR}/m1/b1 (in {BACKUP_DIR}/{place})")

    def test_06a_the_queue_commands_beside_the_running_unit(self):
        m = self.machine
        self.make_backup("m1", "held")
        self.assertIn("Removals held", self.queue("hold").stdout)
        self.assertEqual(self.ask("RemoveBackup module=m1 dir=held"), {"Success": 0})
        listing = self.queue("list").stdout.splitlines()
        self.assertTrue(listing[0].startswith("Removals held since "), listing)
        self.assertTrue(listing[2].endswith(" m1/held") and " held " in listing[2], listing)
        poll_until(lambda: self.machine.show("cairnvault", "StatusText")["StatusText"].endswith("; removals held"),
                   "the status line says so", 30)
        time.sleep(11)  # a whole pass of the worker
        self.assertEqual(len(self.waiting_places()), 1, "nothing freed while held")

        # A client's read-only tree of another owner goes back whole.
        self.make_backup("m1", "restored")
        before = tree_digest(m.path(f"{BACKUP_DIR}/m1/restored"))
        self.assertEqual(self.ask("RemoveBackup module=m1 dir=restored"), {"Success": 0})
        (row,) = [line.split()[0] for line in self.queue("list").stdout.splitlines() if line.endswith(" m1/restored")]
        self.assertIn("Restored ", self.queue("restore", row).stdout)
        self.assertEqual(tree_digest(m.path(f"{BACKUP_DIR}/m1/restored")), before)

        self.assertIn("released", self.queue("release").stdout)
        poll_until(lambda: self.waiting_places() == [], "freed once released", 30)
        self.assertIn("0 queued removals", self.queue("list").stdout)

    def test_07_nothing_refused_by_the_unit(self):
        lines = [line for line in self.journal().splitlines() if REFUSALS.search(line)]
        self.assertEqual(lines, [])
        logs = self.machine.run("sh", "-c", "cat /var/log/cairnvault/*.log").stdout
        self.assertIn("Removed backup at /srv/cairnvault/m1/b1", logs)
        self.assertNotIn(self.standin.password, self.journal() + logs)

    def test_08_the_journal_files_errors_as_errors(self):
        self.assertIn("Error", self.ask("BackupSize module=m1 dir=never-made"))
        errors = self.wait_journal("][ERROR] Unable to count backup! error = ", "-p", "err")
        self.assertFalse([line for line in errors if re.search(r"\]\[(WARN|INFO|DEBUG)\] ", line)], errors)
        # Lines of other levels are there at theirs, without the prefix that carried it.
        infos = self.journal("-p", "info..info").splitlines()
        self.assertTrue(any("][INFO] Removed backup at /srv/cairnvault/m1/b1" in line for line in infos), infos)
        self.assertFalse([line for line in infos + errors if line.startswith("<")])

    def test_09_the_node_exporter_serves_the_daemons_metrics(self):
        m = self.machine
        type(self).exporter_port = free_port()
        m.path("/etc/default/prometheus-node-exporter").write_text(
            f'ARGS="--web.listen-address=127.0.0.1:{self.exporter_port} '
            '--collector.textfile.directory=/var/lib/prometheus/node-exporter"\n')
        m.run("systemctl", "start", "prometheus-node-exporter")
        samples = poll_until(lambda: self.exporter_samples_or_none(), "the node exporter's metrics")
        self.assertEqual(samples[("cairnvault_build_info", frozenset({("version", version_of(DEB))}))], 1)
        self.assertEqual(samples[("cairnvault_up", frozenset())], 1)
        self.assertGreaterEqual(samples[("cairnvault_removals_done_total", frozenset())], 1)
        self.assertEqual(samples[("node_textfile_scrape_error", frozenset())], 0)

    def test_09b_prometheus_serves_the_fleet_console_on_the_shipped_rules(self):
        # Debian's Prometheus on the host scrapes the container's node exporter (they share the network), with
        # the rules and the console template that the package installed.
        shipped = self.machine.path("/usr/share/cairnvault/prometheus")
        port = free_port()
        with tempfile.TemporaryDirectory() as scratch:
            scratch = pathlib.Path(scratch)
            (scratch / "libraries").mkdir()
            (scratch / "prometheus.yml").write_text(
                "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                f"rule_files: [{shipped / 'cairnvault-alerts.yml'}]\n"
                "scrape_configs:\n"
                f"  - {{job_name: node, static_configs: [{{targets: ['127.0.0.1:{self.exporter_port}']}}]}}\n")
            server = subprocess.Popen(
                ["prometheus", f"--config.file={scratch / 'prometheus.yml'}", f"--storage.tsdb.path={scratch / 'data'}",
                 f"--web.listen-address=127.0.0.1:{port}", f"--web.console.templates={shipped}",
                 f"--web.console.libraries={scratch / 'libraries'}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            try:
                def page():
                    try:
                        with urllib.request.urlopen(f"http://127.0.0.1:{port}/consoles/cairnvault.html", timeout=10) as r:
                            text = r.read().decode()
                    except OSError:
                        return None
                    return text if "<td>running</td>" in text else None

                # Once the recording rule has been evaluated on a scrape, the node shows as running.
                text = poll_until(page, "the console showing the node as running", 60)
                self.assertNotIn("error executing template", text)
                self.assertIn(f"<td>127.0.0.1:{self.exporter_port}</td>", text)
                self.assertIn(f"<td>{version_of(DEB)}</td>", text)
                self.assertIn("<td>logged_in</td>", text)
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/rules", timeout=10) as answer:
                    groups = json.load(answer)["data"]["groups"]
                health = {rule["name"]: rule["health"] for group in groups for rule in group["rules"]}
                rules = (shipped / "cairnvault-alerts.yml").read_text()
                self.assertEqual(len(health), rules.count("- alert: ") + rules.count("- record: "), health)
                self.assertEqual(set(health.values()), {"ok"}, health)
            finally:
                server.terminate()
                server.wait(30)

    def exporter_samples_or_none(self):
        try:
            samples = self.exporter_samples()
        except OSError:
            return None
        return samples if ("cairnvault_up", frozenset()) in samples else None

    def test_09a_the_backup_area_is_the_disk_it_was(self):
        m = self.machine
        marker = m.path(f"{BACKUP_DIR}/.cairnvault-removals/area-id").read_text().strip()
        # Recorded in the state directory, the previous release's record beside the database taken over.
        self.assertEqual(json.loads(m.path(RECORD).read_text())["backup_dir"], marker)
        # Restarted (the counters start again: after the node exporter's check) in a new mount namespace of the unit's: the same area, not a new one.
        old_pid = self.main_pid()
        m.run("systemctl", "restart", "cairnvault")
        self.wait_restarted(old_pid, 60)
        self.assertIn("Success", self.ask("StorageInfo"))
        self.assertEqual(self.journal().count("marked with a new identity"), 1)
        self.assertNotIn("Backup area unavailable", self.journal())

        # Started while its disk is not mounted: an empty directory shows at backup_dir (bound over it here).
        m.run("systemctl", "stop", "cairnvault")
        m.path("/srv/empty-mount-point").mkdir()
        m.run("mount", "--bind", "/srv/empty-mount-point", BACKUP_DIR)
        try:
            after = self.standin.mark()
            m.run("systemctl", "start", "cairnvault")
            self.standin.wait_login(after=after, timeout=60)
            refused = f"backup_dir {BACKUP_DIR} is not the file system it was; is its disk mounted?"
            for line in ("StorageInfo", "BackupSize module=m1 dir=b1", "RemoveBackup module=m2 dir=d",
                         "CreateRsyncEndpoint module=m9 dir=d username=u9 password=pw-nine"):
                self.assertEqual(self.ask(line), {"Error": refused}, line)
            self.wait_journal(f"Backup area unavailable: {refused}!", "-p", "err")
            self.assertEqual(list(m.path("/srv/empty-mount-point").iterdir()), [], "nothing made there")
        finally:
            m.run("systemctl", "stop", "cairnvault")
            m.run("umount", BACKUP_DIR)
        after = self.standin.mark()
        m.run("systemctl", "start", "cairnvault")
        self.standin.wait_login(after=after, timeout=60)
        self.assertIn("Success", self.ask("StorageInfo"))
        self.assertTrue(m.path(f"{BACKUP_DIR}/m2/d").is_dir())

    def restart_and_log_in(self):
        m = self.machine
        m.run("systemctl", "stop", "cairnvault")
        after = self.standin.mark()
        m.run("systemctl", "start", "cairnvault")
        self.standin.wait_login(after=after, timeout=60)

    def test_09c_a_module_of_its_own_is_guarded_and_its_removals_stay_on_it(self):
        # A customer's volume on its module: here a bind mount inside the container, made before the unit's
        # start so that its own mount namespace has it.
        m = self.machine
        volume, mount_point = "/srv/customer-volume", f"{BACKUP_DIR}/vol"
        m.path(volume).mkdir()
        m.path(mount_point).mkdir()
        m.run("mount", "--bind", volume, mount_point)
        self.restart_and_log_in()
        self.wait_journal("Module vol is a file system of its own: marked with an identity")
        self.assertIn('"vol"', m.path(RECORD).read_text())
        self.make_backup("vol", "b")
        self.assertEqual(self.ask("RemoveBackup module=vol dir=b"), {"Success": 0})
        (place,) = self.waiting_places()
        self.assertTrue(place.startswith(f"vol/{HIDDEN}"), place)
        poll_until(lambda: self.waiting_places() == [], "freed on the volume", 60)
        self.wait_journal(f"Removed backup at {mount_point}/b (in {BACKUP_DIR}/{place})")
        self.assertEqual(self.ask("CreateRsyncEndpointV2 module=vol dir=d username=uv password=pw-vol "
                                  "device_name=vol-laptop"), {"Success": 0})

        # The volume not mounted at a start: its empty mount point is not the module.
        m.run("systemctl", "stop", "cairnvault")
        m.run("umount", mount_point)
        try:
            self.restart_and_log_in()
            refused = f"module vol ({mount_point}) is not the file system it was; is its disk mounted?"
            for line in ("BackupSize module=vol dir=d", "RemoveBackup module=vol dir=d",
                         "CreateRsyncEndpoint module=vol dir=e username=uv password=pw-vol2",
                         "CreateRsyncEndpointV2 module=vol dir=f username=uv password=pw-vol3 device_name=other"):
                self.assertEqual(self.ask(line), {"Error": refused}, line)
            self.assertEqual(list(m.path(mount_point).iterdir()), [], "nothing made on the disk beneath")
            self.assertEqual(self.ask("BackupSize module=m2 dir=d")["Success"] >= 0, True, "the others served")
            self.wait_journal(f"A module's disk is unavailable: {refused}!", "-p", "err")
        finally:
            m.run("systemctl", "stop", "cairnvault")
            m.run("mount", "--bind", volume, mount_point)
        self.restart_and_log_in()
        self.assertIn("Success", self.ask("BackupSize module=vol dir=d"))

    def test_10_restarted_after_kill_9(self):
        pid = self.main_pid()
        self.machine.run("kill", "-9", str(pid))
        self.wait_restarted(pid, timeout=60)

    @unittest.skipIf(QUICK, "CAIRNVAULT_SYSTEM_QUICK=1: the watchdog check waits out WatchdogSec=2min")
    def test_11_watchdog_restarts_a_hung_daemon(self):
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

    def test_12_systemctl_stop_is_a_clean_stop(self):
        m = self.machine
        pid = self.main_pid()
        m.run("systemctl", "stop", "cairnvault")
        shown = m.show("cairnvault", "ActiveState", "Result", "ExecMainCode", "ExecMainStatus")
        # ExecMainCode 1: the process exited (CLD_EXITED), rather than being killed by a signal.
        self.assertEqual(shown, {"ActiveState": "inactive", "Result": "success", "ExecMainCode": "1",
                                 "ExecMainStatus": "0"})
        poll_until(lambda: "Stopping on" in self.lines_of(pid), "the stop line")
        stops = [line for line in self.lines_of(pid).splitlines() if "Stopping on" in line]
        self.assertEqual(len(stops), 1, stops)
        self.assertTrue(stops[0].endswith("[INFO] Stopping on SIGTERM; queued removals go on at the next start"))
        self.assertEqual(self.exporter_samples()[("cairnvault_up", frozenset())], 0)

        after = self.standin.mark()
        m.run("systemctl", "start", "cairnvault")
        self.standin.wait_login(after=after, timeout=60)

    def test_13_removal_stops_the_daemon_for_good_and_keeps_the_configuration(self):
        m = self.machine
        m.run(*APT, "remove", "cairnvault")
        shown = m.show("cairnvault", "LoadState", "ActiveState", "SubState")
        # Stopped, not waiting to be restarted ("auto-restart"), and its unit file gone.
        self.assertEqual(shown, {"LoadState": "not-found", "ActiveState": "inactive", "SubState": "dead"})
        self.assertEqual(m.run("pgrep", "-x", "cairnvault", check=False).returncode, 1)
        for kept in (CONFIG, "/var/lib/cairnvault/db.sqlite3", "/var/log/cairnvault", ENABLE_LINK):
            self.assertTrue(os.path.lexists(m.path(kept)), kept)

    def test_14_purge_removes_what_the_package_made_and_never_a_backup(self):
        m = self.machine
        backups = tree_digest(m.path(BACKUP_DIR))
        self.assertTrue(m.path(f"{BACKUP_DIR}/m2/d/report.txt").exists())
        self.assertTrue(list(m.path(MODULES_DIR).iterdir()) and list(m.path(SECRETS_DIR).iterdir()))
        m.run(*APT, "purge", "cairnvault")
        for gone in (CONFIG, ENABLE_LINK, "/var/lib/cairnvault", "/var/log/cairnvault", METRICS_FILE):
            self.assertFalse(os.path.lexists(m.path(gone)), gone)
        self.assertEqual(tree_digest(m.path(BACKUP_DIR)), backups)
        # The operator's own file stays, with its directory.
        self.assertEqual([p.name for p in m.path("/etc/cairnvault").iterdir()], ["server-ca.pem"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
