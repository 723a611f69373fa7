"""A Debian 12 machine with a real systemd, booted in a container for the system test.

The root file system is made once with debootstrap and kept (ROOT_CACHE, one root for each list of packages,
so that trees that want different lists do not remake each other's): later runs reuse it. Each boot runs on
a throwaway copy of it (systemd-nspawn --ephemeral), so what a run installs or writes is gone with the
container and the kept root stays as debootstrap made it. The container shares the host's network, loopback
included: a server on the host's 127.0.0.1 is reachable from inside, and a port opened inside is open on
the host.

Commands run inside through nsenter into the namespaces of the container's systemd; the container's files
are reached from the host through /proc/<its systemd>/root.
"""

import hashlib
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

ROOT_CACHE = pathlib.Path(os.environ.get("CAIRNVAULT_SYSTEM_ROOT", "/var/cache/cairnvault-system-test"))
# What the kept root holds besides minbase: systemd as PID 1, rsync with its Debian service, Debian's node
# exporter (not started at boot: the test starts it on a port of its choosing), and the libraries the package
# depends on, so that installing it needs no network inside.
PACKAGES = ["systemd", "systemd-sysv", "dbus", "rsync", "openssl", "ca-certificates", "procps", "libsqlite3-0",
            "libtomlplusplus3", "libspdlog1.10", "libfmt9", "libcurl4", "prometheus-node-exporter"]
# Services of those packages that would start at boot and are left to the test.
NOT_AT_BOOT = ["prometheus-node-exporter.service"]
BOOT_TIMEOUT = 60


def debian_mirror():
    """The Debian archive this machine's apt uses."""
    sources = pathlib.Path("/etc/apt/sources.list.d/debian.sources")
    if sources.exists():
        match = re.search(r"^URIs:\s*(\S+)", sources.read_text(), re.M)
        if match:
            return match.group(1)
    listing = pathlib.Path("/etc/apt/sources.list")
    if listing.exists():
        match = re.search(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+bookworm\s", listing.read_text(), re.M)
        if match:
            return match.group(1)
    return "http://deb.debian.org/debian"


def kept_root():
    """The root file system for this list of packages, made on first use."""
    wanted = ",".join(PACKAGES)
    root = ROOT_CACHE / f"root-{hashlib.sha256(wanted.encode()).hexdigest()[:12]}"
    if root.is_dir():
        return root
    ROOT_CACHE.mkdir(parents=True, exist_ok=True)
    fresh = root.with_name(root.name + ".new")
    shutil.rmtree(fresh, ignore_errors=True)
    print(f"making the container's root with debootstrap in {fresh} (a few minutes, once)", flush=True)
    subprocess.run(["debootstrap", "--variant=minbase", f"--include={wanted}", "bookworm", str(fresh),
                    debian_mirror()], check=True, stdout=subprocess.DEVNULL)
    # minbase has no hosts file: the node and the tests name the loopback addresses.
    (fresh / "etc/hosts").write_text("127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n")
    subprocess.run(["systemctl", f"--root={fresh}", "disable", *NOT_AT_BOOT], check=True, capture_output=True)
    fresh.rename(root)
    return root


class Container:
    """A booted container; `with Container(name) as c:` powers it off and waits for it at the end."""

    def __init__(self, name):
        self.name = name
        self.pid = None  # the container's systemd, as the host sees it
        self._nspawn = None

    def __enter__(self):
        root = kept_root()
        # --register=no and --keep-unit: the host has no system bus for machined or a scope unit.
        self._nspawn = subprocess.Popen(
            ["systemd-nspawn", "-D", str(root), "--ephemeral", "--boot", "--register=no", "--keep-unit",
             "--console=passive", "-M", self.name],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        try:
            self.pid = self._find_init()
            self._wait_booted()
        except BaseException:
            self._stop()
            raise
        return self

    def __exit__(self, *exc):
        self._stop()

    def _find_init(self):
        deadline = time.monotonic() + BOOT_TIMEOUT
        while time.monotonic() < deadline:
            if self._nspawn.poll() is not None:
                raise AssertionError(f"systemd-nspawn ended at once with status {self._nspawn.returncode}")
            children = pathlib.Path(f"/proc/{self._nspawn.pid}/task/{self._nspawn.pid}/children")
            for pid in children.read_text().split() if children.exists() else []:
                if pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == "systemd":
                    return int(pid)
            time.sleep(0.1)
        raise AssertionError("the container's systemd did not start")

    def _wait_booted(self):
        deadline = time.monotonic() + BOOT_TIMEOUT
        while time.monotonic() < deadline:
            state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
            if state in ("running", "degraded"):
                return
            time.sleep(0.2)
        raise AssertionError(f"the container did not finish booting: {state}")

    def _stop(self):
        if self._nspawn is None or self._nspawn.poll() is not None:
            return
        if self.pid:
            self.run("systemctl", "poweroff", check=False)
        try:
            self._nspawn.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(self._nspawn.pid, signal.SIGKILL)
            self._nspawn.wait()

    # --- inside

    def _inside(self, command):
        return ["nsenter", "-t", str(self.pid), "-m", "-u", "-i", "-n", "-p", "-C", "-r", "-w", "--", *command]

    def run(self, *command, check=True, input=None, timeout=120):
        """Runs a command inside the container; its CompletedProcess (text)."""
        done = subprocess.run(self._inside(command), input=input, capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError(f"{' '.join(command)} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
        return done

    def start(self, *command):
        """Starts a command inside the container and returns at once; its Popen, standard output a pipe (text)."""
        return subprocess.Popen(self._inside(command), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)

    def path(self, inside):
        """A path inside the container, as the host reaches it."""
        return pathlib.Path(f"/proc/{self.pid}/root") / str(inside).lstrip("/")

    def show(self, unit, *properties):
        """systemctl show's values of the unit's properties, as a dict."""
        out = self.run("systemctl", "show", unit, "-p", ",".join(properties)).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
