"""The daemon under systemd: the notification protocol read from a datagram socket that stands in for the
service manager's ($NOTIFY_SOCKET), with the watchdog asked for ($WATCHDOG_USEC): READY=1 after start-up,
the STATUS= line following the connection, and WATCHDOG=1 pings that stop while the worker pool is stuck;
standard output as the journal ($JOURNAL_STREAM); and the clean stop on SIGTERM or SIGINT."""

import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from config_files import write_config
from harness import BIN, TIMEOUT, Session, ThreadsHeld, poll_until, preload_library
from test_removal import make_queue, rows

WATCHDOG_SECONDS = 8


class NotifySocket:
    """Collects the daemon's notifications: (arrival time, {name: value}) per datagram."""

    def __init__(self, test, path):
        self.path = str(path)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(self.path)
        self._cond = threading.Condition()
        self.messages = []
        threading.Thread(target=self._read, daemon=True).start()
        test.addCleanup(self._sock.close)

    def _read(self):
        while True:
            try:
                data = self._sock.recv(65536)
            except OSError:
                return
            fields = dict(line.split("=", 1) for line in data.decode().splitlines() if line)
            with self._cond:
                self.messages.append((time.monotonic(), fields))
                self._cond.notify_all()

    def wait(self, pred, what, after=0, timeout=TIMEOUT):
        """Index of the first message at `after` or later whose fields satisfy pred."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(after, len(self.messages)):
                    if pred(self.messages[i][1]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no notification {what} within {timeout} s: {self.messages[-5:]}")
                self._cond.wait(left)

    def statuses(self, start=0, end=None):
        with self._cond:
            return [m["STATUS"] for _, m in self.messages[start:end] if "STATUS" in m]

    def pings(self, start=0, end=None):
        with self._cond:
            return [t for t, m in self.messages[start:end] if m.get("WATCHDOG") == "1"]


def session(test, **arguments):
    s = Session(test, **arguments)
    notify = NotifySocket(test, s.root / "notify")
    s.node_env = {"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": str(WATCHDOG_SECONDS * 1_000_000)}
    return s, notify


class Notifications(unittest.TestCase):
    def test_ready_then_the_status_follows_the_connection_and_the_requests(self):
        # The log-in stays unanswered until the test answers it.
        s, notify = session(self, auth="manual")
        s.start()
        server = f"127.0.0.1:{s.port}"
        self.assertEqual(notify.wait(lambda m: "READY" in m, "READY=1"), 0)
        self.assertEqual(notify.messages[0][1]["READY"], "1")

        # The removal worker's first look at the queue may come after the first status lines.
        logging_in = notify.wait(lambda m: m.get("STATUS", "").startswith("logging in"), "logging in")
        self.assertRegex(notify.statuses(logging_in)[0],
                         rf"^logging in to {re.escape(server)}; 0 requests answered(; 0 removals queued)?$")
        for status in notify.statuses(0, logging_in):
            self.assertRegex(status, rf"^connecting to {re.escape(server)}; 0 requests answered")

        s.send("Auth success")
        logged_in = rf"^logged in to {re.escape(server)} since \d\d:\d\d; 0 requests answered; 0 removals queued$"
        notify.wait(lambda m: re.match(logged_in, m.get("STATUS", "")), "logged in", after=logging_in)
        for i in range(3):
            s.request(f"Ping id=p{i}")
        notify.wait(lambda m: m.get("STATUS", "").endswith("; 3 requests answered; 0 removals queued"),
                    "3 requests answered")

    def test_the_status_names_the_last_error_while_connecting(self):
        s, notify = session(self, config={"connection": {"port": 1}})
        s.start(wait_login=False)
        notify.wait(lambda m: m.get("STATUS", "").startswith(
            "connecting to 127.0.0.1:1 (last error: Connection refused (os error 111)); 0 requests answered"),
            "the refused connection")


class Watchdog(unittest.TestCase):
    def test_pings_come_every_half_interval_and_stop_while_the_worker_pool_is_stuck(self):
        s, notify = session(self)
        s.start()
        ready = notify.wait(lambda m: "READY" in m, "READY=1")
        poll_until(lambda: len(notify.pings(ready)) >= 5, "five watchdog pings", timeout=30)
        pings = [notify.messages[ready][0]] + notify.pings(ready)
        self.assertLessEqual(max(b - a for a, b in zip(pings, pings[1:])), WATCHDOG_SECONDS / 2, pings)

        # Every worker thread held still, as if each were stuck in some request: the rest of the daemon
        # runs on, but the pings stop, so that systemd would restart it.
        held = ThreadsHeld(self, s.node.pid, "runtime-worker")
        self.assertEqual(held.count, 8)
        silence = 1.5 * WATCHDOG_SECONDS / 2
        quiet = poll_until(lambda: silent_for(notify, silence), "the watchdog pings stop", timeout=40)

        held.release()
        notify.wait(lambda m: m.get("WATCHDOG") == "1", "a ping after the release", after=quiet)
        self.assertEqual(s.request("Ping id=after")["variant"], "Pong")


# The journal's priority for each level a line names.
PRIORITIES = {"ERROR": 3, "WARN": 4, "INFO": 6, "DEBUG": 7, "TRACE": 7}
LEVEL = re.compile(r"^\[[^]]*\]\[[^]]*\]\[[^]]*\]\[(\w+)\] ")


class Journal(unittest.TestCase):
    """systemd connects a unit's standard output to the journal and names that stream in $JOURNAL_STREAM
    ("{device}:{inode}"); a line that starts with "<N>" gets priority N there."""

    def run_node(self, names_stdout):
        """The daemon's standard output and its log file, both as bytes, from a run against a port nobody
        listens on, stopped once it has logged the failed attempt. $JOURNAL_STREAM names the pipe that is
        its standard output, or (names_stdout false) another stream, as when the output was redirected."""
        work = pathlib.Path(tempfile.mkdtemp(prefix="cv-journal-"))
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        (work / "backups").mkdir()
        config = write_config(work / "c.toml", str(work / "backups"), connection={"port": 1},
                              database_path=str(work / "queue.sqlite3"))
        read, write = os.pipe()
        pipe = os.fstat(write)
        stream = f"{pipe.st_dev}:{pipe.st_ino if names_stdout else pipe.st_ino + 1}"
        node = subprocess.Popen([BIN, "-c", config, "-l", str(work / "logs"), "-d"], cwd=work, stdout=write,
                                stderr=subprocess.PIPE, env=dict(os.environ, JOURNAL_STREAM=stream))
        self.addCleanup(node.kill)
        os.close(write)
        output = []
        with os.fdopen(read, "rb") as lines:
            for line in lines:
                output.append(line)
                if b"ERROR = " in line and node.poll() is None:
                    node.send_signal(signal.SIGTERM)
        self.assertEqual((node.wait(TIMEOUT), node.stderr.read()), (0, b""))
        node.stderr.close()
        (log_file,) = (work / "logs").iterdir()
        return b"".join(output), log_file.read_bytes()

    def test_each_line_on_the_journal_starts_with_its_priority(self):
        output, logged = self.run_node(names_stdout=True)
        lines = logged.decode().splitlines(keepends=True)
        levels = [LEVEL.match(line).group(1) for line in lines]
        self.assertTrue({"ERROR", "INFO"} <= set(levels), lines)
        self.assertEqual(output.decode(), "".join(f"<{PRIORITIES[level]}>{line}" for level, line in zip(levels, lines)))

    def test_elsewhere_standard_output_is_the_log_file_byte_for_byte(self):
        output, logged = self.run_node(names_stdout=False)
        self.assertIn(b"[ERROR] ERROR = ", logged)
        self.assertEqual(output, logged)


# Holds the first unlinkat of the daemon (the first entry a tree removal removes) until $PAUSE_RESUME exists,
# after making $PAUSE_REACHED.
PAUSE_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

int unlinkat(int directory, const char *path, int flags) {
  static atomic_int paused;
  int (*next)(int, const char *, int) = (int (*)(int, const char *, int))dlsym(RTLD_NEXT, "unlinkat");
  if (atomic_exchange(&paused, 1) == 0) {
    close(open(getenv("PAUSE_REACHED"), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    while (access(getenv("PAUSE_RESUME"), F_OK) != 0) usleep(10000);
  }
  return next(directory, path, flags);
}
"""


class CleanStop(unittest.TestCase):
    def test_a_stop_signal_logs_one_line_says_stopping_and_ends_with_status_0(self):
        for sent, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(signal=name):
                s, notify = session(self)
                s.start()
                ready = notify.wait(lambda m: "READY" in m, "READY=1")
                s.node.send_signal(sent)
                self.assertEqual(s.node_exit_code(), 0)
                notify.wait(lambda m: m.get("STOPPING") == "1", "STOPPING=1", after=ready)
                stops = [line for line in s.log_lines() if "Stopping on" in line]
                self.assertEqual(len(stops), 1, stops)
                self.assertTrue(stops[0].endswith(
                    f"[cairnvault][INFO] Stopping on {name}; queued removals go on at the next start"), stops)

    def test_a_removal_under_way_stops_between_two_files_and_stays_queued(self):
        s = Session(self, debug=False)
        backup = s.backup_dir / "m" / "b"
        backup.mkdir(parents=True)
        names = [f"file{i}" for i in range(5)]
        for name in names:
            (backup / name).write_text(name)
        make_queue(s.database_path, [("b", "m", 1)])
        reached, resume = s.root / "reached", s.root / "resume"
        s.node_env = dict(preload_library(self, s.root, "pause_shim", PAUSE_SHIM), PAUSE_REACHED=str(reached),
                          PAUSE_RESUME=str(resume))
        s.start()  # the worker's first pass takes the queued backup at once
        poll_until(reached.exists, "the removal's first file")
        after = len(s.log_lines())
        s.node.send_signal(signal.SIGTERM)
        s.wait_log("Stopping on SIGTERM", after=after)
        resume.touch()
        self.assertEqual(s.node_exit_code(), 0)

        # The file held at the stop went; the next one was not touched.
        self.assertEqual(len(list(backup.iterdir())), len(names) - 1)
        self.assertEqual(rows(s.database_path), [(1, "b", "m", 1)])
        self.assertFalse([l for l in s.log_lines() if "Unable to delete backup!" in l or "stays queued;" in l],
                         "a stop is no failure")
        stopped = [l for l in s.log_lines() if "Stopped removing backup at" in l]
        self.assertEqual(len(stopped), 1, s.log_lines())
        self.assertRegex(stopped[0], rf"\[INFO\] Stopped removing backup at {backup} \(m/b/file\d: cairnvault is "
                                     r"stopping; the removal goes on at its next start\); it stays queued$")

        # The next start takes the removal up at once.
        s.node_env = None
        s.start_node()
        s.wait_log(f"Removed backup at {backup}")
        poll_until(lambda: rows(s.database_path) == [], "the row deleted")


def silent_for(notify, seconds):
    """The number of messages so far once `seconds` have passed since the last ping, else None."""
    if time.monotonic() - notify.pings()[-1] >= seconds:
        return len(notify.messages)
    return None


if __name__ == "__main__":
    unittest.main()
