"""A server that holds the node without answering, announces a frame it never means to send, or sends the
largest request there is: the real daemon against small listeners written here, playing the server."""

import pathlib
import socket
import sqlite3
import ssl
import threading
import time
import unittest

import raw_server
from harness import SANITIZED, Session

# 30 s for the connect or the handshake, 10 s pause, then the next attempt.
REDIAL_TIMEOUT = 90
MIB = 1 << 20


def listener(backlog=8):
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(backlog)
    return sock


def accept(sock, timeout):
    sock.settimeout(timeout)
    conn, _ = sock.accept()
    conn.settimeout(None)
    return conn


def start_node(test, port):
    """The daemon, configured for a server on `port` of this machine that the test plays itself."""
    s = Session(test)
    s.port = port
    s.write_config()
    s.start_node()
    return s


def vm_hwm_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


class SilentServer(unittest.TestCase):
    def test_a_connect_or_handshake_that_never_finishes_is_given_up_and_the_node_dials_again(self):
        # handshake: the server accepts and reads the ClientHello, then says nothing.
        # connect: the server's queue of connections is full, so the node's SYN goes unanswered.
        silent = listener()
        full = listener(backlog=0)
        fillers = []
        for _ in range(2):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(full.getsockname())
            fillers.append(filler)
        self.addCleanup(lambda: [sock.close() for sock in [silent, full] + fillers])
        time.sleep(0.2)  # the fillers' handshakes complete and fill the queue
        hushed = start_node(self, silent.getsockname()[1])
        stuck = start_node(self, full.getsockname()[1])

        first = accept(silent, 30)
        self.addCleanup(first.close)
        hello = first.recv(5)
        self.assertEqual(hello[:1], b"\x16", "a TLS handshake record")

        cases = [(hushed, "TLS handshake timed out"), (stuck, "Connection timed out (os error 110)")]
        for s, error in cases:
            with self.subTest(error):
                line = s.wait_log("ERROR = ", timeout=REDIAL_TIMEOUT)
                self.assertTrue(line.endswith(f"[cairnvault][ERROR] ERROR = {error}"), line)
        second = accept(silent, REDIAL_TIMEOUT)
        second.close()
        starts = [l for l in stuck.log_lines() if "Starting connect to" in l]
        stuck.wait_log("Starting connect to", after=stuck.log_lines().index(starts[0]) + 1,
                       timeout=REDIAL_TIMEOUT)


class OversizedFrame(unittest.TestCase):
    def test_a_frame_header_beyond_the_limit_ends_the_connection_before_its_bytes_take_memory(self):
        sock = listener()
        self.addCleanup(sock.close)
        s = start_node(self, sock.getsockname()[1])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(s.ca_dir / "server.pem", s.ca_dir / "server.key")

        raw = accept(sock, 30)
        conn = context.wrap_socket(raw, server_side=True)
        self.addCleanup(conn.close)
        conn.recv(8)  # the start of the log-in frame

        # 2^62 bytes announced, 64 MiB of them sent, as fast as the node takes them.
        def flood():
            try:
                conn.sendall((1 << 62).to_bytes(8, "big"))
                chunk = bytes(MIB)
                for _ in range(64):
                    conn.sendall(chunk)
            except OSError:
                pass  # the node hung up

        sender = threading.Thread(target=flood, daemon=True)
        sender.start()
        line = s.wait_log("an error occurred while processing messages; error = ")
        self.assertTrue(line.endswith("error = frame of 4611686018427387904 bytes is longer than the limit of "
                                      "67108864 bytes"), line)
        again = accept(sock, REDIAL_TIMEOUT)
        again.close()
        sender.join(30)
        if not SANITIZED:  # there resident memory is mostly the sanitizer's
            self.assertLess(vm_hwm_kib(s.node.pid), 128 * 1024)
        self.assertIsNone(s.node.poll())

    def test_a_header_of_65_mib_alone_ends_the_connection_and_the_node_logs_in_again(self):
        s = Session(self)
        server, first = raw_server.start_node(s)
        self.addCleanup(server.close)
        self.addCleanup(first.close)
        # The header and a few bytes; the rest never comes, so only the header can end the connection.
        first.send_bytes(raw_server.frame_header(65 * MIB) + bytes(4096))
        line = s.wait_log("an error occurred while processing messages; error = ")
        self.assertTrue(line.endswith("error = frame of 68157440 bytes is longer than the limit of 67108864 bytes"),
                        line)
        again = server.accept(REDIAL_TIMEOUT)
        self.addCleanup(again.close)
        self.assertEqual(again.read_packet()[1], raw_server.NODE_AUTH_V2)


class LargestRequest(unittest.TestCase):
    def test_a_get_alc_of_a_million_paths_is_decoded_and_answered(self):
        s = Session(self, debug=False)  # a debug line would render every path
        backup = s.backup_dir / "m" / "d"
        backup.mkdir(parents=True)
        db = sqlite3.connect(backup / "acl.sqlite3")
        with db:
            db.execute("CREATE TABLE windows_acl (path text NOT NULL PRIMARY KEY, acl text NOT NULL)")
            db.executemany("INSERT INTO windows_acl VALUES (?, ?)", [("0000007", "acl 7"), ("0999999", "acl last")])
        db.close()
        server, conn = raw_server.start_node(s)
        self.addCleanup(server.close)
        self.addCleanup(conn.close)
        conn.send_frame(raw_server.auth_success())

        # A million paths of 7 bytes: 15 MiB. SQLite binds at most 250,000 values in one statement, so the
        # answer is its error, which only a request of more paths than that can draw.
        payload = raw_server.get_alc("big", "m", "d", [b"%07d" % i for i in range(1_000_000)])
        self.assertGreater(len(payload), 15_000_000)
        conn.send_frame(payload)
        tag, body = conn.read_reply("big")
        self.assertEqual((tag, raw_server.value_result_text(body)),
                         (raw_server.NODE_GET_ALC, ("Error", "too many SQL variables")))

        # The same connection goes on: a request of paths the table holds.
        conn.send_frame(raw_server.get_alc("small", "m", "d", ["0999999", "0000007", "0000008"]))
        tag, body = conn.read_reply("small")
        self.assertEqual(tag, raw_server.NODE_GET_ALC)
        self.assertEqual(raw_server.value_result_text(body)[0], "Success")
        self.assertEqual(raw_server.acl_map(body[4:]), {"0000007": "acl 7", "0999999": "acl last"})


if __name__ == "__main__":
    unittest.main()
