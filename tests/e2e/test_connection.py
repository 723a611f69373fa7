"""The server link through the real daemon and the stand-in backup server over loopback TLS."""

import re
import socket
import time
import unittest

from harness import Session, make_ca

TAG_11_FRAME = "Raw hex=0000000000000005000b000000"  # a payload whose packet tag is 11


class LogIn(unittest.TestCase):
    def test_login_then_a_ping_on_every_connection(self):
        s = Session(self)
        login = s.start()
        self.assertIsNone(login["id"])
        self.assertEqual(login["fields"], {"version": 2, "username": s.username})
        s.wait_packet("Ping")
        first_two = s.packets(conn=1)[:2]
        self.assertEqual([p["variant"] for p in first_two], ["AuthV2", "Ping"])
        self.assertIsNone(first_two[1]["id"])
        # The stand-in answers the node's ping as the backup server does.
        s.wait_log("Got packet ServerStoragePacket { id: None, inner: Pong }")
        connected = s.wait_log("connected to 127.0.0.1:")
        lines = s.log_lines()
        address = f"127.0.0.1:{s.port}"
        expected = [f"[cairnvault::network][INFO] Starting connect to 127.0.0.1 (ip = {address})",
                    f"[cairnvault::network][INFO] TLS connect to {address}",
                    f"[cairnvault::network][INFO] connected to {address}"]
        found = [next((l for l in lines if l.endswith(e)), None) for e in expected]
        self.assertTrue(all(found), f"{expected}\n{lines}")
        self.assertTrue(connected.endswith(expected[2]))

    def test_a_dns_name_is_resolved_and_verified(self):
        first = socket.getaddrinfo("localhost", 1, type=socket.SOCK_STREAM)[0][4][0]
        s = Session(self, config={"connection": {"hostname": "localhost"}}, standin_args=["--listen", first])
        s.start()
        shown = f"[{first}]" if ":" in first else first
        s.wait_log(f"Starting connect to localhost (ip = {shown}:{s.port})")

    def test_replies_wait_for_the_accepted_login_then_go_out(self):
        s = Session(self, auth="manual")
        s.start()
        s.send("Ping id=1")
        s.send("BackupSize module=none dir=none id=2")
        s.wait_log('Got packet ServerStoragePacket { id: Some("2")')
        self.assertEqual(s.packets("Pong") + s.packets("BackupSize"), [])
        accepted = s.mark()
        s.send("Auth success=5")
        pong = s.wait_packet("Pong", id="1", after=accepted)
        size = s.wait_packet("BackupSize", id="2", after=accepted)
        self.assertIn("Error", size["fields"]["result"])
        self.assertEqual(pong["conn"], 1)

    def test_refused_login_disconnects_and_the_node_dials_again_with_the_same_login(self):
        s = Session(self, auth="manual")
        first = s.start()
        s.send("Auth error")
        refused = s.wait_log("Auth failed! with message = <empty>")
        self.assertIn("[cairnvault][ERROR] Auth failed! with message = <empty>", refused)
        s.wait_log("[cairnvault::network][DEBUG] forced disconnect")
        s.wait_event(lambda e: e["event"] == "closed" and e["conn"] == 1)
        dropped = time.monotonic()
        second = s.wait_login(conn=2, timeout=40)
        self.assertGreaterEqual(time.monotonic() - dropped, 9.0)  # the fixed pause before dialling again
        self.assertEqual(second["fields"], first["fields"])
        # An orderly end: no ERROR line from the network task.
        self.assertFalse([l for l in s.log_lines() if "ERROR = " in l])

        # The new connection works, and a frame that does not decode ends it in an orderly way too.
        s.send("Auth success")
        self.assertEqual(s.request("Ping id=p2")["conn"], 2)
        s.send(TAG_11_FRAME)
        s.wait_log("[cairnvault::network][INFO] an error occurred while processing messages; error = "
                   "invalid value: integer `11`, expected variant index 0 <= i < 11")
        s.wait_event(lambda e: e["event"] == "closed" and e["conn"] == 2)
        self.assertFalse([l for l in s.log_lines() if "ERROR = " in l])


class Frames(unittest.TestCase):
    def test_the_largest_allowed_length_then_a_close_reports_bytes_remaining(self):
        s = Session(self)
        s.start()
        s.send("Raw hex=0000000004000000")  # 64 MiB announced (the limit), none sent
        s.send("Close")
        s.wait_log("an error occurred while processing messages; error = bytes remaining in stream")
        self.assertIsNone(s.node.poll())
        with open(f"/proc/{s.node.pid}/status") as status:
            peak_kib = int(re.search(r"VmHWM:\s+(\d+) kB", status.read()).group(1))
        self.assertLess(peak_kib, 1024 * 1024)  # nothing near the announced size was allocated

    def test_ping_ids_and_pong(self):
        s = Session(self)
        s.start()
        self.assertEqual(s.request("Ping id=a")["variant"], "Pong")
        mark = s.mark()
        s.send("Ping")
        self.assertIsNone(s.wait_packet("Pong", id=None, after=mark)["id"])
        mark = s.mark()
        s.send("Ping id=dup")
        s.send("Ping id=dup")
        s.wait_event(lambda e: len(s.packets("Pong", id="dup")) == 2, after=mark)
        s.send("Pong id=x")
        s.request("Ping id=after")
        s.wait_log('Got packet ServerStoragePacket { id: Some("x"), inner: Pong }')
        self.assertEqual(s.packets(id="x"), [])


class Trust(unittest.TestCase):
    def test_no_login_reaches_an_untrusted_or_misnamed_server(self):
        cases = [
            ("another CA", "other", None, None, "certificate verify failed"),
            ("another name", "misnamed", "DNS:other.example", "ca", "IP address mismatch"),
            ("unreadable ca_file", None, None, "missing", "cannot read ca_file"),
        ]
        for name, cert_dir, san, trusted, error in cases:
            with self.subTest(name):
                s = Session(self)
                certs = make_ca(s.root / cert_dir, san) if cert_dir else s.ca_dir
                if trusted == "ca":
                    s.config_overrides = {"connection": {"ca_file": str(certs / "ca.pem")}}
                elif trusted == "missing":
                    s.config_overrides = {"connection": {"ca_file": str(s.root / "missing.pem")}}
                s.start_server(cert_dir=certs)
                s.write_config()
                s.start_node()
                line = s.wait_log("ERROR = ")
                self.assertIn("[cairnvault][ERROR] ERROR = ", line)
                self.assertIn(error, line)
                self.assertEqual(s.packets(), [])
                self.assertIsNone(s.node.poll())
                s.stop()

    def test_a_port_out_of_range_fails_before_connecting(self):
        s = Session(self, config={"connection": {"port": 70000}})
        s.start(wait_login=False)
        line = s.wait_log("ERROR = ")
        self.assertTrue(line.endswith("[cairnvault][ERROR] ERROR = invalid port value"), line)
        self.assertFalse([l for l in s.log_lines() if "Starting connect" in l])


if __name__ == "__main__":
    unittest.main()
