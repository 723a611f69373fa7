"""The queue database under faults, through the real daemon: a commit whose final sync fails (injected into
the daemon's own calls by an LD_PRELOAD library built here), followed by a SIGKILL and a restart, and a
database damaged while the node was stopped."""

import http.server
import os
import pathlib
import shutil
import sqlite3
import subprocess
import threading
import time
import unittest

from harness import TIMEOUT, Session, poll_until
from test_metrics import read_samples
from test_removal import node_tables_made
from test_systemd import NotifySocket

PAUSE = 10  # the removal worker's pause between passes, fixed in the daemon

# The sync that makes a commit durable fails with EIO, without syncing, once for every time the file named by
# $CAIRNVAULT_FAIL_COMMIT_SYNC is created (the library renames it to "{name}.fired" as it fails the call):
# fsync or fdatasync of a write-ahead log written to (SQLite writes with pwrite64) since its last sync, whose
# last frame ends a commit. A checkpoint's sync of the log follows no write to it.
# What a library preloaded into the daemon needs to tell the sync that makes a commit durable: which descriptors
# were written to (SQLite writes with pwrite64) since their last sync, and whether a descriptor is a write-ahead
# log whose last frame ends a commit.
WAL_COMMIT_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char written[4096];          /* by descriptor, since its last sync */
static off64_t last_end[sizeof written]; /* where its last write ended */

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  if (fd >= 0 && fd < (int)sizeof written) {
    written[fd] = 1;
    last_end[fd] = offset + (off64_t)size;
  }
  return ((ssize_t (*)(int, const void*, size_t, off64_t))dlsym(RTLD_NEXT, "pwrite64"))(fd, data, size, offset);
}

/* Whether the descriptor was written to since its last sync; forgets it. */
static int written_since_sync(int fd) {
  int was_written = fd >= 0 && fd < (int)sizeof written && written[fd];
  if (was_written) written[fd] = 0;
  return was_written;
}

static uint32_t big_endian(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* A log: a 32-byte header, then frames of a 24-byte header and a page; a commit's last frame carries the
   database's size. The frame looked at is the one the last write ended, not the file's last: a log that
   starts again from its beginning keeps its old frames beyond (and its new header is synced on its own). */
static int ends_in_commit(int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 4) return 0;
  target[n] = '\0';
  if (strcmp(target + n - 4, "-wal") != 0) return 0;
  unsigned char header[32], frame[8];
  if (fd < 0 || fd >= (int)sizeof written || pread(fd, header, sizeof header, 0) != (ssize_t)sizeof header) return 0;
  uint32_t page = big_endian(header + 8);
  if (page == 1) page = 65536;
  off_t frame_size = 24 + (off_t)page;
  off64_t end = last_end[fd];
  if (end <= 32 || (end - 32) % frame_size != 0) return 0;
  if (pread(fd, frame, sizeof frame, end - frame_size) != (ssize_t)sizeof frame) return 0;
  return big_endian(frame + 4) != 0;
}
"""

# The sync that makes a commit durable fails with EIO, without syncing, once for every time the file named by
# $CAIRNVAULT_FAIL_COMMIT_SYNC is created (the library renames it to "{name}.fired" as it fails the call):
# fsync or fdatasync of a write-ahead log written to since its last sync, whose last frame ends a commit. A
# checkpoint's sync of the log follows no write to it.
SYNC_FAULT_SOURCE = WAL_COMMIT_SOURCE + r"""
#include <errno.h>
#include <stdlib.h>

static int fails(int fd) {
  const char* trigger = getenv("CAIRNVAULT_FAIL_COMMIT_SYNC");
  char fired[PATH_MAX];
  if (!written_since_sync(fd) || trigger == NULL || access(trigger, F_OK) != 0 || !ends_in_commit(fd)) return 0;
  snprintf(fired, sizeof fired, "%s.fired", trigger);
  return rename(trigger, fired) == 0;
}

int fsync(int fd) {
  if (fails(fd)) { errno = EIO; return -1; }
  return ((int (*)(int))dlsym(RTLD_NEXT, "fsync"))(fd);
}

int fdatasync(int fd) {
  if (fails(fd)) { errno = EIO; return -1; }
  return ((int (*)(int))dlsym(RTLD_NEXT, "fdatasync"))(fd);
}
"""


def build_sync_fault(test, directory):
    compiler = shutil.which("cc")
    if compiler is None:
        test.skipTest("no C compiler to build the fault-injecting library")
    source = directory / "sync_fault.c"
    library = directory / "sync_fault.so"
    source.write_text(SYNC_FAULT_SOURCE)
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(library), str(source), "-ldl"], check=True)
    return library


def preloaded(library, trigger):
    # The sanitizer builds' runtime wants to come first among the libraries; this one must come before libc.
    asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)
    return {"LD_PRELOAD": str(library), "CAIRNVAULT_FAIL_COMMIT_SYNC": str(trigger), "ASAN_OPTIONS": asan}


def queued_paths(path):
    db = sqlite3.connect(path, timeout=60)
    try:
        return [row[0] for row in db.execute("SELECT path FROM backup_remove_queue ORDER BY id")]
    finally:
        db.close()


class FailedCommitSync(unittest.TestCase):
    def test_the_answer_and_the_queue_agree_after_a_crash(self):
        s = Session(self, debug=False)
        victim = s.backup_dir / "m" / "victim"
        victim.mkdir(parents=True)
        (victim / "data").write_text("still here?")
        (s.backup_dir / "m" / "marker").mkdir()
        trigger = s.root / "fail-next-commit-sync"
        s.node_env = preloaded(build_sync_fault(self, s.root), trigger)
        s.start()
        # Its commits, and those of the node's own tables, come before the one that is made to fail.
        poll_until(lambda: node_tables_made(s.database_path), "the removal worker's first pass makes the queue")

        trigger.touch()
        answer = s.request("RemoveBackup module=m dir=victim id=rm")["fields"]["result"]
        answered_at = int(time.time())
        self.assertTrue(pathlib.Path(f"{trigger}.fired").exists(), "the commit's sync was made to fail")
        s.wait_log("[cairnvault][ERROR] Unable get insert to queue! error = disk I/O error")
        if answer == {"Success": 0}:
            s.wait_log("[cairnvault][WARN] RemoveBackup: the queue holds the removal after all (row 1); answered "
                       "Success")
        else:
            self.assertEqual(answer, {"Error": "disk I/O error"})
            s.wait_log("[cairnvault][INFO] RemoveBackup: made sure that the failed insert left no row in the queue; "
                       "answered Error")
        # Killed before anything opens the queue again; started again without the fault.
        s.restart_node(node_env=None)
        # A later removal, queued a second after the first: the worker takes the older one first if it is there.
        while int(time.time()) <= answered_at:
            time.sleep(0.05)
        self.assertEqual(s.request("RemoveBackup module=m dir=marker id=marker")["fields"]["result"], {"Success": 0})
        s.wait_log(f"Removed backup at {s.backup_dir / 'm' / 'marker'}", timeout=TIMEOUT + PAUSE)
        removed = [l for l in s.log_lines() if "Removed backup at" in l]  # the restarted daemon's lines
        if answer == {"Success": 0}:
            self.assertTrue(removed[0].endswith(f"Removed backup at {victim}"), removed)
            self.assertFalse(victim.exists())
        else:
            self.assertEqual(len(removed), 1, removed)
            self.assertEqual((victim / "data").read_text(), "still here?")
        poll_until(lambda: queued_paths(s.database_path) == [], "the worker deletes the marker's row")


class ReportReceiver:
    """An error-reporting endpoint on loopback that keeps the bodies of the envelopes posted to it."""

    def __init__(self, test):
        bodies = self.bodies = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                bodies.append(self.rfile.read(int(self.headers["Content-Length"])).decode(errors="replace"))
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        test.addCleanup(self._server.server_close)
        test.addCleanup(self._server.shutdown)
        self.dsn = f"http://key@127.0.0.1:{self._server.server_address[1]}/1"


def damage(path, page, data):
    """Overwrites the start of page `page` (1-based; pages of 4096 bytes) of the file at `path`."""
    with open(path, "r+b") as f:
        f.seek((page - 1) * 4096)
        f.write(data)


class DamagedQueueDatabase(unittest.TestCase):
    # Pages of the queue database: 1 holds the header and the schema, 2 the queue, 3 the id sequence.
    CASES = [  # name, page, bytes written at its start, what the integrity check says, the RemoveBackup answer
        ("header page", 1, b"x" * 100, "file is not a database", "SQLite pragma error: file is not a database"),
        ("id sequence page", 3, b"\x0d" + b"\xa5" * 4095, "database disk image is malformed",
         "database disk image is malformed"),
    ]

    def watch(self, s, dsn, name):
        """The daemon's next start, watched: its notifications, its metrics file and its error reports."""
        exporter = s.root / "node-exporter"
        exporter.mkdir(exist_ok=True)
        s.config_overrides = {"metrics": {"textfile": str(exporter / "cairnvault.prom"), "interval_seconds": 1}}
        notify = NotifySocket(self, s.root / name)
        s.node_env = {"NOTIFY_SOCKET": notify.path, "SENTRY_DSN": dsn}
        return notify, exporter / "cairnvault.prom"

    def test_damage_is_said_once_at_start_up_and_shown_until_the_file_is_replaced(self):
        reports = ReportReceiver(self)
        sessions = []
        for name, page, data, _, _ in self.CASES:
            s = Session(self, debug=False, separate_stderr=True)
            (s.backup_dir / "m" / "d").mkdir(parents=True)
            with sqlite3.connect(s.database_path) as db:  # a queue used before, its log checkpointed
                db.execute("PRAGMA journal_mode = WAL")
                db.executescript("CREATE TABLE backup_remove_queue (id integer primary key autoincrement, path "
                                 "text NOT NULL, module text NOT NULL, created_at integer NOT NULL);"
                                 "INSERT INTO backup_remove_queue (path, module, created_at) VALUES ('gone', 'm', 1);")
            db.close()
            damage(s.database_path, page, data)
            sessions.append((s, *self.watch(s, reports.dsn, "notify")))
            s.start()

        for (s, notify, metrics), (name, _, _, finding, answer) in zip(sessions, self.CASES):
            with self.subTest(name):
                said = s.wait_log("[cairnvault][ERROR] Queue database ")
                self.assertTrue(said.endswith(
                    f"[cairnvault][ERROR] Queue database {s.database_path} is damaged: {finding}! Removals may be "
                    f"refused or left undone until it is replaced: stop cairnvault, move {s.database_path} and its "
                    f"-wal and -shm files aside (or restore all three from a backup), and start cairnvault again, "
                    f"which begins an empty queue; see QUEUE DATABASE DAMAGE in cairnvault(8)"), said)
                notify.wait(lambda m: m.get("STATUS", "").endswith("; queue database damaged"), "damaged status")
                poll_until(lambda: (read_samples(metrics) or {}).get(("cairnvault_queue_database_damaged",
                                                                      frozenset())) == 1, "the damage metric")
                s.wait_stderr(f"internal error: queue database {s.database_path} is damaged: {finding}")
                reply = s.request("RemoveBackup module=m dir=d id=rm")
                self.assertEqual(reply["fields"]["result"], {"Error": answer})
        time.sleep(PAUSE + 1)  # at least one more pass of each worker over the damaged file
        for (s, _, _), (name, _, _, finding, _) in zip(sessions, self.CASES):
            with self.subTest(name):
                self.assertEqual(len([l for l in s.log_lines() if "Queue database" in l]), 1, s.log_lines())
                self.assertEqual(len([l for l in s.stderr_lines() if "internal error" in l]), 1, s.stderr_lines())
        self.assertEqual(len(reports.bodies), len(self.CASES), reports.bodies)
        for (s, _, _), (_, _, _, finding, _) in zip(sessions, self.CASES):
            self.assertEqual(len([b for b in reports.bodies if f"{s.database_path} is damaged: {finding}" in b]), 1)

        # What the line says to do: stop, move the file aside, start again.
        s, _, _ = sessions[0]
        s.node.terminate()
        s.node.wait()
        for suffix in ("", "-wal", "-shm"):
            moved = pathlib.Path(f"{s.database_path}{suffix}")
            if moved.exists():
                moved.rename(s.root / f"damaged{suffix}")
        mark, events = len(s.log_lines()), s.mark()
        notify, metrics = self.watch(s, reports.dsn, "notify-again")
        s.start_node()
        s.wait_login(after=events)
        notify.wait(lambda m: "READY" in m, "ready")
        poll_until(lambda: (read_samples(metrics) or {}).get(("cairnvault_queue_database_damaged", frozenset())) == 0,
                   "the damage metric back at 0")
        self.assertNotIn("queue database damaged", " ".join(notify.statuses()))
        self.assertEqual(s.request("RemoveBackup module=m dir=d id=again")["fields"]["result"], {"Success": 0})
        self.assertEqual([l for l in s.log_lines()[mark:] if "Queue database" in l], [])


if __name__ == "__main__":
    unittest.main()
