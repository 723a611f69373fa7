#!/usr/bin/env python3
"""Resident memory of the daemon, as an operator's `ps` shows it (VmRSS), against its goals.

  idle      the daemon logged in and left alone (no -d), sampled several times after a settling wait
  roots     the daemon without `ca_file`, trusting the built-in roots: the test server is refused, but the
            server's chain has been checked against the built-in list as in the field
  queued    the server withholds its answer to the log-in (stand-in --auth manual, daemon with -d so that its
            "Got packet" lines tell when every request was read); REQUESTS Ping requests are sent, their Pong
            replies fill the outgoing channel; sampled once the daemon has read them all and gone quiet; then
            the server answers Auth and every reply must arrive, in order
  drained   the same daemon after all replies left
  loaded    the daemon's process image with every library mapped and relocated, before main() runs (a
            preloaded probe built with cc prints it): the floor of a process linked the way it is
  peak      VmHWM of each daemon at its end
  listing   one ListBackup of a directory of --entries entries (names of 40 bytes; made once under
            /tmp/cairnvault-bench), through the stand-in's load mode: the daemon's peak (VmHWM) against idle +
            2.5 x the encoded reply, its VmRSS 5 s after the reply against idle + 8 MiB, and the request's time
            against the bare `find DIR -maxdepth 1 -printf '%y %f\n'` (<= 1.2 x), medians of --runs, the two
            alternating
  mixed     --mixed-seconds of mixed requests (the stand-in's load mode, --kind mixed: Ping, StorageInfo,
            BackupSize and ListBackup in turn, 16 in flight) on a backup of --mixed-files files, through one
            daemon: its VmRSS idle before the load (logged in, the load held back), its peak (VmHWM) and its
            VmRSS after --mixed-idle seconds idle once the load ended (the connection kept; the blocking
            pool's threads end 5 s after their last job); the same number of
            requests on every side, worked out from a short run first
  wake-ups  the idle daemon's context switches (voluntary and not, every thread) over --idle-seconds, per
            minute (goal <= 20), and its number of threads
  frames    the largest requests: one GetAlc of 7-byte paths in a frame of 60 MiB (4,194,304 paths) and one of
            15 MiB (a million paths), each sent to a fresh daemon, logged in and idle, by a server played here
            (tests/e2e/raw_server.py), for a backup without acl.sqlite3 (answered with the missing file's
            error once decoded: what decoding costs) and for one with an empty acl.sqlite3 (SQLite refuses
            that many paths: "too many SQL variables"); the daemon's peak (VmHWM) once it has answered, the
            decoded case against idle + 2 x the frame. With --before-bin-dir, the daemon of another build
            (git main, say) is measured the same way in the same run, the two alternating; --frames-only
            measures nothing else. --side NAME=DIR (again for more) adds another build's daemon under its own name to
the listing and the mixed load, the sides alternating; --listing-only and --mixed-only measure nothing else
(the listing then needs no other figure: its goals are left out).

Figures come from /proc/PID/status (VmRSS, VmHWM, RssAnon, RssFile) and /proc/PID/smaps_rollup (Pss).
--mappings prints where the idle daemon's resident pages are, by mapping (libraries, malloc arenas,
thread stacks); that is what the floor is made of. Needs a build: --bin-dir build/bin.

  bench/memory_bench.py --bin-dir build/bin [--requests 1000] [--samples 5] [--mappings]
                        [--entries 1000000] [--runs 3] [--idle-seconds 60]
                        [--before-bin-dir DIR] [--frames-only] [--side NAME=DIR ...]
                        [--listing-only] [--mixed-only] [--mixed-seconds 180] [--mixed-files 2000] [--mixed-idle 10]
"""

import argparse
import collections
import os
import pathlib
import sqlite3
import statistics
import subprocess
import tempfile
import time

from bench_harness import SOURCE_DIR, session_class

MIB = 1024
IDLE_GOAL_KIB = 8 * MIB
QUEUED_GOAL_KIB = 32 * MIB
STATUS_FIELDS = ("VmRSS", "VmHWM", "RssAnon", "RssFile")
FIELDS = STATUS_FIELDS + ("Pss",)
WAKEUPS_GOAL_PER_MINUTE = 20
FRAME_PATHS_60_MIB = 4_194_304  # 15 bytes each on the wire
FRAME_PATHS_15_MIB = 1_000_000
BENCH_DIR = pathlib.Path("/tmp/cairnvault-bench")
NAME_LENGTH = 40
# glibc's secondary malloc arenas are heaps of at most 64 MiB, each aligned to its size.
ARENA_ALIGNMENT = 64 * 1024 * 1024


def memory(pid):
    """The process's memory figures in KiB."""
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in STATUS_FIELDS:
                figures[key] = int(value.split()[0])
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                figures["Pss"] = int(line.split()[1])
    return figures


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def wait_quiet(pid, interval=0.5, timeout=60):
    """Waits until the process has used no CPU time for `interval` seconds."""
    deadline = time.monotonic() + timeout
    last = cpu_ticks(pid)
    while time.monotonic() < deadline:
        time.sleep(interval)
        now = cpu_ticks(pid)
        if now == last:
            return
        last = now
    raise SystemExit(f"the daemon did not go quiet within {timeout} s")


def sampled(pid, samples, interval=0.5):
    """Median of each figure over `samples` readings."""
    readings = []
    for i in range(samples):
        if i:
            time.sleep(interval)
        readings.append(memory(pid))
    return {key: int(statistics.median(r[key] for r in readings)) for key in FIELDS}


def mappings(pid):
    """Resident KiB (and the anonymous part of it) by what is mapped: a file, the heap, arenas, stacks."""
    rss, anon = collections.Counter(), collections.Counter()
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and ":" in parts[3]:
                start, end = (int(x, 16) for x in parts[0].split("-"))
                if len(parts) > 5:
                    name = parts[5]
                elif start % ARENA_ALIGNMENT == 0 and end - start <= ARENA_ALIGNMENT:
                    name = "[malloc arenas]"
                elif end - start >= 1024 * 1024:
                    name = "[thread stacks]"  # 8 MiB stacks (their guard pages are separate mappings)
                else:
                    name = "[other anonymous]"
            elif parts[0] == "Rss:":
                rss[name] += int(parts[1])
            elif parts[0] == "Anonymous:":
                anon[name] += int(parts[1])
    return rss, anon


def print_mappings(pid):
    rss, anon = mappings(pid)
    print(f"\nidle daemon's resident pages by mapping (KiB; 'anon' = pages written by this process)")
    for name, kib in rss.most_common():
        if kib:
            print(f"  {kib:6d}  anon {anon[name]:5d}  {name}")
    print(f"  {sum(rss.values()):6d}  anon {sum(anon.values()):5d}  total")


def row(name, figures):
    cells = "".join(f"{figures[key] / MIB:9.2f}" if key in figures else f"{'-':>9}" for key in FIELDS)
    print(f"{name:<26}{cells}")


# Preloaded into the daemon, this prints its memory once every library is mapped and relocated, before
# main() runs, and ends it: the floor of a process linked the way the daemon is.
LOADED_PROBE = r"""
#include <stdio.h>
#include <string.h>
#include <unistd.h>
__attribute__((constructor)) static void report(void) {
  char line[256];
  FILE* status = fopen("/proc/self/status", "r");
  while (status && fgets(line, sizeof line, status))
    if (!strncmp(line, "VmRSS:", 6) || !strncmp(line, "VmHWM:", 6) || !strncmp(line, "Rss", 3)) fputs(line, stderr);
  _exit(0);
}
"""


def measure_loaded(binary):
    """Memory of the daemon's process image before main(), or None without a C compiler."""
    with tempfile.TemporaryDirectory() as work:
        source, probe = pathlib.Path(work, "probe.c"), pathlib.Path(work, "probe.so")
        source.write_text(LOADED_PROBE)
        if subprocess.run(["cc", "-shared", "-fPIC", "-o", str(probe), str(source)]).returncode != 0:
            return None
        result = subprocess.run([binary, "--version"], env={**os.environ, "LD_PRELOAD": str(probe)},
                                capture_output=True, text=True, check=True)
    figures = dict(line.split(":", 1) for line in result.stderr.splitlines())
    return {key: int(value.split()[0]) for key, value in figures.items()}


def start_session(Session, **options):
    session = Session(None, **options)
    session.start()
    return session


def measure_idle(Session, samples, settle, show_mappings):
    session = start_session(Session, debug=False)
    try:
        time.sleep(settle)
        pid = session.node.pid
        idle = sampled(pid, samples)
        if show_mappings:
            print_mappings(pid)
        return idle, memory(pid)["VmHWM"]
    finally:
        session.stop()


def measure_builtin_roots(Session, samples, settle):
    """The daemon as shipped trusts the built-in roots; the stand-in's test certificate is not among them,
    so this daemon's handshakes are refused, but it has verified a chain against those roots."""
    session = Session(None, debug=False, config={"connection": {"ca_file": None}})
    session.start(wait_login=False)
    try:
        session.wait_event(lambda e: e.get("event") == "tls_error", what="refused handshake")
        time.sleep(settle)
        return sampled(session.node.pid, samples)
    finally:
        session.stop()


def measure_queued(Session, requests, samples, settle):
    session = start_session(Session, auth="manual")
    try:
        pid = session.node.pid
        time.sleep(settle)
        unauthenticated = sampled(pid, samples)
        for i in range(requests):
            session.send(f"Ping id=q{i}")
        deadline = time.monotonic() + 120
        while sum("Got packet" in line for line in session.log_lines()) < requests:
            if time.monotonic() > deadline:
                raise SystemExit("the daemon did not read every request")
            time.sleep(0.1)
        wait_quiet(pid)
        if session.packets("Pong"):
            raise SystemExit("a reply left before the log-in was accepted")
        queued = sampled(pid, samples)
        after = session.mark()
        session.send("Auth success")
        session.wait_packet("Pong", id=f"q{requests - 1}", after=after, timeout=120)
        wanted = [f"q{i}" for i in range(requests)]
        deadline = time.monotonic() + 120
        while sorted(ids := [e["id"] for e in session.packets("Pong")]) != sorted(wanted):
            if time.monotonic() > deadline:
                raise SystemExit(f"replies missing: {len(set(ids))} of {requests} arrived")
            time.sleep(0.1)
        # Each request has its own dispatcher task, so replies may overtake each other in the queue.
        order = [int(i[1:]) for i in ids]
        overtaken = sum(later < earlier for earlier, later in zip(order, order[1:]))
        print(f"{requests} replies arrived; {overtaken} times a reply followed one of a later request")
        wait_quiet(pid)
        drained = sampled(pid, samples)
        return unauthenticated, queued, drained, memory(pid)["VmHWM"]
    finally:
        session.stop()


def context_switches(pid):
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        for line in (task / "status").read_text().splitlines():
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                total += int(line.split()[1])
    return total


def measure_wakeups(Session, seconds, settle):
    """Context switches per minute of the idle, logged-in daemon, and its number of threads."""
    session = start_session(Session, debug=False)
    try:
        pid = session.node.pid
        time.sleep(settle)
        before = context_switches(pid)
        time.sleep(seconds)
        per_minute = (context_switches(pid) - before) * 60 / seconds
        return per_minute, len(list(pathlib.Path(f"/proc/{pid}/task").iterdir()))
    finally:
        session.stop()


def listing_tree(entries):
    """backup_dir/m/d holding `entries` empty files with names of NAME_LENGTH bytes, made once."""
    root = BENCH_DIR / f"listing-{entries}"
    directory = root / "backups" / "m" / "d"
    done = root / "complete"
    if not done.exists():
        print(f"making {entries} files in {directory} (once)")
        directory.mkdir(parents=True, exist_ok=True)
        for i in range(entries):
            name = f"entry-{i:09d}-".ljust(NAME_LENGTH, "x")
            os.close(os.open(directory / name, os.O_CREAT | os.O_WRONLY, 0o644))
        done.touch()
    return root / "backups", directory


def encoded_listing_size(directory):
    """Bytes of the ListBackup reply's frame: header, id "L1", tags, count, then per entry its kind (4),
    name length (8) and name."""
    names = os.listdir(directory)
    return 8 + (1 + 8 + 2) + 4 + 4 + 8 + sum(4 + 8 + len(os.fsencode(n)) for n in names)


def use_daemon(binary):
    """The daemon the next sessions start."""
    import harness  # beside the harness, which session_class() put on the path
    harness.BIN = str(binary)


def listing_through_daemon(Session, backups, timeout=300):
    session = Session(None, debug=False, config={"backup_dir": str(backups)},
                      standin_args=["--load", "1", "--concurrency", "1", "--kind", "list-backup",
                                    "--load-module", "m", "--load-dir", "d"])
    session.start()
    try:
        report = session.wait_event(lambda e: e.get("event") == "load", timeout=timeout, what="load report")
        if report["errors"]:
            raise SystemExit(f"the listing failed: {report}")
        pid = session.node.pid
        peak = memory(pid)["VmHWM"]
        time.sleep(5)
        return report["seconds"], peak, memory(pid)["VmRSS"]
    finally:
        session.stop()


def bare_find(directory):
    started = time.monotonic()
    subprocess.run(["find", str(directory), "-maxdepth", "1", "-printf", "%y %f\n"], check=True,
                   stdout=subprocess.DEVNULL)
    return time.monotonic() - started


def measure_listing(Session, entries, runs, binaries):
    """{binary label: figures}, medians of `runs`, the binaries and the bare find alternating."""
    backups, directory = listing_tree(entries)
    encoded = encoded_listing_size(directory)
    daemon, bare = collections.defaultdict(list), []
    for _ in range(runs):
        for label, binary in binaries:
            use_daemon(binary)
            daemon[label].append(listing_through_daemon(Session, backups))
        bare.append(bare_find(directory))
    use_daemon(binaries[0][1])
    return {label: {
        "encoded_kib": encoded / 1024,
        "seconds": statistics.median(d[0] for d in measured),
        "peak_kib": statistics.median(d[1] for d in measured),
        "after_kib": statistics.median(d[2] for d in measured),
        "find_seconds": statistics.median(bare),
    } for label, measured in daemon.items()}


def print_listing_sides(listings, entries, runs):
    print(f"\nListBackup of {entries} entries, medians of {runs}, the sides alternating with the bare find")
    print(f"{'daemon':<14}{'seconds':>9}{'bare find':>11}{'ratio':>7}{'peak MiB':>10}{'5 s after':>11}")
    for label, listing in listings.items():
        print(f"{label:<14}{listing['seconds']:9.2f}{listing['find_seconds']:11.2f}"
              f"{listing['seconds'] / listing['find_seconds']:7.2f}{listing['peak_kib'] / MIB:10.1f}"
              f"{listing['after_kib'] / MIB:11.1f}")


MIXED_CONCURRENCY = 16
MIXED_CALIBRATION_REQUESTS = 4000


def mixed_backup(backup, files):
    """`files` files of 40-byte names in the backup's top directory (what BackupSize counts and ListBackup
    lists), a few bytes each."""
    backup.mkdir(parents=True)
    for i in range(files):
        (backup / f"entry-{i:09d}-".ljust(NAME_LENGTH, "x")).write_bytes(b"x" * (i % 100))


def mixed_through_daemon(Session, requests, files, samples, settle, idle, timeout):
    """The report of `requests` mixed requests through one daemon, with its VmRSS before, its peak and its
    VmRSS `idle` seconds after the load."""
    hold_ms = int((settle + samples * 0.5 + 1) * 1000)
    session = Session(None, debug=False,
                      standin_args=["--load", str(requests), "--concurrency", str(MIXED_CONCURRENCY),
                                    "--kind", "mixed", "--load-module", "m", "--load-dir", "d",
                                    "--load-delay", str(hold_ms), "--quit-after", str(int((idle + 30) * 1000))])
    try:
        mixed_backup(session.backup_dir / "m" / "d", files)
        session.start()
        pid = session.node.pid
        time.sleep(settle)
        before = sampled(pid, samples)["VmRSS"]
        report = session.wait_event(lambda e: e.get("event") == "load", timeout=timeout, what="load report")
        if report["errors"]:
            raise SystemExit(f"the mixed load failed: {report}")
        peak = memory(pid)["VmHWM"]
        time.sleep(idle)
        after = sampled(pid, samples)["VmRSS"]
        return report, before, peak, after
    finally:
        session.stop()


def measure_mixed(Session, binaries, seconds, files, samples, settle, idle):
    """{binary label: (report, before, peak, after)}, one run each, the sides alternating: the same number of
    requests for each, as many as the first side answers in `seconds` at the rate of a short run."""
    use_daemon(binaries[0][1])
    calibration, *_ = mixed_through_daemon(Session, MIXED_CALIBRATION_REQUESTS, files, 1, 1, 0, 300)
    requests = max(MIXED_CALIBRATION_REQUESTS, int(calibration["per_second"] * seconds))
    results = {}
    for label, binary in binaries:
        use_daemon(binary)
        results[label] = mixed_through_daemon(Session, requests, files, samples, settle, idle, 4 * seconds + 300)
    use_daemon(binaries[0][1])
    return requests, results


def print_mixed(requests, results, files, idle):
    print(f"\nmixed load: {requests} requests (Ping, StorageInfo, BackupSize, ListBackup of {files} files in turn), "
          f"{MIXED_CONCURRENCY} in flight; VmRSS MiB idle before, peak (VmHWM), and after {idle:g} s idle")
    print(f"{'daemon':<14}{'seconds':>9}{'req/s':>9}{'p99 ms':>9}{'before':>9}{'peak':>9}{'after':>9}"
          f"{'after-before':>14}")
    for label, (report, before, peak, after) in results.items():
        print(f"{label:<14}{report['seconds']:9.1f}{report['per_second']:9.0f}{report['p99_ms']:9.2f}"
              f"{before / MIB:9.2f}{peak / MIB:9.2f}{after / MIB:9.2f}{(after - before) / MIB:14.2f}")


def get_alc_payloads():
    """(name, frame bytes, payload) of the large-frame requests, made once."""
    import raw_server  # beside the harness, which session_class() put on the path
    payloads = []
    for name, count in (("60 MiB", FRAME_PATHS_60_MIB), ("15 MiB", FRAME_PATHS_15_MIB)):
        payload = raw_server.get_alc("big", "m", "d", [b"%07d" % i for i in range(count)])
        payloads.append((name, 8 + len(payload), payload))
    return payloads


def large_frame_through_daemon(Session, binary, payload, acl_database):
    """(idle VmRSS, peak VmHWM, the answer) of a fresh daemon sent `payload` as one frame, for a backup
    with an empty acl.sqlite3 or without one."""
    import raw_server
    use_daemon(binary)
    session = Session(None, debug=False)  # a debug line would render every path
    server = None
    try:
        backup = session.backup_dir / "m" / "d"
        backup.mkdir(parents=True)
        if acl_database:
            db = sqlite3.connect(backup / "acl.sqlite3")
            with db:
                db.execute("CREATE TABLE windows_acl (path text NOT NULL PRIMARY KEY, acl text NOT NULL)")
            db.close()
        server, conn = raw_server.start_node(session, timeout=60)
        conn.send_frame(raw_server.auth_success())
        pid = session.node.pid
        wait_quiet(pid)
        idle = memory(pid)["VmRSS"]
        conn.send_frame(payload)
        tag, body = conn.read_reply("big")
        peak = memory(pid)["VmHWM"]
        conn.close()
        answer = raw_server.value_result_text(body) if tag == raw_server.NODE_GET_ALC else ("tag", tag)
        return idle, peak, answer
    finally:
        if server:
            server.close()
        session.stop()


def measure_large_frames(Session, binaries, runs):
    """{(frame name, database, binary label): (frame bytes, idle KiB, peak KiB, answer)}, medians of
    `runs`, the binaries alternating."""
    results = {}
    for name, frame, payload in get_alc_payloads():
        for acl_database in (False, True):
            samples = collections.defaultdict(list)
            for _ in range(runs):
                for label, binary in binaries:
                    samples[label].append(large_frame_through_daemon(Session, binary, payload, acl_database))
            for label, measured in samples.items():
                results[name, acl_database, label] = (frame, statistics.median(m[0] for m in measured),
                                                      statistics.median(m[1] for m in measured), measured[-1][2])
    return results


def print_large_frames(results, runs):
    print(f"\nlargest requests (GetAlc of 7-byte paths), medians of {runs}, MiB; 'decoded': the backup has no "
          "acl.sqlite3,\nso the request is answered once decoded; 'SQLite': an empty one, which refuses the paths")
    print(f"{'frame':<8}{'handled':<9}{'daemon':<8}{'idle':>7}{'peak':>8}{'peak/frame':>12}"
          f"{'(peak-idle)/frame':>19}  answer")
    for (name, acl_database, label), (frame, idle, peak, answer) in results.items():
        frame_kib = frame / 1024
        print(f"{name:<8}{'SQLite' if acl_database else 'decoded':<9}{label:<8}{idle / MIB:7.1f}{peak / MIB:8.1f}"
              f"{peak / frame_kib:12.2f}{(peak - idle) / frame_kib:19.2f}  {answer[0]}: {answer[1]}")
    for (name, acl_database, label), (frame, idle, peak, _) in results.items():
        if label == "after" and not acl_database:
            verdict(f"{name} frame decoded, peak (idle + 2 x frame)", peak, idle + 2 * frame / 1024)


def verdict(name, kib, goal):
    state = "met" if kib <= goal else "MISSED"
    print(f"goal {name:<36} <= {goal / MIB:5.1f} MiB: {kib / MIB:6.2f} MiB  {state}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", default=str(SOURCE_DIR / "build" / "bin"))
    parser.add_argument("--requests", type=int, default=1000)
    parser.add_argument("--samples", type=int, default=5)
    parser.add_argument("--settle", type=float, default=3.0, help="seconds to wait before sampling an idle daemon")
    parser.add_argument("--mappings", action="store_true", help="print the idle daemon's pages by mapping")
    parser.add_argument("--entries", type=int, default=1_000_000, help="entries of the listed directory")
    parser.add_argument("--runs", type=int, default=3, help="listings (and bare finds) measured")
    parser.add_argument("--idle-seconds", type=float, default=60, help="seconds the wake-ups are counted")
    parser.add_argument("--before-bin-dir", help="a build whose daemon the largest requests are compared with")
    parser.add_argument("--frames-only", action="store_true", help="measure the largest requests only")
    parser.add_argument("--side", action="append", default=[], metavar="NAME=DIR",
                        help="another build's bin directory for the listing and the mixed load (repeatable)")
    parser.add_argument("--listing-only", action="store_true", help="measure the 1M listing only")
    parser.add_argument("--mixed-only", action="store_true", help="measure the mixed load only")
    parser.add_argument("--mixed-seconds", type=float, default=180, help="about how long the mixed load runs")
    parser.add_argument("--mixed-files", type=int, default=2000, help="files of the mixed load's backup")
    # The blocking pool's threads end 5 s after their last job: the daemon is idle once they have gone.
    parser.add_argument("--mixed-idle", type=float, default=10, help="seconds idle before the after figure")
    args = parser.parse_args(argv)

    bin_dir = pathlib.Path(args.bin_dir).resolve()
    Session = session_class(bin_dir, timeout=120)
    binaries = [("after", bin_dir / "cairnvault")]
    if args.before_bin_dir:
        binaries.append(("before", pathlib.Path(args.before_bin_dir).resolve() / "cairnvault"))
    sides = binaries + [(name, pathlib.Path(d).resolve() / "cairnvault")
                        for name, _, d in (side.partition("=") for side in args.side)]
    if args.frames_only:
        print_large_frames(measure_large_frames(Session, binaries, args.runs), args.runs)
        return
    if args.listing_only:
        print_listing_sides(measure_listing(Session, args.entries, args.runs, sides), args.entries, args.runs)
        return
    if args.mixed_only:
        requests, mixed = measure_mixed(Session, sides, args.mixed_seconds, args.mixed_files, args.samples,
                                        args.settle, args.mixed_idle)
        print_mixed(requests, mixed, args.mixed_files, args.mixed_idle)
        return

    print(f"memory of {bin_dir / 'cairnvault'}: medians of {args.samples} samples, MiB")
    idle, idle_peak = measure_idle(Session, args.samples, args.settle, args.mappings)
    roots = measure_builtin_roots(Session, args.samples, args.settle)
    unauthenticated, queued, drained, queued_peak = measure_queued(Session, args.requests, args.samples,
                                                                   args.settle)
    listings = measure_listing(Session, args.entries, args.runs, sides)
    listing = listings["after"]
    requests, mixed = measure_mixed(Session, sides, args.mixed_seconds, args.mixed_files, args.samples,
                                    args.settle, args.mixed_idle)
    wakeups, threads = measure_wakeups(Session, args.idle_seconds, args.settle)
    print()
    loaded = measure_loaded(bin_dir / "cairnvault")
    print(f"{'':<26}" + "".join(f"{key:>9}" for key in FIELDS))
    if loaded:
        row("loaded, before main()", loaded)
    row("idle, logged in", idle)
    row("built-in roots, refused", roots)
    row("connected, no Auth yet", unauthenticated)
    row(f"{args.requests} replies queued", queued)
    row("after they all left", drained)
    print(f"peak VmHWM: idle daemon {idle_peak / MIB:.2f} MiB, queued daemon {queued_peak / MIB:.2f} MiB")
    verdict("idle VmRSS", idle["VmRSS"], IDLE_GOAL_KIB)
    verdict(f"VmRSS with {args.requests} replies queued", queued["VmRSS"], QUEUED_GOAL_KIB)
    verdict(f"peak VmHWM with {args.requests} replies", queued_peak, QUEUED_GOAL_KIB)

    encoded = listing["encoded_kib"]
    print(f"\nListBackup of {args.entries} entries (encoded reply {encoded / MIB:.1f} MiB), medians of {args.runs}: "
          f"{listing['seconds']:.2f} s, bare find {listing['find_seconds']:.2f} s "
          f"(ratio {listing['seconds'] / listing['find_seconds']:.2f}, goal <= 1.20); "
          f"peak {listing['peak_kib'] / MIB:.1f} MiB, 5 s after {listing['after_kib'] / MIB:.1f} MiB")
    verdict("listing peak VmHWM (idle + 2.5 x reply)", listing["peak_kib"], idle["VmRSS"] + 2.5 * encoded)
    verdict("listing VmRSS 5 s after (idle + 8 MiB)", listing["after_kib"], idle["VmRSS"] + 8 * MIB)
    if len(sides) > 1:
        print_listing_sides(listings, args.entries, args.runs)
    print_mixed(requests, mixed, args.mixed_files, args.mixed_idle)
    state = "met" if wakeups <= WAKEUPS_GOAL_PER_MINUTE else "MISSED"
    print(f"idle wake-ups: {wakeups:.1f} a minute (goal <= {WAKEUPS_GOAL_PER_MINUTE}) {state}; {threads} threads")
    print_large_frames(measure_large_frames(Session, binaries, args.runs), args.runs)


if __name__ == "__main__":
    main()
