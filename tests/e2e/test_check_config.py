"""`--check-config`: the configuration file, its ports and the directories the daemon writes are checked;
nothing is created and nothing is dialled. "configuration OK" goes to standard output, every problem to
standard error."""

import os
import shutil
import subprocess
import tempfile
import unittest

from config_files import write_config

BIN = os.environ["CAIRNVAULT_BIN"]


class CheckConfig(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cv-check-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        os.mkdir(self.path("backups"))
        with open(self.path("plain"), "w") as f:
            f.write("a regular file\n")

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def check(self, backup_dir="backups", log_dir="logs", rsync=None, connection=None, **top):
        config = write_config(self.path("c.toml"), backup_dir, rsync=rsync, connection=connection,
                              database_path=top.pop("database_path", "db/queue.sqlite3"), **top)
        before = sorted(os.listdir(self.dir))
        result = subprocess.run([BIN, "--check-config", "-c", config, "-l", log_dir], cwd=self.dir,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(sorted(os.listdir(self.dir)), before, "--check-config created something")
        return result

    def test_usable_configuration(self):
        # Missing directories that can be created count as usable: the daemon creates them.
        result = self.check(rsync={"modules_dir": "etc/modules", "secrets_dir": self.path("backups")},
                            metrics={"textfile": "backups/cairnvault.prom"})
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "configuration OK\n", ""))

    def test_problems_are_listed_and_fail(self):
        cases = [
            ({"backup_dir": "nowhere"}, 'backup_dir "nowhere": No such file or directory (os error 2)\n'),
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
                result = self.check(**arguments)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", output))

    def test_the_extreme_ports_pass(self):
        for port in (1, 65535):
            with self.subTest(port=port):
                result = self.check(connection={"port": port}, rsync={"rsync_port": port})
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "configuration OK\n", ""))

    def test_unwritable_secrets_directory(self):
        if os.geteuid() == 0:
            self.skipTest("permission bits do not stop root; the regular-file cases cover the check as root")
        os.mkdir(self.path("locked"), 0o500)
        self.addCleanup(os.chmod, self.path("locked"), 0o700)
        result = self.check(rsync={"secrets_dir": "locked/secrets"})
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, 'rsync.secrets_dir "locked/secrets": cannot be created in "locked": '
                                        'Permission denied (os error 13)\n')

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
