"""Error reports: the daemon loads libcurl, and with it libcurl's dependency tree, only when error reports are
switched on; and the envelopes it really sends are read by Sentry's own code from the npm registry
(@sentry/core's envelope parser and sentry-cli, which parses each event into Sentry's protocol types before
it sends it on), installed by scripts/install-deps."""

import json
import os
import pathlib
import subprocess
import tempfile
import unittest
from unittest import mock

from harness import BIN, BIN_DIR, SOURCE_DIR, Session, poll_until, preload_library
from test_queue_faults import ReportReceiver

# Where scripts/install-deps puts the npm packages of tests/sentry/package-lock.json.
NODE_DIR = pathlib.Path(os.environ.get("CAIRNVAULT_NODE_DIR", "/var/cache/cairnvault-node")) / "node_modules"
SENTRY_CLI = NODE_DIR / "@sentry" / "cli-linux-x64" / "bin" / "sentry-cli"
READER = SOURCE_DIR / "tests" / "sentry" / "read_envelopes.mjs"

# Every thread after the first (the error-report client's) fails to start: the runtime cannot be built.
NO_SECOND_THREAD = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>

static atomic_int started;

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*run)(void *), void *arg) {
    static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (!real) real = dlsym(RTLD_NEXT, "pthread_create");
    if (atomic_fetch_add(&started, 1) > 0) return EAGAIN;
    return real(thread, attr, run, arg);
}
"""


def mapped_libraries(pid):
    with open(f"/proc/{pid}/maps") as f:
        return {os.path.basename(line.split()[5]) for line in f if len(line.split()) > 5}


def without_dsn():
    return {k: v for k, v in os.environ.items() if k not in ("SENTRY_DSN", "SENTRY_ENVIRONMENT")}


class LibcurlLoading(unittest.TestCase):
    def test_libcurl_is_mapped_only_with_a_dsn(self):
        # Nothing listens on the discard port; no report is sent while the daemon works normally.
        for dsn, mapped in ((None, False), ("http://key@127.0.0.1:9/1", True)):
            with self.subTest(dsn=dsn):
                environment = without_dsn()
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


def event_of(body):
    """The event of an envelope's text: header line, item header line, payload."""
    return json.loads(body.split("\n")[2])


def kept_fields(sent, forwarded, path=""):
    """The fields of `sent` that `forwarded` (what sentry-cli made of it) lost or changed, by path, leaving
    out what Sentry's types hold as defaults or work out themselves."""
    defaults = {"level": "error", "crashed": False, "formatted": None, "timestamp": None, "sent_at": None}
    lost = []
    for key, value in sent.items():
        where = f"{path}.{key}" if path else key
        if value == [] or key in defaults and (defaults[key] is None or defaults[key] == value):
            continue
        if key not in forwarded:
            lost.append(where)
        elif isinstance(value, dict):
            lost += kept_fields(value, forwarded[key], where)
        elif isinstance(value, list):
            for i, (a, b) in enumerate(zip(value, forwarded[key])):
                lost += kept_fields(a, b, f"{where}[{i}]") if isinstance(a, dict) else ([] if a == b else [where])
        elif key != "event_id" and value != forwarded[key]:
            lost.append(where)
    return lost


class EnvelopesAsSentryReadsThem(unittest.TestCase):
    def setUp(self):
        for needed in (SENTRY_CLI, NODE_DIR / "@sentry" / "core"):
            if not needed.exists():
                self.fail(f"{needed} is missing: run scripts/install-deps")
        self.reports = ReportReceiver(self)
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="cv-envelopes-"))
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.dir)])

    def daemon_envelopes(self):
        """The daemon's own reports: a runtime that cannot be built, a backup area that is missing."""
        env = dict(without_dsn(), SENTRY_DSN=self.reports.dsn,
                   **preload_library(self, self.dir, "no_second_thread", NO_SECOND_THREAD))
        ended = subprocess.run([BIN, "-c", str(self.dir / "none.toml"), "-l", str(self.dir / "logs")], env=env,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(ended.returncode, 101, ended.stderr)
        self.assertIn("thread 'main' internal error: Failed building the Runtime: Resource temporarily unavailable\n",
                      ended.stderr)
        self.assertEqual(len(self.reports.bodies), 1, "the report is sent before the process ends")

        s = Session(self, node_env={"SENTRY_DSN": self.reports.dsn})
        s.backup_dir.rmdir()
        s.start()
        poll_until(lambda: len(self.reports.bodies) == 2, "the backup area's report")
        s.stop()
        runtime, area = (event_of(body) for body in self.reports.bodies)
        self.assertEqual(runtime["logentry"], {"message": "Failed building the Runtime: %s",
                                               "params": ["Resource temporarily unavailable"],
                                               "formatted": "Failed building the Runtime: Resource temporarily "
                                                            "unavailable"})
        missing = f"backup_dir {s.backup_dir} is missing; is its disk mounted?"
        self.assertEqual(area["logentry"], {"message": "backup area unavailable: %s", "params": [missing],
                                            "formatted": f"backup area unavailable: {missing}"})
        for event in (runtime, area):
            self.assertEqual(event["threads"]["values"][0]["crashed"], False)
            self.assertEqual(event["environment"], "production")
        files = []
        for n, body in enumerate(self.reports.bodies):
            files.append(self.dir / f"daemon-{n}.envelope")
            files[-1].write_text(body)
        return files

    def unit_envelopes(self):
        """The unit test's reports: an exception that ended a task, and messages with and without parameters."""
        kept = self.dir / "unit"
        kept.mkdir()
        subprocess.run([str(BIN_DIR / "error_reports_test")], env=dict(without_dsn(), CAIRNVAULT_ENVELOPES=str(kept)),
                       check=True, capture_output=True, timeout=120)
        files = sorted(kept.iterdir())
        exceptions = [f for f in files if "exception" in event_of(f.read_text())]
        self.assertEqual(len(exceptions), 1, files)
        self.assertGreaterEqual(len(files), 3, files)
        return files

    def test_the_envelopes_sent_are_read_by_sentrys_own_code(self):
        files = self.daemon_envelopes() + self.unit_envelopes()

        # @sentry/core: every envelope parses, holds one event that agrees with its header, and serializes
        # back to the same bytes.
        read = subprocess.run(["node", str(READER), *map(str, files)], env=dict(os.environ, NODE_PATH=str(NODE_DIR)),
                              capture_output=True, text=True, timeout=120)
        results = [json.loads(line) for line in read.stdout.splitlines()]
        self.assertEqual([r.get("error") for r in results], [None] * len(files), read.stdout + read.stderr)
        self.assertEqual(read.returncode, 0, read.stderr)
        for result, path in zip(results, files):
            self.assertEqual(result["event"], event_of(path.read_text()))

        # sentry-cli parses each event into Sentry's protocol types (it refuses one whose message is a map)
        # and sends what it parsed: every field survives that.
        forwarded = ReportReceiver(self)
        for path in files:
            with self.subTest(path=path.name):
                sent = subprocess.run([str(SENTRY_CLI), "send-envelope", str(path)], capture_output=True, text=True,
                                      timeout=60, env=dict(without_dsn(), SENTRY_DSN=forwarded.dsn,
                                                           SENTRY_LOG_LEVEL="error",
                                                           SENTRY_DISABLE_UPDATE_CHECK="true"))
                self.assertEqual(sent.returncode, 0, sent.stderr)
                self.assertEqual(kept_fields(event_of(path.read_text()), event_of(forwarded.bodies[-1])), [])


if __name__ == "__main__":
    unittest.main()
