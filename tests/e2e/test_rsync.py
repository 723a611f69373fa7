"""Rsync endpoints through the real daemon: the files it writes, the device links, the refusals, removal, the
order of endpoint requests, and a real rsync daemon serving what was written."""

import contextlib
import os
import pathlib
import shutil
import signal
import socket
import stat
import subprocess
import time
import unittest

from harness import TIMEOUT, Session, poll_until, preload_library

RSYNC = shutil.which("rsync")


def quoted(text):
    """A stand-in request value: double-quoted, with the escapes the stand-in server reads."""
    out = []
    for byte in text.encode():
        c = chr(byte)
        if c in '\\"':
            out.append("\\" + c)
        elif c == "," or byte < 0x20 or byte >= 0x7F:
            out.append(f"\\x{byte:02x}")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def create_line(id, module, dir="d", username="u1", password="s3cret", device_name=None):
    line = (f"CreateRsyncEndpoint{'V2' if device_name is not None else ''} id={id} module={quoted(module)} "
            f"dir={quoted(dir)} username={quoted(username)} password={quoted(password)}")
    return line + (f" device_name={quoted(device_name)}" if device_name is not None else "")


@contextlib.contextmanager
def umask(mask):
    old = os.umask(mask)
    try:
        yield
    finally:
        os.umask(old)


AREA = ".cairnvault-removals"  # the node's own removal area and identity marker in backup_dir


def tree(root):
    """Every path below `root`, but the node's own removal area."""
    paths = (str(p.relative_to(root)) for p in pathlib.Path(root).rglob("*"))
    return sorted(p for p in paths if p.split("/")[0] != AREA)


def wait_until(condition, what):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {TIMEOUT} s")
        time.sleep(0.01)


class RsyncDaemon:
    """Debian's rsync daemon on a free loopback port, reading every module file of `modules_dir`."""

    def __init__(self, test, workdir, modules_dir):
        workdir.mkdir()
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        # Running as root, the daemon would switch to nobody for the modules; keep the test's user.
        identity = "uid = root\ngid = root\n" if os.geteuid() == 0 else ""
        config = workdir / "rsyncd.conf"
        config.write_text(f"use chroot = no\n{identity}address = 127.0.0.1\npid file = {workdir}/rsyncd.pid\n"
                          f"log file = {workdir}/rsyncd.log\n&include {modules_dir}\n")
        self.proc = subprocess.Popen([RSYNC, "--daemon", "--no-detach", f"--port={self.port}", f"--config={config}"],
                                     stdin=subprocess.DEVNULL)
        test.addCleanup(self.stop)
        wait_until(self._listening, "the rsync daemon listening")

    def _listening(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"the rsync daemon ended with status {self.proc.returncode}")
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def url(self, user, path):
        return f"rsync://{user}@127.0.0.1:{self.port}/{path}"

    def client(self, password, *args):
        """An rsync client: rsync ARGS with `password` for the daemon; (status, output, messages)."""
        env = {**os.environ, "RSYNC_PASSWORD": password}
        done = subprocess.run([RSYNC, *args], env=env, capture_output=True, text=True, timeout=TIMEOUT)
        return done.returncode, done.stdout, done.stderr

    def push(self, source, user, password, destination):
        """rsync -r SOURCE/ rsync://USER@127.0.0.1:PORT/DESTINATION; (status, messages)."""
        status, _, messages = self.client(password, "-r", f"{source}/", self.url(user, destination))
        return status, messages

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(TIMEOUT)


# Holds the rename that puts the module file of the endpoint "first" in place until $HOLD_RELEASE exists,
# after making $HOLD_REACHED.
HOLD_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int renameat(int from_directory, const char *from, int to_directory, const char *to) {
  int (*next)(int, const char *, int, const char *) =
      (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
  if (strcmp(to, "first.conf") == 0) {
    close(open(getenv("HOLD_REACHED"), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    while (access(getenv("HOLD_RELEASE"), F_OK) != 0) usleep(10000);
  }
  return next(from_directory, from, to_directory, to);
}
"""


class Endpoints(unittest.TestCase):
    def start(self, mask=0o022):
        self.s = Session(self)
        with umask(mask):
            self.s.start()
        return self.s

    def request(self, line):
        return self.s.request(line)["fields"]["result"]

    def module_file(self, module):
        return self.s.modules_dir / f"{module}.conf"

    def secret_file(self, module):
        return self.s.secrets_dir / f"{module}.secret"

    def assert_refused(self, line):
        after = len(self.s.log_lines())
        result = self.request(line)
        self.assertEqual(list(result), ["Error"], result)
        self.s.wait_log(f"[cairnvault][ERROR] Unable to create endpoint! error = {result['Error']}", after)

    def test_files_modes_and_recreation(self):
        s = self.start(mask=0o027)
        shutil.rmtree(s.modules_dir)  # made again when missing
        shutil.rmtree(s.secrets_dir)

        self.assertEqual(self.request(create_line(1, "acme", dir="host/2024", password="first")), {"Success": 0})
        self.assertTrue((s.backup_dir / "acme" / "host" / "2024").is_dir())
        self.assertEqual(self.module_file("acme").read_text().split("\n"), [
            "[acme]",
            f"path = {s.backup_dir}/acme",
            "read only = no",
            f"secrets file = {s.secrets_dir}/acme.secret",
            "auth users = u1",
            "list = false",
            # The node's own names (a removed backup waiting beside its name, a disk's marker) are hidden
            # from the module's clients.
            "exclude = .cairnvault-removed-* /.cairnvault-volume-id",
            "",
        ])
        self.assertEqual(self.secret_file("acme").read_text(), "u1:first\n")
        self.assertEqual(stat.S_IMODE(self.module_file("acme").stat().st_mode), 0o640)
        self.assertEqual(stat.S_IMODE(self.secret_file("acme").stat().st_mode), 0o700)

        # Again with a new password: new content, the modes the files have now
        os.chmod(self.secret_file("acme"), 0o600)
        self.assertEqual(self.request(create_line(2, "acme", dir="host/2024", password="second")), {"Success": 0})
        self.assertEqual(self.secret_file("acme").read_text(), "u1:second\n")
        self.assertEqual(stat.S_IMODE(self.secret_file("acme").stat().st_mode), 0o600)

        s.stop()  # also checks that no endpoint password reached the log
        self.assertFalse(any("first" in l or "second" in l for l in s.log_lines()))

    def test_refusals_write_nothing(self):
        s = self.start()
        cases = [
            {"module": ""}, {"module": "."}, {"module": ".."}, {"module": "a/b"}, {"module": "../x"},
            {"dir": "/abs"}, {"dir": "a/../b"},
            # what the rsync daemon would read differently from what was meant
            {"module": "ac\nme"}, {"module": "acme]"}, {"module": "%HOME%"}, {"module": " acme"},
            {"module": "acme "}, {"module": "ac  me"}, {"module": "acme\\"}, {"module": "#acme"},
            {"username": ""}, {"username": "u 1"}, {"username": "u1,u2"}, {"username": "u1:rw"},
            {"username": "u%USER%"}, {"username": "#u1"}, {"username": "@staff"}, {"username": "u1\\"},
            {"username": "u\t1"}, {"password": "pw\nu2:pw"}, {"password": "pw\r"}, {"password": "p\0w"},
            {"module": AREA},
        ]
        for i, fields in enumerate(cases):
            with self.subTest(fields=fields):
                args = {"module": "acme", **fields}
                self.assert_refused(create_line(i, **args))
                if "dir" not in fields:  # a refused module makes no device link either
                    self.assert_refused(create_line(f"v2-{i}", device_name="laptop", **args))
        self.assertEqual(tree(s.backup_dir) + tree(s.modules_dir) + tree(s.secrets_dir), [])

    def test_failed_creation_leaves_nothing_behind(self):
        s = self.start()
        (self.secret_file("acme") / "held").mkdir(parents=True)  # the secrets file cannot be written
        self.assert_refused(create_line(1, "acme", dir="d/e", device_name="laptop"))
        self.assertEqual(tree(s.backup_dir) + tree(s.modules_dir), [])
        self.assertEqual(tree(s.secrets_dir), ["acme.secret", "acme.secret/held"])

    def test_device_links(self):
        s = self.start()
        (s.backup_dir / "taken-dir").mkdir()
        (s.backup_dir / "taken-file").write_text("x")
        os.symlink("./elsewhere", s.backup_dir / "dangling")

        cases = [
            ('My "Work": PC 7', "My Work PC 7"),  # a colon and two double quotes dropped, blanks kept
            ("taken-dir", None),
            ("taken-file", None),
            ("...", None),  # cleans to nothing: the backup directory itself, which exists
        ]
        for i, (device, link) in enumerate(cases):
            with self.subTest(device=device):
                self.assertEqual(self.request(create_line(i, "acme", device_name=device)), {"Success": 0})
                if link:
                    self.assertEqual(os.readlink(s.backup_dir / link), "./acme")
        self.assertEqual(sorted(os.listdir(s.backup_dir)),
                         [AREA, "My Work PC 7", "acme", "dangling", "taken-dir", "taken-file"])
        self.assertEqual((s.backup_dir / "taken-file").read_text(), "x")

        # A dangling link in the way: the link fails, the endpoint is still made
        after = len(s.log_lines())
        self.assertEqual(self.request(create_line("d", "other", device_name="dangling")), {"Success": 0})
        s.wait_log("[cairnvault][ERROR] Unable create named symlink! error = File exists (os error 17)", after)
        self.assertEqual(os.readlink(s.backup_dir / "dangling"), "./elsewhere")
        self.assertTrue(self.module_file("other").is_file())

    def test_removal(self):
        s = self.start()
        for i, module in enumerate(["both", "secret-only"]):
            self.assertEqual(self.request(create_line(i, module)), {"Success": 0})
        self.module_file("secret-only").unlink()

        for module in ["both", "secret-only", "never-made"]:
            with self.subTest(module=module):
                self.assertEqual(self.request(f"RemoveRsyncEndpoint id=r-{module} module={module}"), {"Success": 0})
                self.assertFalse(self.module_file(module).exists())
                self.assertFalse(self.secret_file(module).exists())
        self.assertTrue((s.backup_dir / "both" / "d").is_dir())

        result = self.request('RemoveRsyncEndpoint id=bad module="../secrets/x"')
        self.assertEqual(list(result), ["Error"])
        s.wait_log(f"[cairnvault][ERROR] Unable to delete endpoint! error = {result['Error']}")

    def replies(self, after):
        """The ids of the replies to the numbered requests, in the order they came."""
        return [e["id"] for e in self.s.events[after:] if e.get("event") == "packet" and e.get("id") in {"1", "2", "3", "4"}]

    def test_endpoint_requests_run_one_after_another(self):
        self.s = Session(self)
        held, release = self.s.root / "held", self.s.root / "release"
        s = self.s
        s.node_env = dict(preload_library(self, s.root, "hold_shim", HOLD_SHIM), HOLD_REACHED=str(held),
                          HOLD_RELEASE=str(release))
        s.start()
        # The first request's module file is held on its way into place, with the endpoint lock, until the test
        # lets it go. Its device link, made under the same lock just before, is there by then.
        after = s.mark()
        s.send(create_line(1, "first", device_name="first-device"))
        poll_until(held.exists, "the first request's module file held")
        self.assertTrue(os.path.islink(s.backup_dir / "first-device"))

        s.send(create_line(2, "second"))
        s.send("RemoveRsyncEndpoint id=3 module=second")
        self.assertIn("Success", s.request("StorageInfo id=4")["fields"]["result"])
        self.assertEqual(self.replies(after), ["4"])

        release.touch()
        for id in ["1", "2", "3"]:
            s.wait_packet(id=id, after=after)
        self.assertEqual(self.replies(after), ["4", "1", "2", "3"])
        self.assertTrue(self.module_file("first").read_text().startswith("[first]\n"))
        self.assertTrue(all(p["fields"]["result"] == {"Success": 0} for p in s.packets() if p["id"] in {"1", "2", "3"}))
        # The removal ran after the creation it followed
        self.assertFalse(self.module_file("second").exists())
        self.assertFalse(self.secret_file("second").exists())


@unittest.skipIf(RSYNC is None, "rsync is not installed")
class ServedByRsync(unittest.TestCase):
    def test_push_wrong_password_and_removal(self):
        s = Session(self)
        with umask(0o022):
            s.start()
        rsyncd = RsyncDaemon(self, s.root / "rsyncd", s.modules_dir)
        source = s.root / "source"
        (source / "sub").mkdir(parents=True)
        (source / "a.txt").write_text("alpha")
        (source / "sub" / "b.txt").write_text("beta")

        result = s.request(create_line(1, "acme", dir="host/2024", username="client-1", password="p4ss word"))
        self.assertEqual(result["fields"]["result"], {"Success": 0})

        status, messages = rsyncd.push(source, "client-1", "p4ss word", "acme/host/2024/")
        self.assertEqual(status, 0, messages)
        landed = s.backup_dir / "acme" / "host" / "2024"
        self.assertEqual((landed / "a.txt").read_text(), "alpha")
        self.assertEqual((landed / "sub" / "b.txt").read_text(), "beta")

        status, messages = rsyncd.push(source, "client-1", "wrong", "acme/host/2024/")
        self.assertNotEqual(status, 0)
        self.assertIn("auth failed on module acme", messages)

        result = s.request("RemoveRsyncEndpoint id=2 module=acme")
        self.assertEqual(result["fields"]["result"], {"Success": 0})
        status, messages = rsyncd.push(source, "client-1", "p4ss word", "acme/host/2024/")
        self.assertNotEqual(status, 0)
        self.assertIn("Unknown module 'acme'", messages)


if __name__ == "__main__":
    unittest.main()
