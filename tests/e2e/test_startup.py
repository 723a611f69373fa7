"""Start-up of the real daemon: command line, log directory and files, configuration errors, process setup."""

import datetime
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from config_files import write_config
from harness import SOURCE_DIR, poll_until

BIN = os.environ["CAIRNVAULT_BIN"]
# The project's version, which the daemon reports.
VERSION = re.search(r"^project\(cairnvault VERSION (\S+)", (SOURCE_DIR / "CMakeLists.txt").read_text(), re.M).group(1)


def today_or_yesterday():
    """The local dates a run that has just ended may have written under (a run may cross midnight)."""
    now = datetime.datetime.now()
    return {now.strftime("%Y-%m-%d"), (now - datetime.timedelta(seconds=60)).strftime("%Y-%m-%d")}


class Workspace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cv-startup-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def run_daemon(self, args, binary=BIN, env=None, **kwargs):
        return subprocess.run([binary, *args], cwd=self.dir, capture_output=True, text=True, timeout=60,
                              env={**os.environ, **(env or {})}, **kwargs)

    def log_files(self, log_dir):
        return sorted(os.listdir(self.path(log_dir)))

    def assert_dated_log(self, log_dir, program):
        """The only file in log_dir is {program}.YYYY-MM-DD.log with today's date; returns its text."""
        files = self.log_files(log_dir)
        self.assertEqual(len(files), 1, files)
        self.assertIn(files[0], {f"{program}.{d}.log" for d in today_or_yesterday()})
        with open(self.path(log_dir, files[0]), encoding="utf-8") as f:
            return f.read()


class CommandLine(Workspace):
    def test_help_version_and_usage_errors(self):
        cases = [
            (["--help"], 0, "Server for backup storage", "stdout"),
            (["-h"], 0, "-l,--logdir log-dir", "stdout"),
            (["-V"], 0, f"cairnvault {VERSION}\n", "stdout"),
            (["--version"], 0, f"cairnvault {VERSION}\n", "stdout"),
            (["--log-dir", "x"], None, "--log-dir", "stderr"),
            (["--config"], None, "--config", "stderr"),
            (["stray"], None, "stray", "stderr"),
        ]
        for args, status, text, stream in cases:
            with self.subTest(args=args):
                result = self.run_daemon(args)
                if status is None:
                    self.assertNotEqual(result.returncode, 0)
                else:
                    self.assertEqual(result.returncode, status)
                self.assertIn(text, getattr(result, stream))
                self.assertFalse(os.path.exists(self.path("logs")), "nothing is created before the options")


class LogDirectoryAndFiles(Workspace):
    def test_default_arguments_in_empty_directory_create_logs_and_report_missing_config(self):
        result = self.run_daemon([])
        self.assertEqual(result.returncode, 1)
        line_end = "[cairnvault][ERROR] Error: Config path doesnt exist\n"
        text = self.assert_dated_log("logs", "cairnvault")
        for output in (text, result.stdout):
            self.assertRegex(output, r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]")
            self.assertTrue(output.endswith(line_end), output)
        self.assertEqual(text, result.stdout)
        self.assertEqual(result.stderr, "")

    def test_log_directory_without_trailing_slash_is_created_with_parents(self):
        result = self.run_daemon(["-l", "var/log/cv", "-c", "none.toml"])
        self.assertEqual(result.returncode, 1)
        self.assertIn("Error: Config path doesnt exist", self.assert_dated_log("var/log/cv", "cairnvault"))

    def test_uncreatable_log_directory_ends_with_two_lines_on_stderr(self):
        open(self.path("file"), "w").close()
        result = self.run_daemon(["-l", "file/logs"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Unable to create logging dir: file/logs\nNot a directory (os error 20)\n")
        self.assertEqual(result.stdout, "")

    def test_regular_file_at_log_directory_path_reports_each_record_and_goes_on(self):
        with open(self.path("logs"), "w") as f:
            f.write("not a directory\n")
        result = self.run_daemon(["-l", "logs", "-c", "missing.toml"])
        # Start-up went on as far as the configuration, whose failure is the record that could not be written.
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stdout.endswith("[cairnvault][ERROR] Error: Config path doesnt exist\n"))
        self.assertTrue(result.stderr.startswith("Error performing logging.\n"), result.stderr)
        self.assertIn("Error: Config path doesnt exist", result.stderr)
        with open(self.path("logs")) as f:
            self.assertEqual(f.read(), "not a directory\n")

    def test_log_file_is_named_after_the_running_executable(self):
        shutil.copy2(BIN, self.path("storaged"))
        os.symlink(self.path("storaged"), self.path("started-as"))
        for name in ("storaged", "started-as"):
            with self.subTest(started_as=name):
                log_dir = f"logs-{name}"
                result = self.run_daemon(["-l", log_dir, "-c", "none.toml"], binary=self.path(name))
                self.assertEqual(result.returncode, 1)
                # A symbolic link used to start the program is resolved: the name is the file's own.
                self.assert_dated_log(log_dir, "storaged")

    def test_invalid_configuration_is_logged_and_nothing_is_dialled(self):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        port = listener.getsockname()[1]
        cases = [
            ({"connection": {"port": port, "password": None}}, "missing field `password` in table `connection`"),
            ({"connection": {"port": "9000"}}, "invalid type for `connection.port`"),
            ({"rsync": {"rsync_port": 2147483648}}, "invalid value for `rsync.rsync_port`"),
        ]
        for changes, message in cases:
            with self.subTest(message=message):
                config = write_config(self.path("c.toml"), self.dir, **changes)
                result = self.run_daemon(["-c", config, "-l", "l"])
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"[cairnvault][ERROR] Error: {message}", result.stdout)
        listener.setblocking(False)
        with self.assertRaises(BlockingIOError, msg="the daemon connected to the server"):
            listener.accept()

    def test_unparsable_dsn_ends_start_up_before_anything_else(self):
        result = self.run_daemon([], env={"SENTRY_DSN": "https://no-key.example/1"})
        self.assertNotIn(result.returncode, (0, 1))
        self.assertIn("invalid value for DSN", result.stderr)
        self.assertFalse(os.path.exists(self.path("logs")))


# Starts a program under a seccomp filter that refuses openat2 with ENOSYS, as systemd's RestrictSUIDSGID=
# does: the filter cannot look inside openat2's arguments, so it refuses the call as a whole.
WITHOUT_OPENAT2 = r"""
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  if (argc < 2 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    perror("seccomp");
    return 127;
  }
  execv(argv[1], argv + 1);
  perror("execv");
  return 127;
}
"""


class RefusedOpenat2(Workspace):
    def test_start_up_and_check_config_say_why_and_fail(self):
        launcher = self.path("without-openat2")
        with open(launcher + ".c", "w") as source:
            source.write(WITHOUT_OPENAT2)
        subprocess.run(["cc", "-o", launcher, launcher + ".c"], check=True)
        os.mkdir(self.path("backups"))
        config = write_config(self.path("c.toml"), self.path("backups"))
        refused = (f"the system refuses openat2 with RESOLVE_BENEATH beneath {self.path('backups')}: "
                   "Function not implemented (os error 38); a seccomp filter")
        cases = [(["--check-config", "-c", config], refused, "stderr"),
                 (["-c", config, "-l", "l"], f"[cairnvault][ERROR] Error: {refused}", "stdout")]
        for args, line, stream in cases:
            with self.subTest(args=args[0]):
                result = subprocess.run([launcher, BIN, *args], cwd=self.dir, capture_output=True, text=True,
                                        timeout=60)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(line, getattr(result, stream))


class RunningDaemon(Workspace):
    """The daemon with a valid configuration whose server port is closed: it keeps running until killed."""

    def start(self, preexec_fn=None):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        os.mkdir(self.path("backups"))
        config = write_config(self.path("c.toml"), self.path("backups"), connection={"port": port},
                              database_path=self.path("queue.sqlite3"))
        process = subprocess.Popen([BIN, "-c", config, "-l", "logs"], cwd=self.dir, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, preexec_fn=preexec_fn)
        self.addCleanup(process.wait)
        self.addCleanup(process.send_signal, signal.SIGKILL)
        return process

    def workers(self, pid):
        names = []
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/comm") as f:
                    names.append(f.read().strip())
            except FileNotFoundError:
                pass
        return names.count("runtime-worker")

    def wait_for_workers(self, process):
        deadline = time.monotonic() + 30
        while self.workers(process.pid) < 8:
            self.assertIsNone(process.poll(), "the daemon ended")
            self.assertLess(time.monotonic(), deadline, "the workers never started")
            time.sleep(0.02)

    def test_runtime_descriptors_and_sigpipe(self):
        def close_standard_descriptors():
            os.close(0)
            os.close(2)

        process = self.start(preexec_fn=close_standard_descriptors)
        self.wait_for_workers(process)
        # A pool thread that a worker has just started carries the worker's name until it names itself:
        # the count settles at the eight workers.
        poll_until(lambda: self.workers(process.pid) == 8, "eight runtime workers", timeout=5)
        for fd in (0, 2):
            self.assertEqual(os.readlink(f"/proc/{process.pid}/fd/{fd}"), "/dev/null")
        with open(f"/proc/{process.pid}/status") as f:
            ignored = int(next(line for line in f if line.startswith("SigIgn:")).split()[1], 16)
        self.assertTrue(ignored & (1 << (signal.SIGPIPE - 1)), "SIGPIPE is not ignored")
        self.assertIsNone(process.poll())


if __name__ == "__main__":
    unittest.main()
