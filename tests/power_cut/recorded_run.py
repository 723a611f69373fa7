"""The run the power-cut test records: a real daemon on a file system in a disk image, through a burst of
RemoveBackup and endpoint requests while its removal worker frees backups.

What lies on the image (every file the daemon keeps, on the one disk):

  backups/           backup_dir: modules m1 to m3 with the prepared backups, and the endpoints' modules
  node/queue.sqlite3 database_path (the queue, and the node's own tables beside it)
  node/state/        state_dir
  rsync/modules/, rsync/secrets/   the module and secrets files

Preparation (before the recording, on a plain loop device): the backups, each of files whose names and
content are its own (so that a copy of any of them is found wherever it lies), the daemon's first start
(identity, queue database) and the endpoints that exist before the run, some given a mode and owner of
their own. The daemon is stopped and the image unmounted: that is the base image, the disk at the start of
the recording.

The recording: the same image served by cairnvault-write-log-fs, a loop device on it, the file system
mounted, a daemon with the marking library (sync_shim.cc) started. Then, without waiting for answers: a
burst of removals and endpoint creations (new endpoints, existing ones with new passwords, CreateRsyncEndpoint
and V2), then one request every few seconds (more of both, and a RemoveRsyncEndpoint) while the worker frees
one backup per 10 s pass, until FREED backups were freed. The test marks in the log when it sent each request
("test: sent ID"), received each reply ("test: reply ID RESULT": the daemon answers once its syncs are done,
so from this mark on the server was told), and saw each "Removed backup at" line ("test: freed PATH").

The plan (plan.json) says everything the judge needs: what each backup holds, what each request asked, the
endpoints' files before the run.
"""

import dataclasses
import hashlib
import json
import os
import pathlib
import random
import sqlite3
import subprocess
import threading
import time

from test_rsync import quoted

FREED = 5  # the run ends once the worker has freed this many backups (one per 10 s pass)
LONGEST_RUN = 150  # seconds; a slower machine frees fewer
IMAGE_BYTES = 320 << 20  # XFS wants 300 MB at least
TEST_MARK = "test: "


@dataclasses.dataclass(frozen=True)
class FileSystem:
    name: str
    mkfs: tuple
    check: tuple  # run on the image file, unmounted, after a mount has replayed its journal
    cut_mount_options: str  # copies of one file system side by side need them
    side_by_side: str = None  # what the kernel must have for copies of one file system mounted at once

    def make(self, image):
        subprocess.run([*self.mkfs, str(image)], check=True, capture_output=True)

    def copies_mount_side_by_side(self):
        return self.side_by_side is None or os.path.exists(self.side_by_side)


FILE_SYSTEMS = {
    "ext4": FileSystem("ext4", ("mkfs.ext4", "-q", "-F"), ("e2fsck", "-fn"), ""),
    "xfs": FileSystem("xfs", ("mkfs.xfs", "-q", "-f"), ("xfs_repair", "-n", "-f"), "nouuid"),
    # Since Linux 6.7 copies of a single-device btrfs mount side by side, each under a fsid of its own.
    "btrfs": FileSystem("btrfs", ("mkfs.btrfs", "-q", "-f"), ("btrfs", "check", "--readonly"), "",
                        "/sys/fs/btrfs/features/temp_fsid"),
}


def layout(mount):
    """The daemon's paths on the image mounted at `mount`."""
    mount = pathlib.Path(mount)
    return {
        "backup_dir": str(mount / "backups"),
        "database_path": str(mount / "node" / "queue.sqlite3"),
        "state_dir": str(mount / "node" / "state"),
        "modules_dir": str(mount / "rsync" / "modules"),
        "secrets_dir": str(mount / "rsync" / "secrets"),
    }


def daemon_config(paths):
    """The Session's configuration overrides for the daemon on the image."""
    return {
        "backup_dir": paths["backup_dir"],
        "database_path": paths["database_path"],
        "state_dir": paths["state_dir"],
        "rsync": {"modules_dir": paths["modules_dir"], "secrets_dir": paths["secrets_dir"]},
    }


# --- what is prepared, and what is asked

# Backups: (tag, module, path below the module). Tags name every file of the backup, and begin its content.
REMOVED = [("b01", "m1", "b01"), ("b02", "m1", "b02"), ("b03", "m2", "b03"), ("b04", "m2", "2024/b04"),
           ("b05", "m3", "b05"), ("b06", "m1", "b06"), ("b07", "m2", "b07"), ("b08", "m3", "deep/er/b08"),
           ("b09", "m3", "b09")]
KEPT = [("k01", "m1", "k01"), ("k02", "m2", "2024/k02"), ("k03", "m3", "deep/k03")]
FILE_SIZES = {"a": 64, "sub/b": 3000, "sub/c": 20_000, "sub/deeper/d": 70_000}


def backup_files(tag):
    """{relative path: content} of the backup `tag`: names and bytes that no other backup has."""
    rng = random.Random(tag)
    files = {}
    for name, size in FILE_SIZES.items():
        parts = name.split("/")
        relative = "/".join([f"cvpc-{tag}-{p}" for p in parts[:-1]] + [f"cvpc-{tag}-{parts[-1]}"])
        head = f"cvpc-{tag}-{parts[-1]}\n".encode()
        files[relative] = head + rng.randbytes(size - len(head))
    return files


def sha256(data):
    return hashlib.sha256(data).hexdigest()


@dataclasses.dataclass
class Endpoint:
    module: str
    dir: str
    username: str
    password: str
    device_name: str = None  # V2 when given


# Endpoints made in preparation (before the run), and how their files are changed then.
EXISTING = {
    "m1": Endpoint("m1", "d", "u-m1", "p0-m1"),  # a module that holds backups too
    "x2": Endpoint("x2", "inbox", "u-x2", "p0-x2"),
    "x3": Endpoint("x3", "d", "u-x3", "p0-x3"),
}
# (module, file kind, mode, owner) set by hand on the prepared endpoint files: kept across rewrites.
RESHAPED = [("m1", "module", 0o640, None), ("m1", "secret", 0o600, None), ("x2", "module", 0o644, 65534)]


def requests():
    """Every request of the run, in the order sent: (id, kind, fields). A burst first, then a trickle."""
    removal = {tag: ("RemoveBackup", {"module": module, "dir": path}) for tag, module, path in REMOVED}
    burst = [
        ("rm-b01", *removal["b01"]),
        ("ep-m1-1", "CreateRsyncEndpoint", dataclasses.asdict(Endpoint("m1", "d", "u-m1", "p1-m1"))),
        ("rm-b02", *removal["b02"]),
        ("ep-n1-1", "CreateRsyncEndpointV2", dataclasses.asdict(Endpoint("n1", "first/d", "u-n1", "p1-n1", "dev-n1"))),
        ("rm-b03", *removal["b03"]),
        ("ep-x2-1", "CreateRsyncEndpointV2", dataclasses.asdict(Endpoint("x2", "inbox", "u-x2", "p1-x2", "dev-x2"))),
        ("rm-b04", *removal["b04"]),
        ("ep-n2-1", "CreateRsyncEndpoint", dataclasses.asdict(Endpoint("n2", "d", "u-n2", "p1-n2"))),
        ("rm-b05", *removal["b05"]),
    ]
    trickle = [
        ("rm-b06", *removal["b06"]),
        ("ep-m1-2", "CreateRsyncEndpoint", dataclasses.asdict(Endpoint("m1", "d", "u-m1", "p2-m1"))),
        ("rm-b07", *removal["b07"]),
        ("ep-x3-rm", "RemoveRsyncEndpoint", {"module": "x3"}),
        ("ep-n2-2", "CreateRsyncEndpoint", dataclasses.asdict(Endpoint("n2", "d", "u-n2", "p2-n2"))),
        ("rm-b08", *removal["b08"]),
        ("ep-n3-1", "CreateRsyncEndpointV2", dataclasses.asdict(Endpoint("n3", "", "u-n3", "p1-n3", "dev-n3"))),
        ("rm-b09", *removal["b09"]),
        ("ep-n1-2", "CreateRsyncEndpointV2", dataclasses.asdict(Endpoint("n1", "first/d", "u-n1", "p2-n1", "dev-n1"))),
    ]
    return burst, trickle


def request_line(request_id, kind, fields):
    if kind == "RemoveBackup":
        return f"RemoveBackup id={request_id} module={quoted(fields['module'])} dir={quoted(fields['dir'])}"
    if kind == "RemoveRsyncEndpoint":
        return f"RemoveRsyncEndpoint id={request_id} module={quoted(fields['module'])}"
    line = (f"{kind} id={request_id} module={quoted(fields['module'])} dir={quoted(fields['dir'])} "
            f"username={quoted(fields['username'])} password={quoted(fields['password'])}")
    if kind == "CreateRsyncEndpointV2":
        line += f" device_name={quoted(fields['device_name'])}"
    return line


# --- preparation

def prepare(session, paths):
    """Makes the backups and the endpoints that exist before the run, through `session` (a daemon on the
    mounted image, started here); gives the plan's parts about them. Stops the daemon."""
    backup_dir = pathlib.Path(paths["backup_dir"])
    backups = {}
    for role, listed in (("removed", REMOVED), ("kept", KEPT)):
        for tag, module, path in listed:
            root = backup_dir / module / path
            files = backup_files(tag)
            for relative, content in files.items():
                (root / relative).parent.mkdir(parents=True, exist_ok=True)
                (root / relative).write_bytes(content)
            backups[tag] = {"module": module, "path": path, "role": role,
                            "files": {relative: sha256(content) for relative, content in files.items()}}
    session.start()
    for module, endpoint in EXISTING.items():
        reply = session.request(request_line(f"prepare-{module}", "CreateRsyncEndpoint",
                                             dataclasses.asdict(endpoint)))
        if reply["fields"]["result"] != {"Success": 0}:
            raise AssertionError(f"the endpoint {module} was not made: {reply}")
    for module, kind, mode, owner in RESHAPED:
        path = endpoint_file(paths, module, kind)
        os.chmod(path, mode)
        if owner is not None:
            os.chown(path, owner, owner)
    # The queue database exists once a pass of the worker has read it.
    deadline = time.monotonic() + 30
    while not queue_made(paths["database_path"]):
        if time.monotonic() > deadline:
            raise AssertionError("the daemon made no queue database")
        time.sleep(0.1)
    session.stop()
    return backups, {module: endpoint_state(paths, module) for module in EXISTING}


def queue_made(database_path):
    if not os.path.exists(database_path):
        return False
    db = sqlite3.connect(database_path, timeout=30)
    try:
        return db.execute("SELECT count(*) FROM sqlite_master WHERE name = 'backup_remove_queue'").fetchone()[0]
    finally:
        db.close()


def endpoint_file(paths, module, kind):
    if kind == "module":
        return os.path.join(paths["modules_dir"], f"{module}.conf")
    return os.path.join(paths["secrets_dir"], f"{module}.secret")


def file_state(path):
    """What a module or secrets file is: its content, mode and owner; None when it is missing."""
    try:
        status = os.lstat(path)
        with open(path, "rb") as f:
            content = f.read()
    except FileNotFoundError:
        return None
    return {"content": content.decode("utf-8", "replace"), "mode": status.st_mode & 0o7777,
            "uid": status.st_uid, "gid": status.st_gid, "regular": os.path.isfile(path) and not os.path.islink(path)}


def endpoint_state(paths, module):
    return {kind: file_state(endpoint_file(paths, module, kind)) for kind in ("module", "secret")}


# --- the recording

class Marker:
    """Writes the test's marks into the write log, through the control file."""

    def __init__(self, control):
        self._fd = os.open(control, os.O_WRONLY | os.O_CLOEXEC)
        self._lock = threading.Lock()

    def mark(self, text):
        with self._lock:
            os.write(self._fd, (TEST_MARK + text).encode())

    def close(self):
        os.close(self._fd)


class Watcher:
    """Marks each reply of the run's requests, and each "Removed backup at" line, the moment it comes."""

    def __init__(self, session, marker, request_ids, backup_paths):
        self.session, self.marker = session, marker
        self.request_ids = set(request_ids)
        self.backup_paths = backup_paths  # {tag: the backup's path as the daemon shows it}
        self.replies, self.freed = {}, []
        self._stop = threading.Event()
        self._changed = threading.Condition()
        self._threads = [threading.Thread(target=self._replies, daemon=True),
                         threading.Thread(target=self._log, daemon=True)]
        for thread in self._threads:
            thread.start()

    def _each(self, lines):
        index = 0
        while not self._stop.is_set():
            item = lines.wait(lambda _: True, after=index, timeout=0.2)
            if item is None:
                continue
            index += 1
            yield item

    def _replies(self):
        for event in self._each(self.session._server_events):
            if event.get("event") == "packet" and event.get("id") in self.request_ids:
                result = event["fields"].get("result")
                self.marker.mark(f"reply {event['id']} {json.dumps(result)}")
                with self._changed:
                    self.replies[event["id"]] = result
                    self._changed.notify_all()

    def _log(self):
        for line in self._each(self.session._node_lines):
            if "Removed backup at " not in line:
                continue
            shown = line.split("Removed backup at ", 1)[1]
            for tag, path in self.backup_paths.items():
                if shown == path or shown.startswith(path + " "):
                    self.marker.mark(f"freed {tag}")
                    with self._changed:
                        self.freed.append(tag)
                        self._changed.notify_all()

    def wait(self, condition, timeout):
        deadline = time.monotonic() + timeout
        with self._changed:
            while not condition():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
        return True

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join()


def run(session, marker, paths, backups):
    """Starts the daemon of `session` on the mounted image and runs the requests (marks included); gives
    the replies and the backups freed, in the order seen. Leaves the daemon running."""
    burst, trickle = requests()
    backup_paths = {tag: os.path.join(paths["backup_dir"], b["module"], b["path"]) for tag, b in backups.items()}
    marker.mark("recording begins")
    session.start()
    watcher = Watcher(session, marker, [r[0] for r in burst + trickle], backup_paths)
    try:
        def send(request_id, kind, fields):
            marker.mark(f"sent {request_id}")
            session.send(request_line(request_id, kind, fields))

        for request in burst:
            send(*request)
        for request in trickle:
            time.sleep(4)
            send(*request)
        everything = {r[0] for r in burst + trickle}
        watcher.wait(lambda: everything <= set(watcher.replies) and len(watcher.freed) >= FREED, LONGEST_RUN)
        marker.mark("run ends")
        return dict(watcher.replies), list(watcher.freed)
    finally:
        watcher.stop()


def plan(file_system, paths, backups, endpoints, umask):
    burst, trickle = requests()
    return {
        "file_system": file_system,
        "paths": paths,
        "backups": backups,
        "endpoints_before": endpoints,
        "requests": [{"id": i, "kind": k, "fields": f} for i, k, f in burst + trickle],
        "umask": umask,
    }
