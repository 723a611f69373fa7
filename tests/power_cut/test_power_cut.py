"""Power cuts through the real daemon on ext4, XFS and btrfs: every write and flush of a recorded run logged,
then cuts replayed, each judged with a fresh daemon on the disk the cut left.

One recorded run per file system (recorded_run.py): the daemon on a file system in a disk image that
cairnvault-write-log-fs serves to a loop device, logging every write and flush in the order they completed
(write_log.py). Marks in that log tie it to the run: the test's (a request sent, its reply received, a backup
freed) and the daemon's own (each sync, rename, unlink, mkdir, from sync_shim.cc).

A cut is where the power went: the disk holds the log's writes before it (plain), or only those before the
last flush before it (volatile: the disk's cache was lost too). For each image state chosen the disk is
rebuilt, mounted (journal replay), checked by the file system's own tool, mounted again, and a fresh daemon
started on it (recovery, log-in, StorageInfo) and stopped (cut_state.py); what it left is judged against every
mark prefix that goes with that disk (judge.py), from what the server can see (queue rows by module and
path, the files at each backup's path and anywhere else on the disk, the endpoint files, the daemon):
  - the file system mounts and its check is clean; the queue database passes PRAGMA integrity_check; a fresh
    daemon starts, logs in and answers StorageInfo; every queued row is a removal that was asked for;
  - a removal answered Success is never at its path again, and without its row its data is nowhere; a removal
    sent but not answered is whole at its path without a row, or keeps its row (or was freed), never partly
    at its path, never hidden without a row; a freed removal (its "Removed backup at" seen) never comes back
    to its path; a backup never asked to be removed is whole at its path;
  - an endpoint answered Success has its files, backup directory and device link whole, with the latest
    acknowledged settings or the ones before them; an endpoint request not answered leaves its files whole,
    old or new (absent if it never existed); existing files keep their mode and owner.
The control run takes the daemon's syncs away: the judge must find faults there, or it could not fail.

Which cuts (environment variables):
  CAIRNVAULT_POWER_CUTS=sample   (default) the disk at each mark (the test's and the daemon's), plain and
                                 volatile, the end, and CAIRNVAULT_POWER_CUT_EXTRA (24) more flush states spread
                                 over the run
  CAIRNVAULT_POWER_CUTS=flushes  the disk at every flush and every mark (every volatile cut)
  CAIRNVAULT_POWER_CUTS=all      every cut of the run (some 300 to 1100 disk states: a minute more)
  CAIRNVAULT_POWER_CUT_STATES=W,W,...  just these image states (a failure's report names them)
  CAIRNVAULT_POWER_CUT_JOBS=4    fresh daemons side by side
  CAIRNVAULT_POWER_CUT_KEEP=DIR  keep each run's workspace (base image, write log, plan, what each state
                                 showed, the report) in DIR/<file system>
  CAIRNVAULT_POWER_CUT_REPLAY=DIR  judge a kept workspace again instead of recording (same binary paths)

Needs root, /dev/fuse, loop devices and the file systems' tools; skipped otherwise. The test process enters a
mount namespace of its own; each job of fresh daemons one of its own (cut_state.py).
"""

import collections
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))

import recorded_run  # noqa: E402
from cut_state import unmount  # noqa: E402
from harness import BIN_DIR, Session  # noqa: E402
from judge import REMOVAL_INVARIANTS, Judge, known_at  # noqa: E402
from recorded_run import FILE_SYSTEMS, IMAGE_BYTES, TEST_MARK, daemon_config, layout  # noqa: E402
from test_removal_mounts import enter_a_mount_namespace_of_its_own  # noqa: E402
from write_log import WriteLog, chosen_states, every_cut  # noqa: E402

WRITE_LOG_FS = os.environ.get("CAIRNVAULT_WRITE_LOG_FS", str(BIN_DIR / "cairnvault-write-log-fs"))
SYNC_SHIM = os.environ.get("CAIRNVAULT_SYNC_SHIM", str(BIN_DIR / "libcairnvault_sync_shim.so"))
CUTS = os.environ.get("CAIRNVAULT_POWER_CUTS", "sample")
EXTRA = int(os.environ.get("CAIRNVAULT_POWER_CUT_EXTRA", "24"))
JOBS = int(os.environ.get("CAIRNVAULT_POWER_CUT_JOBS", "4"))
KEEP = os.environ.get("CAIRNVAULT_POWER_CUT_KEEP")
REPLAY = os.environ.get("CAIRNVAULT_POWER_CUT_REPLAY")
STATES = os.environ.get("CAIRNVAULT_POWER_CUT_STATES")
SHOWN_FAULTS = 16  # faults shown in a failure's report; all are in the kept report


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("loop devices and mounts need root")
    if not os.path.exists("/dev/fuse"):
        raise unittest.SkipTest("no /dev/fuse")
    if subprocess.run(["losetup", "--find"], capture_output=True).returncode != 0:
        raise unittest.SkipTest("no free loop device")
    for program in (WRITE_LOG_FS, SYNC_SHIM):
        if not os.path.exists(program):
            raise unittest.SkipTest(f"{program} is not built")
    enter_a_mount_namespace_of_its_own()


def sh(*command):
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, command))}: exit {done.returncode}: {done.stderr.strip()}")
    return done.stdout.strip()


def is_test_mark(text):
    return text.startswith(TEST_MARK)


def unmount_if_mounted(path):
    with open("/proc/self/mountinfo") as mounts:
        if any(line.split()[4] == str(path) for line in mounts):
            subprocess.run(["umount", str(path)], capture_output=True)


class PowerCut(unittest.TestCase):
    maxDiff = None

    def test_ext4(self):
        self.assert_no_faults("ext4")

    def test_xfs(self):
        self.assert_no_faults("xfs")

    def test_btrfs(self):
        self.assert_no_faults("btrfs")

    def test_control_without_syncs_is_caught(self):
        report = self.judged("ext4", control=True)
        self.assertTrue(report.faults, "the daemon without syncs passed: the judge cannot fail")
        print(f"\ncontrol (syncs taken away): {report.summary()}", file=sys.stderr)

    # --- the steps

    def assert_no_faults(self, name):
        report = self.judged(name)
        print(f"\n{name}: {report.summary()}", file=sys.stderr)
        if report.faults:
            self.fail(report.text())

    def workspace(self, name):
        if REPLAY:
            return pathlib.Path(REPLAY) / name
        if KEEP:
            workspace = pathlib.Path(KEEP) / name
            shutil.rmtree(workspace, ignore_errors=True)
            workspace.mkdir(parents=True)
            return workspace
        workspace = pathlib.Path(tempfile.mkdtemp(prefix=f"cairnvault-power-cut-{name}-"))
        self.addCleanup(shutil.rmtree, workspace, ignore_errors=True)
        return workspace

    def judged(self, name, control=False):
        file_system = FILE_SYSTEMS[name]
        if shutil.which(file_system.mkfs[0]) is None or shutil.which(file_system.check[0]) is None:
            self.skipTest(f"{file_system.mkfs[0]} or {file_system.check[0]} is missing")
        workspace = self.workspace(f"{name}-control" if control else name)
        started = time.monotonic()
        if not REPLAY:
            self.record(file_system, workspace, control)
        recorded = time.monotonic()
        plan = json.loads((workspace / "plan.json").read_text())
        log = WriteLog(workspace / "write.log")
        cuts = every_cut(log)
        states = ([int(s) for s in STATES.split(",")] if STATES
                  else chosen_states(log, cuts, CUTS, EXTRA))
        seen = self.observe(workspace, states, JOBS if file_system.copies_mount_side_by_side() else 1)
        report = Report(name, plan, log, cuts, seen, recorded - started, time.monotonic() - recorded)
        (workspace / "report.txt").write_text(report.text(every_fault_shown=True))
        return report

    def record(self, file_system, workspace, control):
        """The base image and the recorded run's write log and plan, in `workspace`."""
        mount_point, fuse_dir = workspace / "fs", workspace / "fuse"
        mount_point.mkdir()
        fuse_dir.mkdir()
        base = workspace / "base.img"
        with open(base, "wb") as image:
            image.truncate(IMAGE_BYTES)
        file_system.make(base)
        paths = layout(mount_point)

        sh("mount", "-o", "loop", base, mount_point)
        self.addCleanup(unmount_if_mounted, mount_point)
        for key in ("backup_dir", "state_dir", "modules_dir", "secrets_dir"):
            os.makedirs(paths[key])
        umask = os.umask(0o022)
        os.umask(umask)
        backups, endpoints = recorded_run.prepare(Session(self, debug=False, config=daemon_config(paths)), paths)
        unmount(mount_point)

        sh("cp", "--sparse=always", base, workspace / "run.img")
        server = subprocess.Popen([WRITE_LOG_FS, workspace / "run.img", workspace / "write.log", fuse_dir])
        self.addCleanup(lambda: server.poll() is None and (server.kill(), server.wait()))
        self.addCleanup(unmount_if_mounted, fuse_dir)
        deadline = time.monotonic() + 30
        while not (fuse_dir / "image").exists():
            if server.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"cairnvault-write-log-fs did not serve the image (exit {server.poll()})")
            time.sleep(0.05)
        loop = sh("losetup", "--find", "--show", fuse_dir / "image")
        self.addCleanup(lambda: subprocess.run(["losetup", "-d", loop], capture_output=True))
        sh("mount", loop, mount_point)
        self.addCleanup(unmount_if_mounted, mount_point)

        control_file = fuse_dir / "control"
        marker = recorded_run.Marker(control_file)
        environment = {"LD_PRELOAD": SYNC_SHIM, "CAIRNVAULT_CUT_CONTROL": str(control_file),
                       "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                              "verify_asan_link_order=0"]))}
        if control:
            environment["CAIRNVAULT_CUT_NO_SYNC"] = "1"
        session = Session(self, debug=False, config=daemon_config(paths), node_env=environment)
        try:
            replies, freed = recorded_run.run(session, marker, paths, backups)
        finally:
            # The power goes: nothing the daemon would do at a clean stop reaches the disk.
            if session.node is not None:
                session.node.kill()
                session.node.wait()
            session.stop()
            marker.close()
        unmount(mount_point)
        sh("losetup", "-d", loop)
        unmount(fuse_dir)
        if server.wait(60) != 0:
            raise AssertionError(f"cairnvault-write-log-fs ended with {server.returncode}")

        run_plan = recorded_run.plan(file_system.name, paths, backups, endpoints, umask)
        run_plan.update(mount=str(mount_point), replies=replies, freed=freed, control=control)
        (workspace / "plan.json").write_text(json.dumps(run_plan, indent=1))
        # The marking library was loaded into the daemon (and, in the control run, took its syncs away).
        syncs = [m.text for m in WriteLog(workspace / "write.log").marks if " begin " in m.text and "sync" in m.text]
        self.assertTrue(syncs, "the daemon's syncs are marked in the write log")
        if control:
            self.assertEqual([t for t in syncs if not t.endswith(" (skipped)")], [], "every sync was taken away")
        refused = {i: r for i, r in replies.items() if r != {"Success": 0}}
        self.assertEqual(refused, {}, "every request of the run is answered Success")
        self.assertEqual(len(replies), len(run_plan["requests"]), "every request of the run is answered")
        self.assertTrue(freed, "the worker freed a backup during the run")

    def observe(self, workspace, states, side_by_side):
        """What a fresh daemon found on the disk of each state, by `side_by_side` jobs at once."""
        jobs = [states[j::side_by_side] for j in range(side_by_side) if states[j::side_by_side]]
        for stale in workspace.glob("states-*.jsonl"):
            stale.unlink()
        worker = pathlib.Path(__file__).with_name("cut_state.py")
        running = [subprocess.Popen(["unshare", "-m", "--propagation", "private", sys.executable, str(worker),
                                     str(workspace), str(j), *map(str, job)]) for j, job in enumerate(jobs)]
        failed = [p.args for p in running if p.wait() != 0]
        self.assertEqual(failed, [], "every job of fresh daemons ran to its end")
        seen = {}
        for path in workspace.glob("states-*.jsonl"):
            for line in path.read_text().splitlines():
                state = json.loads(line)
                seen[state["writes"]] = state
        self.assertEqual(sorted(seen), sorted(set(states)), "every state chosen was observed")
        return seen


class Report:
    """The faults of every cut judged, and how the run and the judging went."""

    def __init__(self, name, plan, log, cuts, seen, record_seconds, judge_seconds):
        self.name, self.plan, self.log = name, plan, log
        self.record_seconds, self.judge_seconds = record_seconds, judge_seconds
        judge = Judge(plan)
        self.judged = [c for c in cuts if c.writes in seen]
        self.faults = {}  # cut -> its faults
        for cut in self.judged:
            faults = judge.faults(seen[cut.writes], known_at(log.marks, cut.marks))
            if faults:
                self.faults[cut] = faults
        self.states = seen

    def summary(self):
        records = self.log.records
        flushes = sum(1 for r in records if r[0] == "F")
        test_marks = sum(1 for m in self.log.marks if is_test_mark(m.text))
        by_invariant = collections.Counter(f.invariant for faults in self.faults.values() for f in faults)
        removal_cuts = sum(1 for faults in self.faults.values()
                           if any(f.invariant in REMOVAL_INVARIANTS for f in faults))
        state_seconds = sorted(s["seconds"] for s in self.states.values())
        lines = [
            f"recorded in {self.record_seconds:.0f} s: {len(records) - flushes} writes, {flushes} flushes, "
            f"{len(self.log.marks)} marks ({test_marks} of the test's), {len(self.plan['freed'])} backups freed",
            f"judged {len(self.states)} disk states ({len(self.judged)} cuts) in {self.judge_seconds:.0f} s "
            f"(a state {state_seconds[len(state_seconds) // 2]:.1f} s in the median)",
            f"cuts with faults: {len(self.faults)} ({removal_cuts} with faults of removals); faults by invariant:",
        ]
        lines += [f"  {count:5} x {invariant}" for invariant, count in by_invariant.most_common()]
        return "\n".join(lines)

    def describe_cut(self, cut):
        marks = self.log.marks
        lines = [f"  e.g. the cut before record {cut.position} of {len(self.log.records)} ({cut.model}: the disk holds "
                 f"{cut.writes} writes; CAIRNVAULT_POWER_CUT_STATES={cut.writes})"]
        lines += [f"    after  mark {m.index}: {m.text}" for m in marks[max(0, cut.marks - 3):cut.marks]]
        lines += [f"    before mark {m.index}: {m.text}" for m in marks[cut.marks:cut.marks + 2]]
        return lines

    def text(self, every_fault_shown=False):
        """The faults grouped by the invariant and what breaks it: how many cuts, which disk states, and the
        first such cut with its nearest marks and what the fresh daemon logged."""
        groups = {}
        for cut, faults in self.faults.items():
            for fault in faults:
                groups.setdefault((fault.invariant, fault.subject), []).append((cut, fault))
        lines = [f"{self.name}: power cuts that break what the server was told", self.summary(), ""]
        shown = list(groups.items()) if every_fault_shown else list(groups.items())[:SHOWN_FAULTS]
        for (invariant, subject), cuts in shown:
            states = sorted({cut.writes for cut, _ in cuts})
            first, fault = cuts[0]
            lines.append(f"BROKEN: {invariant}")
            lines.append(f"  {subject}, at {len(cuts)} cuts (disk states {states[0]} to {states[-1]}, "
                         f"{len(states)} of them): {fault.detail}")
            lines += self.describe_cut(first)
            output = self.states[first.writes].get("daemon", {}).get("output", [])
            lines += [f"    fresh daemon: {line}" for line in output if "[ERROR]" in line or "[WARN]" in line][:4]
            lines.append("")
        if len(shown) < len(groups):
            lines.append(f"... and {len(groups) - len(shown)} more (CAIRNVAULT_POWER_CUT_KEEP=DIR keeps the whole "
                         "report)")
        return "\n".join(lines)

if __name__ == "__main__":
    unittest.main()
