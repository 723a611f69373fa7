"""The daemon loads libcurl, and with it libcurl's dependency tree, only when error reports are switched on."""

import os
import unittest
from unittest import mock

from harness import Session


def mapped_libraries(pid):
    with open(f"/proc/{pid}/maps") as f:
        return {os.path.basename(line.split()[5]) for line in f if len(line.split()) > 5}


class LibcurlLoading(unittest.TestCase):
    def test_libcurl_is_mapped_only_with_a_dsn(self):
        # Nothing listens on the discard port; no report is sent while the daemon works normally.
        for dsn, mapped in ((None, False), ("http://key@127.0.0.1:9/1", True)):
            with self.subTest(dsn=dsn):
                environment = {k: v for k, v in os.environ.items() if k != "SENTRY_DSN"}
                if dsn:
                    environment["SENTRY_DSN"] = dsn
                session = Session(self)
                with mock.patch.dict(os.environ, environment, clear=True):
                    session.start()
                self.assertEqual(session.request("Ping id=p")["variant"], "Pong")
                libraries = mapped_libraries(session.node.pid)
                self.assertEqual(any(name.startswith("libcurl.so") for name in libraries), mapped, libraries)
                self.assertTrue(any(name.startswith("libssl.so") for name in libraries), libraries)
                session.stop()


if __name__ == "__main__":
    unittest.main()
