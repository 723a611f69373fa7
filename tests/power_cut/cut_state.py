"""What a fresh daemon finds on the disk of a cut: the cut's image rebuilt, mounted (the journal replayed),
unmounted and checked by the file system's own tool, mounted again, a fresh daemon started on it (start-up
recovery, log-in, StorageInfo answered) and stopped, then everything on the image looked at.

Run as a program by the power-cut test, one process per job, each in a mount namespace of its own, so that
every job mounts its images where the recording had its file system (the daemon finds every path it wrote):

  unshare -m --propagation private python3 cut_state.py WORKSPACE JOB STATE...

It writes one JSON line per image state (how many of the log's writes the disk holds) to
WORKSPACE/states-JOB.jsonl; test_power_cut.py judges them (judge.py).
"""

import hashlib
import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))

from harness import Session  # noqa: E402
from recorded_run import FILE_SYSTEMS, daemon_config  # noqa: E402
from write_log import WriteLog  # noqa: E402

STARTUP_TIMEOUT = 120  # a sanitizer build on a loaded CI machine starts slowly
HEAD_BYTES = 32


def run(command):
    done = subprocess.run(command, capture_output=True, text=True)
    return done.returncode, (done.stdout + done.stderr)[-2000:]


def mount(image, mount_point, options):
    option_text = ",".join(filter(None, ["loop", options]))
    return run(["mount", "-o", option_text, str(image), str(mount_point)])


def unmount(mount_point):
    """Unmounts, waiting a moment while the file system is busy: right after the daemon has ended, umount
    was seen to find it busy for up to a second, with no process left holding anything on it."""
    deadline = time.monotonic() + 30
    while True:
        code, output = run(["umount", str(mount_point)])
        if code == 0:
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"{mount_point} cannot be unmounted: {output}")
        time.sleep(0.1)


def scan(mount_point):
    """Every entry below the mount point: {relative path: its kind, and a file's size, checksum, first bytes,
    mode and owner (and whole text, for module and secrets files), a link's target}."""
    entries = {}
    root = pathlib.Path(mount_point)
    for directory, names, files in os.walk(root):
        for name in names + files:
            path = pathlib.Path(directory) / name
            relative = str(path.relative_to(root))
            status = path.lstat()
            if path.is_symlink():
                entries[relative] = {"kind": "link", "target": os.readlink(path)}
            elif path.is_dir():
                entries[relative] = {"kind": "dir"}
            elif path.is_file():
                data = path.read_bytes()
                entries[relative] = {"kind": "file", "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                                     "head": data[:HEAD_BYTES].decode("latin-1"), "mode": status.st_mode & 0o7777,
                                     "uid": status.st_uid, "gid": status.st_gid}
                if name.endswith((".conf", ".secret")):
                    entries[relative]["text"] = data.decode("utf-8", "replace")
            else:
                entries[relative] = {"kind": "other"}
    return entries


def queue(database_path):
    """The queue's rows as (module, path), and what PRAGMA integrity_check says."""
    if not os.path.exists(database_path):
        return None, "the queue database is missing"
    try:
        db = sqlite3.connect(database_path, timeout=30)
        try:
            integrity = "\n".join(row[0] for row in db.execute("PRAGMA integrity_check"))
            rows = [list(r) for r in db.execute("SELECT module, path FROM backup_remove_queue ORDER BY id")]
        finally:
            db.close()
    except sqlite3.Error as e:
        return None, f"{type(e).__name__}: {e}"
    return rows, integrity


class FreshDaemon:
    """One stand-in server for the job, and a fresh daemon on each cut's disk."""

    def __init__(self, paths):
        self.session = Session(None, debug=False, config=daemon_config(paths))
        self.session.start_server()
        self.session.write_config()
        self.starts = 0

    def start_and_stop(self):
        """Starts the daemon, waits for its log-in and a StorageInfo answer, stops it (SIGTERM). Gives what
        it showed: whether it logged in, the answer, its exit status and its output."""
        s = self.session
        self.starts += 1
        events = s.mark()
        s.start_node()
        seen = {"logged_in": False, "storage_info": None}
        try:
            s.wait_login(after=events, timeout=STARTUP_TIMEOUT)
            seen["logged_in"] = True
            reply = s.request(f"StorageInfo id=si-{self.starts}", timeout=STARTUP_TIMEOUT)
            seen["storage_info"] = reply["fields"].get("result")
        except AssertionError as e:
            seen["failure"] = str(e)[-3000:]
        finally:
            seen["exit"] = self.stop_node()
            seen["output"] = self.output()
        return seen

    def stop_node(self):
        node = self.session.node
        if node.poll() is None:
            node.send_signal(signal.SIGTERM)
        try:
            return node.wait(60)
        except subprocess.TimeoutExpired:
            node.kill()
            node.wait()
            return "killed: no stop within 60 s"

    def output(self):
        """The ended daemon's output lines, once its pipe has been read to the end."""
        lines = self.session._node_lines
        deadline = time.monotonic() + 10
        while not lines.closed and time.monotonic() < deadline:
            time.sleep(0.01)
        return lines.snapshot()

    def close(self):
        self.session.stop()


def observe_state(log, plan, workspace, writes, daemon):
    """Everything about one image state."""
    file_system = FILE_SYSTEMS[plan["file_system"]]
    mount_point = plan["mount"]
    image = pathlib.Path(workspace) / f"cut-{os.getpid()}.img"
    started = time.monotonic()
    seen = {"writes": writes}
    log.build_image(pathlib.Path(workspace) / "base.img", image, writes)
    try:
        code, output = mount(image, mount_point, file_system.cut_mount_options)
        if code != 0:
            seen["mount"] = output
            return seen
        unmount(mount_point)
        code, output = run([*file_system.check, str(image)])
        seen["check"] = {"code": code, "output": output}
        code, output = mount(image, mount_point, file_system.cut_mount_options)
        if code != 0:
            seen["mount"] = output
            return seen
        try:
            seen["daemon"] = daemon.start_and_stop()
            seen["rows"], seen["integrity"] = queue(plan["paths"]["database_path"])
            seen["entries"] = scan(mount_point)
        finally:
            unmount(mount_point)
    finally:
        image.unlink(missing_ok=True)
        seen["seconds"] = round(time.monotonic() - started, 2)
    return seen


def main(argv):
    workspace, job, states = argv[1], argv[2], [int(s) for s in argv[3:]]
    plan = json.loads((pathlib.Path(workspace) / "plan.json").read_text())
    log = WriteLog(pathlib.Path(workspace) / "write.log")
    daemon = FreshDaemon(plan["paths"])
    try:
        with open(pathlib.Path(workspace) / f"states-{job}.jsonl", "w") as out:
            for writes in states:
                out.write(json.dumps(observe_state(log, plan, workspace, writes, daemon)) + "\n")
                out.flush()
    finally:
        daemon.close()


if __name__ == "__main__":
    main(sys.argv)
