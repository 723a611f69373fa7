"""Faults around the real daemon: a server that vanishes in the middle of a frame or of a write, a log-in
left unanswered while more than a channel's worth of replies pile up, a queue database locked by another
process, a log directory that disappears, and a find that never ends."""

import os
import pathlib
import shutil
import signal
import sqlite3
import time
import unittest

from harness import Session, SqliteWriteLock, poll_until

# What find is told to leave out before anything is counted: the node's own names.
PRUNED = ["(", "-name", ".cairnvault-removed-*", "-o", "-name", ".cairnvault-volume-id", "-o", "-name",
          ".cairnvault-removals", ")", "-prune", "-o"]

# The node dials again 10 seconds after a connection ends; a new log-in comes well within this.
REDIAL_TIMEOUT = 40


def tcp_queues(local_port, remote_port):
    """(send queue, receive queue) in bytes of the loopback TCP socket local_port -> remote_port, or None."""
    for line in pathlib.Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local, remote = (int(f.split(":")[1], 16) for f in fields[1:3])
        if (local, remote) == (local_port, remote_port):
            tx, rx = fields[4].split(":")
            return int(tx, 16), int(rx, 16)
    return None


def node_port(session, conn):
    """The daemon's local port of connection `conn`, from the stand-in's "connected" event."""
    event = session.wait_event(lambda e: e["event"] == "connected" and e["conn"] == conn)
    return int(event["peer"].rsplit(":", 1)[1])


class ServerVanishes(unittest.TestCase):
    def assert_dials_again_and_answers(self, s):
        s.wait_event(lambda e: e["event"] == "closed" and e["conn"] == 1)
        s.wait_login(conn=2, timeout=REDIAL_TIMEOUT)
        self.assertEqual(s.request("Ping id=again")["conn"], 2)
        self.assertIsNone(s.node.poll())

    def test_mid_frame_the_read_error_is_logged_and_the_node_dials_again(self):
        # The header announces 16 bytes; 5 follow, then the server ends the connection.
        cases = [("TLS close", "Close", "bytes remaining in stream"),
                 ("TCP reset", "Abort", "Connection reset by peer (os error 104)")]
        sessions = [Session(self) for _ in cases]
        for s in sessions:  # all at once: the pauses before dialling again overlap
            s.start()
            s.request("Ping id=first")
        for s, (_, end, _) in zip(sessions, cases):
            mark = s.mark()
            s.send("Raw hex=00000000000000100001020304")
            s.wait_event(lambda e: e["event"] == "sent", after=mark)
            own = node_port(s, 1)
            # The node has read the partial frame: nothing waits in its receive queue.
            poll_until(lambda: tcp_queues(own, s.port) == (0, 0), "the node reads the partial frame")
            s.send(end)
        for s, (name, _, error) in zip(sessions, cases):
            with self.subTest(name):
                line = s.wait_log("an error occurred while processing messages; error = ")
                self.assertTrue(line.endswith(f"[cairnvault::network][INFO] an error occurred while processing "
                                              f"messages; error = {error}"), line)
                self.assert_dials_again_and_answers(s)
                # An orderly end: the network task logs no ERROR.
                self.assertEqual([l for l in s.log_lines() if "ERROR = " in l], [])

    def test_mid_write_the_write_error_ends_the_connection_and_the_reply_is_lost(self):
        # A reply far larger than both sockets' buffers: its write cannot finish while the server stalls.
        acl_size = 32 << 20
        s = Session(self, debug=False)  # DEBUG would render the 32 MiB reply into the log
        backup = s.backup_dir / "m" / "d"
        backup.mkdir(parents=True)
        with sqlite3.connect(backup / "acl.sqlite3") as db:
            db.execute("CREATE TABLE windows_acl (path text NOT NULL PRIMARY KEY, acl text NOT NULL)")
            db.execute("INSERT INTO windows_acl VALUES ('big', ?)", ("A" * acl_size,))
        db.close()
        s.start()
        own = node_port(s, 1)
        s.send("Stall")
        s.send("GetAlc module=m dir=d paths=big id=big")

        # The node is inside the write: its send buffer is full, and what left it (that buffer and what the
        # stand-in holds unread; the kernel still lets a trickle through) is far less than the reply.
        def backed_up():
            queued = tcp_queues(own, s.port)[0]
            return queued if queued >= 1 << 20 else None

        sending = poll_until(backed_up, "the node's write backs up")
        unread = tcp_queues(s.port, own)[1]
        self.assertLess(sending + unread, acl_size)
        s.send("Abort")

        # The writer meets the reset, or, on a loaded machine, the reader (which reads on while the writer
        # writes) meets it first: either way the connection ends there.
        s.wait_log_matching(r"(\[cairnvault\]\[ERROR\] ERROR = (Connection reset by peer \(os error 104\)"
                            r"|Broken pipe \(os error 32\))"
                            r"|\[cairnvault::network\]\[INFO\] an error occurred while processing messages; "
                            r"error = stream truncated)$")
        self.assert_dials_again_and_answers(s)
        # The reply that failed is not sent again on the new connection.
        self.assertEqual(s.packets("GetAlc"), [])


class HeldReplies(unittest.TestCase):
    COUNT = 1200  # more than the outgoing channel holds (1000)

    def test_replies_beyond_a_full_channel_wait_and_each_arrives_once_after_the_login(self):
        s = Session(self, auth="manual")
        s.start()
        for n in range(1, self.COUNT + 1):
            s.send(f"Ping id={n}")
        s.wait_log(f'Got packet ServerStoragePacket {{ id: Some("{self.COUNT}"), inner: Ping }}')
        time.sleep(0.5)  # lets the dispatchers fill the channel; the checks below hold either way
        self.assertEqual(s.packets("Pong"), [])
        self.assertIsNone(s.node.poll())

        accepted = s.mark()
        s.send("Auth success")
        s.wait_event(lambda e: len(s.packets("Pong")) == self.COUNT, after=accepted, timeout=60)
        ids = [int(p["id"]) for p in s.packets("Pong")]
        self.assertEqual(sorted(ids), list(range(1, self.COUNT + 1)))  # each once, none missing
        self.assertTrue(all(p["conn"] == 1 for p in s.packets("Pong")))
        # Their order is not the requests' order: each reply enters the channel when its dispatcher task,
        # one of many running at once on the worker threads, gets there.
        self.assertEqual(s.request("Ping id=after")["conn"], 1)


class LockedQueue(unittest.TestCase):
    HOLD_SECONDS = 5

    def test_removals_wait_for_the_lock_and_succeed_while_other_requests_are_answered(self):
        s = Session(self)
        backups = [f"b{i}" for i in range(12)]  # more than there are workers: none of them may wait
        for name in backups:
            (s.backup_dir / "m" / name).mkdir(parents=True)
        s.start()

        def queue_ready():  # the removal worker's first pass made the file and its table
            if not s.database_path.exists():
                return False
            with sqlite3.connect(s.database_path, timeout=30) as db:
                return db.execute("SELECT count(*) FROM sqlite_master WHERE name = 'backup_remove_queue'")\
                    .fetchone()[0] == 1

        poll_until(queue_ready, "the queue database exists")
        lock = SqliteWriteLock(self, s.database_path)
        locked_at = time.monotonic()

        mark = s.mark()
        for name in backups:
            s.send(f"RemoveBackup module=m dir={name} id=rm-{name}")
        # Answered while the removals wait on the lock.
        self.assertEqual(s.request("Ping id=p")["variant"], "Pong")
        self.assertIn("Success", s.request("StorageInfo id=s")["fields"]["result"])
        self.assertEqual(s.request("Ping id=p2")["variant"], "Pong")
        self.assertEqual(s.packets("RemoveBackup"), [])
        time.sleep(max(0.0, self.HOLD_SECONDS - (time.monotonic() - locked_at)))
        self.assertEqual(s.packets("RemoveBackup"), [])  # the lock is still held: the holder waits for us

        lock.release()
        for name in backups:
            reply = s.wait_packet("RemoveBackup", id=f"rm-{name}", after=mark)
            self.assertEqual(reply["fields"]["result"], {"Success": 0})
        with sqlite3.connect(s.database_path, timeout=30) as db:
            queued = {row[0] for row in db.execute("SELECT path FROM backup_remove_queue WHERE module = 'm'")}
        db.close()
        # Each removal is queued, or already carried out by the removal worker.
        for name in backups:
            self.assertTrue(name in queued or not (s.backup_dir / "m" / name).exists(), name)
        self.assertEqual([l for l in s.log_lines() if "[ERROR]" in l], [])


class LogDirectoryRemoved(unittest.TestCase):
    def test_lines_go_on_to_stdout_stderr_reports_and_the_file_comes_back_with_the_directory(self):
        s = Session(self, separate_stderr=True)
        s.start()
        s.request("Ping id=before")
        self.assertIn('id: Some("before")', s.log_file_text())

        shutil.rmtree(s.log_dir)
        s.request("Ping id=gone")
        line = s.wait_log('Got packet ServerStoragePacket { id: Some("gone")')
        s.wait_stderr(f"    attempted to log: {line}")
        errors = s.stderr_lines()
        at = errors.index(f"    attempted to log: {line}")
        self.assertEqual(errors[at - 1], "Error performing logging.")
        self.assertEqual(errors[at + 1], "    with error: No such file or directory (os error 2)")
        self.assertFalse(s.log_dir.exists())

        # The daemon goes on; once the directory is back, so is the file.
        s.log_dir.mkdir()
        reported = len(s.stderr_lines())
        s.request("Ping id=back")
        back = s.wait_log('Got packet ServerStoragePacket { id: Some("back")')
        poll_until(lambda: back in s.log_file_text(), "the line in the new log file")
        self.assertNotIn(back, "\n".join(s.stderr_lines()[reported:]))
        self.assertIsNone(s.node.poll())


# A find that never ends: it notes its process id and arguments, then sleeps.
HANGING_FIND = """#!/bin/sh
{ echo $$; pwd; printf '%s\\n' "$@"; } > "$0.call"
exec sleep 600
"""


class HangingFind(unittest.TestCase):
    def test_other_requests_are_answered_and_the_find_ends_with_the_daemon(self):
        s = Session(self)
        find = s.fake_program("find", HANGING_FIND)
        backup = s.backup_dir / "m" / "d"
        backup.mkdir(parents=True)
        (backup / "a.txt").write_text("a")
        s.start()

        s.send("BackupSize module=m dir=d id=size")
        call = pathlib.Path(f"{find}.call")
        poll_until(lambda: call.exists() and len(call.read_text().splitlines()) > 2, "the fake find starts")
        pid = int(call.read_text().split()[0])
        self.addCleanup(lambda: _kill(pid))
        # find starts inside the backup and walks "." from there.
        self.assertEqual(call.read_text().splitlines()[1:], [str(backup), ".", *PRUNED, "-type", "f", "-printf", "%s", ""])

        self.assertEqual(s.request("Ping id=p")["variant"], "Pong")
        self.assertIn("Success", s.request("StorageInfo id=s")["fields"]["result"])
        listing = s.request("ListBackup module=m dir=d id=l")
        self.assertEqual(listing["fields"]["result"], {"Success": [{"File": "a.txt"}]})
        self.assertEqual(s.packets("BackupSize"), [])

        # A clean stop does not wait for the find, and the child goes with the daemon instead of being left
        # behind holding the daemon's output open.
        s.node.send_signal(signal.SIGTERM)
        self.assertEqual(s.node_exit_code(), 0)
        poll_until(lambda: not _alive(pid), "the hanging find ends with the daemon")


def _alive(pid):
    """Running, not merely a zombie waiting for its new parent to reap it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def _kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


if __name__ == "__main__":
    unittest.main()
