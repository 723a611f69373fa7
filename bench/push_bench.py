#!/usr/bin/env python3
"""Pushes of backups beside the node's background work: two daemons side by side (--before and --after).

A real rsync daemon serves an endpoint the node made (CreateRsyncEndpoint) on a loop-mounted ext4 image
(direct I/O to its file, in a private mount namespace); a client pushes --push-files small files and three
files of 100 MiB (453 MiB by default) from memory (/dev/shm) into a new directory of it, once per
measurement, the page cache dropped first. The push's throughput beside each kind of work, divided by its
throughput alone (same daemon, same round), is the figure:

  removal       the removal worker freeing a backup of --files files (RemoveBackup); the push starts
                --push-delay s after the worker's "Removing backup at", once the removal has had time to fill
                the file system's journal
  finds         16 BackupSize at once over another backup of --files files, again and again while the push
                runs; "cold": with the tree out of the page cache, "cached": read once before as find reads it
  both          the two together
  plain         for scale, no daemon: `rm -rf` of a backup and 16 plain `find`s at a time, tree cached

Each is measured in two groupings: "own session", the node in a session of its own (as systemd starts it:
its own scheduling autogroup), and "one session", everything in the script's session. The node's processes
(the daemon, its children and the rsync daemon, which receives the push) run on --node-cpus, the client on
--client-cpus, the script and the stand-in server on the CPUs left.

It prints, for each side and grouping, the ratios (median of the rounds, the rounds' range in brackets);
why a push slowed: the seconds its rsync processes were runnable but waiting for a CPU, and how often one
was blocked (10 ms samples) and blocked in the journal (jbd2 on its kernel stack); the seconds of the
first wave of 16 BackupSize (and how many answers were wrong); Ping's round trip beside the work (a Ping
every 200 ms); how much of each push the removal overlapped; and the worker's removal of a backup of
--files files alone (page cache dropped) against `rm -rf` of the same tree. It also prints how busy the
machine's other CPUs were during the pushes. --disk-mib-s and --disk-iops limit the image's writes while
a measurement runs (blkio throttle on the loop device, which is one of the last numbers so that the limit
never lands on another's device), for a disk slower than this machine's. Needs root (loop device, mounts,
drop_caches, blkio). Build the before side from another revision elsewhere:

  bench/push_bench.py --before /tmp/main/build/bin --after build/bin [--rounds 3] [--files 500000]
                      [--groupings own,one] [--conditions alone,removal,...] [--disk-mib-s 25]
"""

import argparse
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bench_harness import add_sides, session_class

IN_NAMESPACE = "CAIRNVAULT_BENCH_IN_NAMESPACE"
CONDITIONS = ["alone", "removal", "finds cold", "finds cached", "both cold", "both cached", "plain cached",
              "removal only"]
GROUPINGS = {"own": "own session", "one": "one session"}
FINDS_AT_ONCE = 16
PROBE_SECONDS = 0.2
BIG_FILE_MIB = 100
PUSH_USER, PUSH_PASSWORD = "client", "push-secret"


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def drop_caches():
    os.sync()
    pathlib.Path("/proc/sys/vm/drop_caches").write_text("3\n")


def make_tree(root, files):
    """`files` files of 0 to 2047 bytes, 500 a directory, two levels of directories; gives their bytes."""
    total = 0
    chunk = b"x" * 2048
    for d in range((files + 499) // 500):
        directory = root / f"d{d // 100:03}" / f"e{d % 100:02}"
        directory.mkdir(parents=True)
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for i in range(min(500, files - d * 500)):
                size = ((d * 500 + i) * 7919) % 2048
                f = os.open(f"f{i:03}", os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644, dir_fd=fd)
                if size:
                    os.write(f, chunk[:size])
                os.close(f)
                total += size
        finally:
            os.close(fd)
    return total


def make_source(root, small_files):
    """What the client pushes: small files (3,209 bytes on average) and three files of 100 MiB."""
    total = 0
    for i in range(small_files):
        directory = root / "small" / f"d{i // 500:03}"
        if i % 500 == 0:
            directory.mkdir(parents=True)
        size = (i * 7919) % 6418
        (directory / f"f{i:03}").write_bytes(os.urandom(size))
        total += size
    for i in range(3):
        with open(root / f"big{i}", "wb") as f:
            for _ in range(BIG_FILE_MIB):
                f.write(os.urandom(1 << 20))
        total += BIG_FILE_MIB << 20
    return total


BLKIO = pathlib.Path("/sys/fs/cgroup/blkio")


class Image:
    """An ext4 image on a loop device with direct I/O, mounted at `mount`. The loop device is one of the last
    numbers, which `losetup -f` elsewhere on the machine reaches last, so that a limit on its writes
    (throttle) never lands on another's device."""

    def __init__(self, where, gib):
        self.file = where / "image.ext4"
        self.mount = where / "mnt"
        self.mount.mkdir()
        run(["truncate", "-s", f"{gib}G", str(self.file)])
        run(["mkfs.ext4", "-q", "-F", "-i", "8192", str(self.file)])
        self.device, self.made_node = None, False
        for number in range(240, 200, -1):
            node = pathlib.Path(f"/dev/loop{number}")
            if pathlib.Path(f"/sys/block/loop{number}/loop/backing_file").exists():
                continue
            if not node.exists():
                run(["mknod", str(node), "b", "7", str(number)])
                self.made_node = True
            if subprocess.run(["losetup", "--direct-io=on", str(node), str(self.file)]).returncode == 0:
                self.device = str(node)
                break
        if self.device is None:
            raise SystemExit("no free loop device between loop201 and loop240")
        self.numbers = f"7:{self.device.removeprefix('/dev/loop')}"
        run(["mount", self.device, str(self.mount)])
        name = pathlib.Path(self.device).name
        header = run(["dumpe2fs", "-h", self.device], capture_output=True, text=True).stdout
        journal = next((l.split(":", 1)[1].strip() for l in header.splitlines() if l.startswith("Total journal size")),
                       "?")
        dio = pathlib.Path(f"/sys/block/{name}/loop/dio").read_text().strip()
        scheduler = pathlib.Path(f"/sys/block/{name}/queue/scheduler").read_text().strip()
        self.description = (f"ext4 image of {gib} GiB on {self.device} (direct I/O {dio}, scheduler {scheduler}), "
                            f"journal {journal}")

    def throttle(self, mib_s, iops):
        """Limits the writes to the device (0: no limit), for whoever writes (the journal and the flusher
        too): a slower disk than the machine's."""
        (BLKIO / "blkio.throttle.write_bps_device").write_text(f"{self.numbers} {mib_s << 20}\n")
        (BLKIO / "blkio.throttle.write_iops_device").write_text(f"{self.numbers} {iops}\n")

    def remove(self):
        subprocess.run(["umount", str(self.mount)], check=False)
        self.throttle(0, 0)
        subprocess.run(["losetup", "-d", self.device], check=False)
        if self.made_node:
            pathlib.Path(self.device).unlink(missing_ok=True)
        self.file.unlink(missing_ok=True)


class RsyncDaemon:
    """Debian's rsync daemon on a free loopback port, reading the module files the node writes."""

    def __init__(self, state, modules_dir, cpus):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        config = state / "rsyncd.conf"
        config.write_text(f"use chroot = no\nuid = root\ngid = root\naddress = 127.0.0.1\n"
                          f"pid file = {state}/rsyncd.pid\nlog file = {state}/rsyncd.log\n&include {modules_dir}\n")
        self.proc = subprocess.Popen(["taskset", "-c", cpus, "rsync", "--daemon", "--no-detach",
                                      f"--port={self.port}", f"--config={config}"], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    break
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit("the rsync daemon did not start")
            time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class CpuUse:
    """Busy CPU-seconds per second of the CPUs in `cpus` between start() and stop(), from /proc/stat."""

    def __init__(self, cpus):
        self.cpus = cpus

    def _busy(self):
        busy = 0.0
        with open("/proc/stat") as f:
            for line in f:
                name, *values = line.split()
                if name.startswith("cpu") and name != "cpu" and int(name[3:]) in self.cpus:
                    values = [int(v) for v in values]
                    busy += sum(values) - values[3] - values[4]  # all but idle and iowait
        return busy / os.sysconf("SC_CLK_TCK")

    def start(self):
        self.began, self.busy_then = time.monotonic(), self._busy()

    def stop(self):
        return (self._busy() - self.busy_then) / (time.monotonic() - self.began)


class RsyncWatch:
    """While a push runs: the seconds its rsync processes spent runnable but waiting for a CPU (schedstat),
    and, sampled every 10 ms, how often one was blocked (state D) and how often in the journal (a jbd2
    function on its kernel stack)."""

    def __init__(self):
        self.waited = {}  # pid: (first, last) run-queue wait seen, in ns
        self.blocked = self.in_journal = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @staticmethod
    def _rsyncs():
        for entry in os.scandir("/proc"):
            if entry.name.isdigit():
                try:
                    if pathlib.Path(f"/proc/{entry.name}/comm").read_text() == "rsync\n":
                        yield entry.name
                except OSError:
                    pass

    def _run(self):
        while not self._stop.wait(0.01):
            for pid in self._rsyncs():
                try:
                    waited = int(pathlib.Path(f"/proc/{pid}/schedstat").read_text().split()[1])
                    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
                    if stat[stat.rindex(")") + 2] == "D":
                        self.blocked += 1
                        if "jbd2" in pathlib.Path(f"/proc/{pid}/stack").read_text():
                            self.in_journal += 1
                except OSError:
                    continue
                first, _ = self.waited.get(pid, (waited, waited))
                self.waited[pid] = (first, waited)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return sum(last - first for first, last in self.waited.values()) / 1e9


class Waves:
    """Waves of 16 BackupSize (or, with no session, 16 plain finds) one after another until stop()."""

    def __init__(self, session, tree, expected, tag, prefix, own_session):
        self.session, self.tree, self.expected, self.tag = session, tree, expected, tag
        self.prefix, self.own_session = prefix, own_session
        self.seconds, self.wrong = [], 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _wave_through_the_node(self, n):
        after = self.session.mark()
        ids = [f"size-{self.tag}-{n}-{k}" for k in range(FINDS_AT_ONCE)]
        for request_id in ids:
            self.session.send(f"BackupSize module=sized dir=tree id={request_id}")
        for request_id in ids:
            reply = self.session.wait_packet(id=request_id, after=after, timeout=900)
            if reply["fields"]["result"] != {"Success": self.expected}:
                self.wrong += 1

    def _wave_of_plain_finds(self):
        command = self.prefix + ["find", str(self.tree), "-type", "f", "-links", "1", "-printf", "%s\n"]
        finds = [subprocess.Popen(command, stdout=subprocess.DEVNULL, start_new_session=self.own_session)
                 for _ in range(FINDS_AT_ONCE)]
        for find in finds:
            find.wait()

    def _run(self):
        n = 0
        while not self._stop.is_set():
            started = time.monotonic()
            if self.session is not None:
                self._wave_through_the_node(n)
            else:
                self._wave_of_plain_finds()
            self.seconds.append(time.monotonic() - started)
            n += 1

    def stop(self):
        """Waits for the wave under way."""
        self._stop.set()
        self._thread.join()


class Probe:
    """A Ping every 200 ms until stop(); keeps the round trips."""

    def __init__(self, session, tag):
        self.session, self.tag, self.seconds = session, tag, []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        n = 0
        while not self._stop.wait(PROBE_SECONDS):
            started = time.monotonic()
            self.session.request(f"Ping id=ping-{self.tag}-{n}", timeout=120)
            self.seconds.append(time.monotonic() - started)
            n += 1

    def stop(self):
        self._stop.set()
        self._thread.join()


class Bench:
    def __init__(self, args, Session, harness, work, image):
        self.args, self.Session, self.harness = args, Session, harness
        self.image = image
        self.backups = image.mount / "backups"
        self.state = work / "state"
        for directory in (self.state / "modules", self.state / "secrets", self.backups / "bulk"):
            directory.mkdir(parents=True)
        self.source = pathlib.Path(tempfile.mkdtemp(prefix="cairnvault-push-source-", dir="/dev/shm"))
        print(f"making the push ({args.push_files} small files, 3 x {BIG_FILE_MIB} MiB) in {self.source}", flush=True)
        self.push_bytes = make_source(self.source, args.push_files)
        print(f"making the tree the finds measure ({args.files} files)", flush=True)
        self.sized_tree = self.backups / "sized" / "tree"
        self.sized_bytes = make_tree(self.sized_tree, args.files)
        self.rsyncd = RsyncDaemon(self.state, self.state / "modules", args.node_cpus)
        self.count = 0
        self.cpu_use = CpuUse(set(range(os.cpu_count())) - parse_cpus(args.node_cpus) - parse_cpus(args.client_cpus))
        self.others_busy = []

    def node(self, daemon, grouping):
        self.harness.BIN = str(daemon)
        prefix = (["setsid"] if grouping == "own" else []) + ["taskset", "-c", self.args.node_cpus]
        config = {"backup_dir": str(self.backups), "database_path": str(self.state / "queue.sqlite3"),
                  "rsync": {"modules_dir": str(self.state / "modules"), "secrets_dir": str(self.state / "secrets")}}
        session = self.Session(None, config=config, debug=False, node_prefix=prefix)
        session.start()
        reply = session.request(f"CreateRsyncEndpoint id=endpoint module=push dir=incoming "
                                f"username={PUSH_USER} password={PUSH_PASSWORD}")
        if reply["fields"]["result"] != {"Success": 0}:
            raise SystemExit(f"CreateRsyncEndpoint: {reply['fields']['result']}")
        return session

    def push(self):
        """One push into a new directory of the endpoint; its MiB/s."""
        self.count += 1
        destination = f"rsync://{PUSH_USER}@127.0.0.1:{self.rsyncd.port}/push/p{self.count}/"
        self.cpu_use.start()
        watch = RsyncWatch()
        started = time.monotonic()
        run(["taskset", "-c", self.args.client_cpus, "rsync", "-a", f"{self.source}/", destination],
            env=dict(os.environ, RSYNC_PASSWORD=PUSH_PASSWORD))
        seconds = time.monotonic() - started
        waited = watch.stop()
        self.others_busy.append(self.cpu_use.stop())
        return self.push_bytes / (1 << 20) / seconds, started, started + seconds, (waited, watch)

    def clean_pushes(self):
        for pushed in (self.backups / "push").glob("p*"):
            shutil.rmtree(pushed)

    def bulk_backup(self):
        name = f"r{self.count}"
        make_tree(self.backups / "bulk" / name, self.args.files)
        return name

    def plain_prefix(self):
        return ["taskset", "-c", self.args.node_cpus]

    def measure(self, session, grouping, condition, record):
        """One push beside `condition`'s work (or the worker's removal alone, for "removal only")."""
        self.clean_pushes()
        removal = condition in ("removal", "removal only") or condition.startswith("both")
        plain = condition.startswith("plain")
        bulk = self.bulk_backup() if removal or plain else None
        drop_caches()
        cached = condition.endswith("cached")
        if cached:
            # As BackupSize reads it: every file's inode too, not only the directories.
            run(["find", str(self.sized_tree), "-type", "f", "-links", "1", "-printf", "%s\n"],
                stdout=subprocess.DEVNULL)
        self.image.throttle(self.args.disk_mib_s, self.args.disk_iops)
        try:
            self._measure(session, grouping, condition, record, removal, plain, bulk)
        finally:
            self.image.throttle(0, 0)

    def _measure(self, session, grouping, condition, record, removal, plain, bulk):
        log_mark = len(session.log_lines()) if session else 0
        removing = None
        if removal:
            reply = session.request(f"RemoveBackup id=remove-{self.count} module=bulk dir={bulk}")
            if reply["fields"]["result"] != {"Success": 0}:
                raise SystemExit(f"RemoveBackup: {reply['fields']['result']}")
            session.wait_log("Removing backup at", log_mark, timeout=60)
            removing = time.monotonic()
        if condition == "removal only":
            session.wait_log("Removed backup at", log_mark, timeout=1800)
            record["worker s"].append(time.monotonic() - removing)
            # The same tree made again, removed by rm -rf in the same state.
            again = self.bulk_backup()
            drop_caches()
            started = time.monotonic()
            run(self.plain_prefix() + ["rm", "-rf", str(self.backups / "bulk" / again)])
            record["rm -rf s"].append(time.monotonic() - started)
            return
        rm = None
        if plain:
            rm = subprocess.Popen(self.plain_prefix() + ["rm", "-rf", str(self.backups / "bulk" / bulk)],
                                  start_new_session=grouping == "own")
            removing = time.monotonic()
        if removing is not None:
            # The push comes while the removal is under way, once it has had time to fill the journal.
            time.sleep(max(0.0, removing + self.args.push_delay - time.monotonic()))
        waves = None
        if "finds" in condition or condition.startswith("both") or plain:
            waves = Waves(None if plain else session, self.sized_tree, self.sized_bytes, self.count,
                          self.plain_prefix(), grouping == "own")
        probe = Probe(session, self.count) if session else None
        rate, push_start, push_end, (waited, watch) = self.push()
        record["cpu wait s"].append(waited)
        record["blocked"].append(watch.blocked)
        record["in journal"].append(watch.in_journal)
        if probe:
            probe.stop()
            record["ping"] += probe.seconds
        if waves:
            waves.stop()
            record["first wave s"].append(waves.seconds[0])
            record["wrong answers"] += waves.wrong
        if removal:
            session.wait_log("Removed backup at", log_mark, timeout=1800)
            removed = time.monotonic()
            record["removal overlap"].append(min(removed, push_end) - max(removing, push_start))
            record["push s"].append(push_end - push_start)
        if rm:
            rm.wait()
            record["removal overlap"].append(min(time.monotonic(), push_end) - max(removing, push_start))
            record["push s"].append(push_end - push_start)
        record["MiB/s"].append(rate)


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def new_record():
    return {"MiB/s": [], "first wave s": [], "wrong answers": 0, "ping": [], "removal overlap": [], "push s": [],
            "worker s": [], "rm -rf s": [], "cpu wait s": [], "blocked": [], "in journal": []}


def ratios(record, alone):
    """Per-round ratios of the push's rate to the same round's rate alone."""
    return [r / a for r, a in zip(record["MiB/s"], alone["MiB/s"])]


def summary(values, digits=2):
    if not values:
        return "-"
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def report(results, sides, groupings, conditions, bench):
    print(f"\npush of {bench.push_bytes / (1 << 20):.0f} MiB; ratio = push throughput beside the work / alone, "
          f"median of the rounds (range)")
    columns = [(g, s) for g in groupings for s in sides]
    header = "".join(f"{GROUPINGS[g] + ' ' + s:>26}" for g, s in columns)
    print(f"{'beside the push':<24}{header}")

    def row(name, cells):
        print(f"{name:<24}" + "".join(f"{c:>26}" for c in cells))

    row("alone MiB/s", [summary(results[g][s]["alone"]["MiB/s"], 0) for g, s in columns])
    for condition in conditions:
        if condition in ("alone", "removal only"):
            continue
        row(condition, [summary(ratios(results[g][s][condition], results[g][s]["alone"])) for g, s in columns])
    print("\nrsync runnable but waiting for a CPU during the push (s)")
    for condition in conditions:
        if condition != "removal only":
            row(condition, [summary(results[g][s][condition]["cpu wait s"]) for g, s in columns])
    print("\nrsync blocked (state D) in 10 ms samples during the push: all / in the journal (jbd2), per round")
    for condition in conditions:
        if condition != "removal only":
            cells = []
            for g, s in columns:
                r = results[g][s][condition]
                cells.append(" ".join(f"{b}/{j}" for b, j in zip(r["blocked"], r["in journal"])))
            row(condition, cells)
    print("\nfirst wave of 16 BackupSize beside the push (s), and answers that were wrong")
    for condition in conditions:
        if "finds" in condition or condition.startswith("both"):
            row(condition, [f"{summary(results[g][s][condition]['first wave s'])} "
                            f"{results[g][s][condition]['wrong answers']}" for g, s in columns])
    print("\nPing round trip beside the work (ms): median / longest")
    for condition in conditions:
        if condition in ("plain cached", "removal only"):
            continue
        cells = []
        for g, s in columns:
            pings = results[g][s][condition]["ping"]
            cells.append(f"{statistics.median(pings) * 1000:.1f} / {max(pings) * 1000:.1f}" if pings else "-")
        row(condition, cells)
    print("\nthe removal's overlap with the push (s of the push's s)")
    for condition in conditions:
        if condition in ("removal", "plain cached") or condition.startswith("both"):
            cells = []
            for g, s in columns:
                r = results[g][s][condition]
                cells.append(" ".join(f"{o:.1f}/{p:.1f}" for o, p in zip(r["removal overlap"], r["push s"])))
            row(condition, cells)
    if "removal only" in conditions:
        print(f"\nremoval of {bench.args.files} files alone (page cache dropped): worker (s), rm -rf (s), worker / rm")
        for g, s in columns:
            r = results[g][s]["removal only"]
            per_round = [w / m for w, m in zip(r["worker s"], r["rm -rf s"])]
            row(f"{GROUPINGS[g]} {s}", [summary(r["worker s"]), summary(r["rm -rf s"]), summary(per_round)])
    busy = bench.others_busy
    print(f"\nthe machine's other CPUs during the pushes: {statistics.mean(busy):.2f} busy on average "
          f"(most {max(busy):.2f}); load average now {pathlib.Path('/proc/loadavg').read_text().split()[:3]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_sides(parser)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--files", type=int, default=500_000, help="files of each backup removed or measured")
    parser.add_argument("--push-files", type=int, default=50_000, help="small files of the push")
    parser.add_argument("--groupings", default="own,one")
    parser.add_argument("--conditions", default=",".join(CONDITIONS))
    parser.add_argument("--node-cpus", default="0-7")
    parser.add_argument("--client-cpus", default="8-11")
    parser.add_argument("--image-gib", type=int, default=16)
    parser.add_argument("--where", default="/var/tmp", help="directory of the image file (a real disk)")
    parser.add_argument("--push-delay", type=float, default=5.0,
                        help="seconds from a removal's start to the push's")
    parser.add_argument("--disk-mib-s", type=int, default=0,
                        help="limit of the image's writes while a measurement runs (0: none)")
    parser.add_argument("--disk-iops", type=int, default=0, help="the same for write requests a second")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("needs root: a loop device, a mount and drop_caches")
    if IN_NAMESPACE not in os.environ:
        # Again in a mount namespace of its own, where the image's mount shows to nobody else.
        os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv,
                   dict(os.environ, **{IN_NAMESPACE: "1"}))
    groupings = args.groupings.split(",")
    conditions = [c for c in CONDITIONS if c in args.conditions.split(",") or c == "alone"]
    unknown = set(args.conditions.split(",")) - set(CONDITIONS)
    if unknown or not set(groupings) <= set(GROUPINGS):
        raise SystemExit(f"unknown conditions or groupings: {sorted(unknown)} {groupings}")
    rest = set(range(os.cpu_count())) - parse_cpus(args.node_cpus) - parse_cpus(args.client_cpus)
    if rest:
        os.sched_setaffinity(0, rest)  # the script and the stand-in server keep off the measured CPUs
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    after = pathlib.Path(args.after).resolve()
    Session = session_class(after, 900)
    import harness
    sides = {"before": pathlib.Path(args.before).resolve() / "cairnvault", "after": after / "cairnvault"}
    work = pathlib.Path(tempfile.mkdtemp(prefix="cairnvault-push-bench-", dir=args.where))
    image = None
    bench = None
    try:
        image = Image(work, args.image_gib)
        limit = (f"writes limited to {args.disk_mib_s} MiB/s and {args.disk_iops} requests/s while measured"
                 if args.disk_mib_s or args.disk_iops else "writes not limited")
        print(f"{image.description}; {limit}; the push {args.push_delay:g} s into a removal; "
              f"dirty data expires after {pathlib.Path('/proc/sys/vm/dirty_expire_centisecs').read_text().strip()}"
              f" cs", flush=True)
        bench = Bench(args, Session, harness, work, image)
        results = {g: {s: {c: new_record() for c in conditions} for s in sides} for g in groupings}
        for round_number in range(args.rounds):
            order = list(sides) if round_number % 2 == 0 else list(reversed(sides))
            for grouping in groupings:
                for side in order:
                    session = bench.node(sides[side], grouping)
                    try:
                        for condition in conditions:
                            bench.measure(None if condition == "plain cached" else session, grouping, condition,
                                          results[grouping][side][condition])
                    finally:
                        session.stop()
                    print(f"round {round_number + 1}: {GROUPINGS[grouping]}, {side} done", flush=True)
        report(results, list(sides), groupings, conditions, bench)
    finally:
        if bench is not None:
            bench.rsyncd.stop()
            shutil.rmtree(bench.source, ignore_errors=True)
        if image is not None:
            image.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
