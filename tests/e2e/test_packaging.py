"""The files the Debian package ships, checked against the real binary and the real system tools.

The sample configuration must load and pass --check-config once its directories exist; the man page,
the README and the sample must cover every option and configuration key; the unit file must pass
systemd's own checks; and the tmpfiles.d rule must prune exactly the old log files.
"""

import os
import re
import shutil
import subprocess
import tempfile
import tomllib
import unittest
from pathlib import Path

SOURCE = Path(os.environ["CAIRNVAULT_SOURCE_DIR"])
BINARY = os.environ["CAIRNVAULT_BIN"]
PACKAGING = SOURCE / "packaging"
DEBIAN = SOURCE / "debian"
SAMPLE = PACKAGING / "storage_config.toml"


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kwargs)


def sample_keys():
    """Every key of the sample, including the optional ones it leaves commented out."""
    text = SAMPLE.read_text()
    keys = set()
    for table, value in tomllib.loads(text).items():
        keys.update(value if isinstance(value, dict) else [table])
    keys.update(re.findall(r"^# (\w+) = ", text, re.MULTILINE))
    return keys


class SampleConfiguration(unittest.TestCase):
    def test_every_key_is_set_or_shown(self):
        self.assertEqual(
            sample_keys(),
            {"backup_dir", "database_path", "modules_dir", "secrets_dir", "rsync_port", "hostname", "port",
             "username", "password", "ca_file", "textfile", "interval_seconds"})

    def test_passes_check_config_once_its_directories_exist(self):
        with tempfile.TemporaryDirectory() as tmp:
            # The sample's absolute paths, moved into the temporary directory.
            text = re.sub(r'= "/', f'= "{tmp}/', SAMPLE.read_text())
            config = Path(tmp, "storage_config.toml")
            config.write_text(text)
            backup_dir = Path(tomllib.loads(text)["backup_dir"])
            backup_dir.mkdir(parents=True)
            result = run(BINARY, "--check-config", "-c", str(config), "-l", f"{tmp}/var/log/cairnvault")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("configuration OK", result.stdout)


class Documentation(unittest.TestCase):
    def test_every_option_has_a_help_text(self):
        help_text = run(BINARY, "--help").stdout
        # "  -c,--config config=./storage_config.toml", then its text on the same line or the next one.
        entries = re.findall(r"^  (-\S+)(?: \S+)?(?: +|\n {20,})(\S.*)$", help_text, re.M)
        described = {name for names, text in entries for name in names.split(",")}
        self.assertEqual(described, {"-h", "--help", "-V", "--version", "-c", "--config", "-l", "--logdir", "-d",
                                     "--debug", "--check-config"}, help_text)

    def test_man_page_and_readme_cover_options_and_keys(self):
        help_text = run(BINARY, "--help").stdout
        options = set(re.findall(r"(?<![\w-])(--?[a-zA-Z][\w-]*)", help_text))
        self.assertTrue({"-c", "--config", "-l", "--logdir", "-d", "--debug", "-V", "--version"} <= options,
                        help_text)
        man = (PACKAGING / "cairnvault.8.md").read_text().replace("\\-", "-")
        readme = (SOURCE / "README.md").read_text()
        for option in options:
            self.assertRegex(man, rf"\*\*{re.escape(option)}\*\*", f"man page lacks {option}")
        for key in sample_keys():
            self.assertIn(f"*{key}*", man, f"man page lacks {key}")
            self.assertIn(key, readme, f"README lacks {key}")

    def test_man_page_says_how_reports_are_turned_on_and_what_exit_101_means(self):
        man = (PACKAGING / "cairnvault.8.md").read_text()
        environment = man[man.index("\n# ENVIRONMENT\n"):man.index("\n# EXIT STATUS\n")]
        for named in ("**SENTRY_DSN**", "**SENTRY_ENVIRONMENT**", "systemctl edit", "Environment=SENTRY_DSN="):
            self.assertIn(named, environment)
        exit_status = man[man.index("\n# EXIT STATUS\n"):man.index("\n# EXAMPLES\n")]
        self.assertRegex(exit_status, r"\*\*101\*\*\n:   An internal error stopped start-up: \*\*SENTRY_DSN\*\* does not parse")

    @unittest.skipUnless(shutil.which("pandoc") and shutil.which("man"), "needs pandoc and man")
    def test_man_page_renders_without_warnings(self):
        with tempfile.TemporaryDirectory() as tmp:
            page = Path(tmp, "cairnvault.8")
            rendered = run("pandoc", "--standalone", "--from", "markdown", "--to", "man",
                           str(PACKAGING / "cairnvault.8.md"), "-o", str(page))
            self.assertEqual(rendered.returncode, 0, rendered.stderr)
            shown = run("man", "--warnings", "-l", str(page),
                        env={**os.environ, "LC_ALL": "C.UTF-8", "MANWIDTH": "80"})
            self.assertEqual((shown.returncode, shown.stderr), (0, ""))
            self.assertIn("EXIT STATUS", shown.stdout)


@unittest.skipUnless(shutil.which("systemd-analyze"), "needs systemd-analyze")
class ServiceUnit(unittest.TestCase):
    def unit_with_this_binary(self, tmp):
        unit = Path(tmp, "cairnvault.service")
        unit.write_text((DEBIAN / "cairnvault.service").read_text().replace(
            "/usr/bin/cairnvault", os.path.abspath(BINARY)))
        return unit

    def test_verifies(self):
        with tempfile.TemporaryDirectory() as tmp:
            # The man page is checked by scripts/package-check once it is installed.
            result = run("systemd-analyze", "verify", "--man=no", str(self.unit_with_this_binary(tmp)))
            self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_keeps_its_hardening(self):
        with tempfile.TemporaryDirectory() as tmp:
            # The threshold counts tenths: 21 is the overall exposure 2.1, which the unit scores.
            result = run("systemd-analyze", "security", "--offline=true", "--threshold=21",
                         str(self.unit_with_this_binary(tmp)))
            self.assertEqual(result.returncode, 0, result.stdout[-300:])
        text = (DEBIAN / "cairnvault.service").read_text()
        for line in ["Type=notify", "WatchdogSec=2min", "Restart=always", "RestartSec=10", "After=network-online.target",
                     "Wants=network-online.target", "WorkingDirectory=/var/lib/cairnvault", "UMask=0077",
                     "ExecStart=/usr/bin/cairnvault -c /etc/cairnvault/storage_config.toml -l /var/log/cairnvault"]:
            self.assertIn(f"\n{line}\n", text)


@unittest.skipUnless(shutil.which("systemd-tmpfiles"), "needs systemd-tmpfiles")
class LogPruning(unittest.TestCase):
    def test_removes_only_logs_not_written_for_30_days(self):
        with tempfile.TemporaryDirectory() as root:
            logs = Path(root, "var/log/cairnvault")
            logs.mkdir(parents=True)
            day = 24 * 3600
            now = Path(root).stat().st_mtime
            # (name, age of the last write in days, age of the last read in days, kept)
            cases = [("cairnvault.old.log", 31, 31, False),
                     ("cairnvault.read-lately.log", 31, 0, False),
                     ("cairnvault.recent.log", 29, 29, True),
                     ("cairnvault.today.log", 0, 0, True)]
            for name, written, read, _ in cases:
                path = logs / name
                path.write_text("[2024-03-07][09:05:01][cairnvault][INFO] line\n")
                os.utime(path, (now - read * day, now - written * day))
            result = run("systemd-tmpfiles", "--clean", f"--root={root}", str(DEBIAN / "cairnvault.tmpfiles"))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(sorted(p.name for p in logs.iterdir()),
                             sorted(name for name, _, _, kept in cases if kept))


if __name__ == "__main__":
    unittest.main()
