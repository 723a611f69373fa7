"""`--check-config`: the configuration file, its ports and the directories the daemon writes are checked;
nothing is created and nothing is dialled. "configuration OK" goes to standard output, every problem to
standard error, and a warning there when backup_dir's mount lets set-user-ID programs and device files
work, which leaves the exit status alone."""

import os
import shutil
import subprocess
import tempfile
import unittest

from config_files import write_config
from harness import make_ca

BIN = os.environ["CAIRNVAULT_BIN"]


def mount_warning(backup_dir, shown):
    """The warning --check-config gives for the mount `backup_dir` lies on, "" when it has both options."""
    flags = os.statvfs(backup_dir).f_flag
    missing = [name for name, flag in (("nosuid", os.ST_NOSUID), ("nodev", os.ST_NODEV)) if not flags & flag]
    if not missing:
        return ""
    return (f'warning: backup_dir "{shown}" lies on a file system mounted without {", ".join(missing)}: '
            "set-user-ID programs and device files that a client stores in a backup work on this machine; "
            "mount the backup disk with nosuid,nodev\n")


class CheckConfig(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cv-check-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        os.mkdir(self.path("backups"))
        with open(self.path("plain"), "w") as f:
            f.write("a regular file\n")

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def check(self, backup_dir="backups", log_dir="logs", rsync=None, connection=None, command=(), **top):
        config = write_config(self.path("c.toml"), backup_dir, rsync=rsync, connection=connection,
                              database_path=top.pop("database_path", "db/queue.sqlite3"), **top)
        before = sorted(os.listdir(self.dir))
        result = subprocess.run([*command, BIN, "--check-config", "-c", config, "-l", log_dir], cwd=self.dir,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(sorted(os.listdir(self.dir)), before, "--check-config created something")
        return result

    def warning(self):
        """The mount warning for the tests' own backups directory."""
        return mount_warning(self.path("backups"), "backups")

    def test_usable_configuration(self):
        # Missing directories that can be created count as usable: the daemon creates them.
        result = self.check(rsync={"modules_dir": "etc/modules", "secrets_dir": self.path("backups")},
                            metrics={"textfile": "backups/cairnvault.prom"})
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "configuration OK\n", self.warning()))

    def test_the_server_ca_file_is_loaded_as_the_dial_loads_it(self):
        make_ca(self.path("ca"))
        os.mkdir(self.path("ca", "dir"))
        with open(self.path("ca", "broken.pem"), "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n")
        result = self.check(connection={"ca_file": "ca/ca.pem"})
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "configuration OK\n", self.warning()))
        # The texts the daemon would log at every dial, 10 s apart, for ever.
        cases = [
            ("ca/missing.pem", "cannot read ca_file ca/missing.pem: No such file or directory (os error 2)"),
            ("ca/dir", "cannot read ca_file ca/dir: Is a directory (os error 21)"),
            ("plain", "ca_file plain: no certificate in trusted roots"),
            ("ca/server.key", "ca_file ca/server.key: no certificate in trusted roots"),
            ("ca/broken.pem", "ca_file ca/broken.pem: bad certificate in trusted roots: "),
        ]
        for ca_file, output in cases:
            with self.subTest(ca_file=ca_file):
                result = self.check(connection={"ca_file": ca_file})
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertTrue(result.stderr.startswith(self.warning() + output), result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1 + bool(self.warning()), result.stderr)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "mounts a tmpfs: needs root")
    def test_a_backup_disk_mounted_without_nosuid_or_nodev_is_warned_about(self):
        for options, missing in (("nosuid,nodev", None), ("nosuid", "nodev"), ("nodev", "nosuid"),
                                 ("suid,dev", "nosuid, nodev")):
            with self.subTest(options=options):
                # In a mount namespace of its own, so that the mount is gone with the process.
                mounted = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                           f'mount -t tmpfs -o {options} cv-check backups && exec "$@"', "sh"]
                result = self.check(command=mounted)
                warning = "" if missing is None else (
                    f'warning: backup_dir "backups" lies on a file system mounted without {missing}: set-user-ID '
                    "programs and device files that a client stores in a backup work on this machine; mount the "
                    "backup disk with nosuid,nodev\n")
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "configuration OK\n", warning))

    def test_problems_are_listed_and_fail(self):
        cases = [
            ({"backup_dir": "nowhere"}, 'backup_dir "nowhere": No such file or directory (os error 2)\n'),
            # The server's name as every dial checks it.
            ({"connection": {"hostname": ""}},
             'connection.hostname "": empty; it must name the backup server (a host name or an IP address)\n'),
            ({"connection": {"hostname": "backup server"}}, 'connection.hostname "backup server": invalid dns name\n'),
            ({"backup_dir": "plain"}, 'backup_dir "plain": not a directory\n'),
            ({"rsync": {"secrets_dir": "plain/secrets"}},
             'rsync.secrets_dir "plain/secrets": cannot be created: "plain" is not a directory\n'),
            ({"rsync": {"modules_dir": "plain"}}, 'rsync.modules_dir "plain": not a directory\n'),
            ({"database_path": "plain/sub/q.sqlite3"},
             'directory of database_path "plain/sub": cannot be created: "plain" is not a directory\n'),
            ({"log_dir": "plain/logs"}, 'log directory "plain/logs": cannot be created: "plain" is not a directory\n'),
            # The node exporter makes its directory; the daemon never does.
            ({"metrics": {"textfile": "exporter/cairnvault.prom"}},
             'directory of metrics.textfile "exporter": No such file or directory (os error 2)\n'),
            ({"metrics": {"textfile": "plain/cairnvault.prom"}}, 'directory of metrics.textfile "plain": not a directory\n'),
            # Ports: loading takes any 32-bit integer.
            ({"connection": {"port": 70000}}, "connection.port 70000: not a port (1-65535)\n"),
            ({"connection": {"port": 0}}, "connection.port 0: not a port (1-65535)\n"),
            ({"connection": {"port": -1}, "rsync": {"rsync_port": 65536}},
             "connection.port -1: not a port (1-65535)\nrsync.rsync_port 65536: not a port (1-65535)\n"),
        ]
        for arguments, output in cases:
            with self.subTest(output=output):
                warning = self.warning() if arguments.get("backup_dir", "backups") == "backups" else ""
                result = self.check(**arguments)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", warning + output))

    def test_the_extreme_ports_pass(self):
        for port in (1, 65535):
            with self.subTest(port=port):
                result = self.check(connection={"port": port}, rsync={"rsync_port": port})
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, "configuration OK\n", self.warning()))

    def test_unwritable_secrets_directory(self):
        if os.geteuid() == 0:
            self.skipTest("permission bits do not stop root; the regular-file cases cover the check as root")
        os.mkdir(self.path("locked"), 0o500)
        self.addCleanup(os.chmod, self.path("locked"), 0o700)
        result = self.check(rsync={"secrets_dir": "locked/secrets"})
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, self.warning() + 'rsync.secrets_dir "locked/secrets": cannot be created in '
                                        '"locked": Permission denied (os error 13)\n')

    def test_configuration_that_does_not_load(self):
        config = write_config(self.path("c.toml"), "backups", connection={"password": None}, state_dir=None)
        for path, output in ((config, "Error: missing field `password` in table `connection` at line 6, column 1\n"),
                             ("missing.toml", "Error: Config path doesnt exist\n")):
            with self.subTest(path=path):
                result = subprocess.run([BIN, "--check-config", "-c", path], cwd=self.dir, capture_output=True,
                                        text=True, timeout=60)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", output))
        self.assertFalse(os.path.exists(self.path("logs")))


if __name__ == "__main__":
    unittest.main()
