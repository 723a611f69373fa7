"""The faults of the removal window, through the real daemon and the real `cairnvault queue` commands: a wall
clock that steps, a restore that would land in another client's module, restores cut short (killed, Ctrl-C,
a commit that fails), queue commands on a mistyped configuration, ids that are not decimal, the measured bytes
of what waits, and an operator's sqlite3 shell holding a read transaction on the queue.

A grace period counts the node's running time (the boot clock, kept in the queue database across restarts),
never the wall clock. libfaketime (Debian's faketime package) moves the daemon's clocks: with
FAKETIME_DONT_FAKE_MONOTONIC=1 only the wall clock moves; without it the monotonic and boot clocks read the
faked wall time itself, so an offset that puts the boot clock hours after the real one puts the wall clock
back near 1970. libfaketime and the sanitizers' runtimes do not share a process: those tests are skipped in
the sanitizer builds.

Restores are cut short by a small library preloaded into the queue command (built here with the system's C
compiler): after the rename that puts a backup back, or after a commit synced to the queue's log, it raises
SIGKILL or SIGINT (Ctrl-C), or fails the next commit's sync with EIO or ENOSPC.
"""

import calendar
import os
import pathlib
import re
import shutil
import subprocess
import time
import unittest

from harness import BIN, SANITIZED, TIMEOUT, Session, merge, poll_until, preload_library, render_config
from layouts import hidden_names
from test_metrics import read_samples, value
from test_removal import PAUSE, connect, make_tree, remove_line, rows
from test_removal_area import checksum
from test_rsync import create_line

FAKETIME = pathlib.Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")
GRACE = 72  # hours, wherever a removal must wait
HOUR = 3600
YEAR = 365 * 24 * HOUR

# FAULT_AT names where the fault strikes: "put-back" right after the rename that puts a backup back from its
# hidden name, "before-put-back" right before it; FAULT_COUNT at which such rename (the first by default).
# FAULT_DO names the fault: "KILL" or "INT" raise that signal (a kill, Ctrl-C), "EIO" or "ENOSPC" fail the sync
# of the next commit to the queue's log with that error, without syncing. The file FAULT_STRUCK is made as it
# strikes.
RESTORE_FAULT_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* Ctrl-C reaches a command started at a terminal: a test run in the background (whose shell ignores SIGINT
   for it, and so for its children) must not ignore it either. */
__attribute__((constructor)) static void as_at_a_terminal(void) {
  struct sigaction now;
  if (sigaction(SIGINT, NULL, &now) == 0 && now.sa_handler == SIG_IGN) signal(SIGINT, SIG_DFL);
}

static char committed[4096]; /* by descriptor: a commit written to it since its last sync */
static int steps = 0;
static int failing = 0;

static void at_step(const char *step) {
  const char *at = getenv("FAULT_AT"), *count = getenv("FAULT_COUNT"), *what = getenv("FAULT_DO");
  if (at == NULL || what == NULL || strcmp(at, step) != 0) return;
  if (++steps != (count != NULL ? atoi(count) : 1)) return;
  close(open(getenv("FAULT_STRUCK"), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (strcmp(what, "KILL") == 0) raise(SIGKILL);
  if (strcmp(what, "INT") == 0) raise(SIGINT);
  failing = strcmp(what, "EIO") == 0 ? EIO : ENOSPC;
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  static int (*next)(int, const char *, int, const char *, unsigned int);
  if (next == NULL) next = dlsym(RTLD_NEXT, "renameat2");
  int put_back = strncmp(from, ".cairnvault-removed-", 20) == 0;
  if (put_back) at_step("before-put-back");
  int done = next(from_dir, from, to_dir, to, flags);
  if (put_back && done == 0) at_step("put-back");
  return done;
}

/* SQLite writes each frame of its write-ahead log as a 24-byte header, then the page; the header of a
   commit's last frame holds the database's size in pages, that of any other frame 0. */
ssize_t pwrite64(int fd, const void *data, size_t size, off_t offset) {
  static ssize_t (*next)(int, const void *, size_t, off_t);
  if (next == NULL) next = dlsym(RTLD_NEXT, "pwrite64");
  const unsigned char *header = data;
  if (size == 24 && fd >= 0 && fd < (int)sizeof committed && (header[4] | header[5] | header[6] | header[7]))
    committed[fd] = 1;
  return next(fd, data, size, offset);
}

static int synced(int fd, int (*sync)(int)) {
  int commit = fd >= 0 && fd < (int)sizeof committed && committed[fd];
  if (commit) committed[fd] = 0;
  if (commit && failing != 0) {
    errno = failing;
    failing = 0;
    return -1;
  }
  return sync(fd);
}

int fsync(int fd) {
  static int (*next)(int);
  if (next == NULL) next = dlsym(RTLD_NEXT, "fsync");
  return synced(fd, next);
}

int fdatasync(int fd) {
  static int (*next)(int);
  if (next == NULL) next = dlsym(RTLD_NEXT, "fdatasync");
  return synced(fd, next);
}
"""


def restore_fault(test, directory, at, do, count=1):
    """The environment that loads the fault library into a queue command, and the file it makes as it strikes;
    skips without a C compiler."""
    env = preload_library(test, directory, "restore_fault", RESTORE_FAULT_SHIM)
    struck = pathlib.Path(directory) / "fault-struck"
    if struck.exists():
        struck.unlink()
    return {**env, "FAULT_AT": at, "FAULT_DO": do, "FAULT_COUNT": str(count), "FAULT_STRUCK": str(struck)}, struck


def queue_command(s, *args, env=None, config=None):
    """`cairnvault queue ARGS -c CONFIG` (the session's configuration by default), local times in UTC:
    (exit status, stdout, stderr)."""
    done = subprocess.run([BIN, "queue", *args, "-c", str(config or s.config_path)], capture_output=True,
                          text=True, timeout=TIMEOUT, env={**os.environ, "TZ": "UTC", **(env or {})})
    return done.returncode, done.stdout, done.stderr


def listed(listing):
    """{backup: state} of a `queue list` output; the backup as "module/dir"."""
    found = {}
    for line in listing.splitlines():
        if re.match(r"\d+ +\d{4}-", line):
            state, backup = line[42:].rsplit(" ", 1)
            found[backup] = state.strip()
    return found


def make_backups(module_dir, names):
    """A small backup of its own content under each name in `module_dir`: {name: checksum}."""
    sums = {}
    for name in names:
        make_tree(module_dir / name, files=6)
        (module_dir / name / "name").write_text(name)
        sums[name] = checksum(module_dir / name)
    return sums


def whereabouts(module_dir, sums):
    """{name: "back"} for a backup whole at its name and nowhere else, {name: "aside"} for one whole under a
    hidden name of its module only; anything else is said as it is."""
    hidden = [checksum(module_dir / name) for name in hidden_names(module_dir)]
    found = {}
    for name, digest in sums.items():
        back = (module_dir / name).is_dir() and checksum(module_dir / name) == digest
        aside = hidden.count(digest)
        found[name] = {(True, 0): "back", (False, 1): "aside"}.get((back, aside),
                                                                   f"{aside} times aside, at its name: {back}")
    return found


def phases(database_path):
    """{backup dir: phase} of the queued removals, read from the node's own record of each."""
    db = connect(database_path)
    try:
        return dict(db.execute("SELECT q.path, r.phase FROM backup_remove_queue q "
                               "LEFT JOIN cairnvault_removals r ON r.row_id = q.id").fetchall())
    finally:
        db.close()


def remove(test, s, module, names):
    """RemoveBackup of each of `names` in `module`, one after another (their rows in that order)."""
    for name in names:
        test.assertEqual(s.request(remove_line(f"rm-{module}-{name}", module, name))["fields"]["result"],
                         {"Success": 0}, name)


def removal_lines(s):
    """What the daemon (since its last start) said of freeing removals."""
    return [line for line in s.log_lines()
            if "Removing backup at" in line or "Removed backup at" in line or "The grace period of" in line]


class ClockSteps(unittest.TestCase):
    def clock_env(self, wall_offset, boot_too=False):
        """libfaketime with the wall clock `wall_offset` seconds off; the monotonic and boot clocks read the
        faked wall time with `boot_too`, else they are the machine's."""
        if not FAKETIME.exists():
            self.skipTest("libfaketime is missing (Debian's faketime package)")
        if SANITIZED:
            self.skipTest("libfaketime and the sanitizers' runtimes do not share a process")
        env = {"LD_PRELOAD": str(FAKETIME), "FAKETIME": f"{wall_offset:+d}"}
        return env if boot_too else {**env, "FAKETIME_DONT_FAKE_MONOTONIC": "1"}

    def restart_under(self, s, env):
        """The daemon killed and started again under `env`. A daemon whose wall clock stands outside the test
        certificates' 30 days never logs in: the removal worker runs all the same."""
        s.node.kill()
        s.node.wait()
        s.node_env = env
        s.start_node()
        s.wait_log("Starting connect to")

    def assert_grace_periods_end_on_running_time(self, s, env, wall_offset, accepted):
        """`queue list` under `env` shows the three removals in their grace period, each ending 72 hours of
        running time after it was accepted (after `accepted`), wherever the wall clock stands."""
        status, listing, errors = queue_command(s, "list", env=env)
        now = time.time()
        self.assertEqual((status, errors), (0, ""), listing)
        ends = re.findall(r"in its grace period until (\S+ \S+)", listing)
        self.assertEqual(len(ends), 3, listing)
        for end in ends:
            left = calendar.timegm(time.strptime(end, "%Y-%m-%d %H:%M:%S")) - (now + wall_offset)
            self.assertLessEqual(abs(left - GRACE * HOUR), now - accepted + 2, listing)

    def test_a_step_of_the_wall_clock_ends_no_grace_period_early_or_late(self):
        forward, back = self.clock_env(YEAR), self.clock_env(-YEAR)
        s = Session(self, debug=False, config={"removal": {"grace_hours": GRACE}})
        names = ["c1", "c2", "c3"]
        sums = make_backups(s.backup_dir / "m", names)
        s.start()
        accepted = time.time()
        remove(self, s, "m", names)

        # The wall clock a year ahead (a machine booted with a wrong hardware clock, then corrected): three
        # passes free nothing.
        self.restart_under(s, forward)
        year_ahead = time.localtime(time.time() + YEAR).tm_year
        self.assertEqual(int(s.log_lines()[0][1:5]), year_ahead, "the daemon's clock runs a year ahead")
        time.sleep(2 * PAUSE + 2)
        self.assertEqual(removal_lines(s), [])
        self.assertEqual(whereabouts(s.backup_dir / "m", sums), dict.fromkeys(names, "aside"))
        self.assert_grace_periods_end_on_running_time(s, forward, YEAR, accepted)
        # A year back: they wait no longer than their running time says.
        self.restart_under(s, back)
        self.assert_grace_periods_end_on_running_time(s, back, -YEAR, accepted)

        # 73 hours of running time later, with the wall clock now far behind when they were queued: freed,
        # one per pass.
        boot_later = time.clock_gettime(time.CLOCK_BOOTTIME) + (GRACE + 1) * HOUR - time.time()
        self.restart_under(s, self.clock_env(round(boot_later), boot_too=True))
        poll_until(lambda: rows(s.database_path) == [] and hidden_names(s.backup_dir / "m") == [],
                   "the three freed", timeout=3 * PAUSE + TIMEOUT)
        for name in names:
            s.wait_log(f"[cairnvault][INFO] Removed backup at {s.backup_dir / 'm' / name} (in ")
        self.assertEqual(sum("The grace period of" in line for line in removal_lines(s)), 3)


class RestoreIntoAnotherModule(unittest.TestCase):
    def test_a_device_link_in_the_modules_place_is_never_followed(self):
        s = Session(self, debug=False, config={"removal": {"grace_hours": GRACE}})
        sums = make_backups(s.backup_dir / "m3", ["a"])
        s.start()
        remove(self, s, "m3", ["a"])
        # A restore cut short before its backup went back, for the settling to meet.
        fault, struck = restore_fault(self, s.root, "before-put-back", "KILL")
        self.assertEqual(queue_command(s, "restore", "1", env=fault)[0], -9)
        self.assertTrue(struck.exists())
        self.assertEqual(phases(s.database_path)["a"], "restoring")

        # The whole module removed, and another client's device link made in its place.
        remove(self, s, "m3", [""])
        line = create_line("v2", "m4", dir="b", device_name="m3")
        self.assertEqual(s.request(line)["fields"]["result"], {"Success": 0})
        self.assertEqual(os.readlink(s.backup_dir / "m3"), "./m4", "the device link in m3's place")
        (module_aside,) = hidden_names(s.backup_dir)
        (backup_aside,) = hidden_names(s.backup_dir / module_aside)
        backup_aside = s.backup_dir / module_aside / backup_aside
        m4 = s.backup_dir / "m4"

        def assert_nothing_moved():
            self.assertEqual(sorted(str(p.relative_to(m4)) for p in m4.rglob("*")), ["b"], "nothing lands in m4")
            self.assertEqual(os.readlink(s.backup_dir / "m3"), "./m4")
            self.assertEqual(checksum(backup_aside), sums["a"], "the backup waits whole")
            self.assertEqual([r[1:3] for r in rows(s.database_path)], [("a", "m3"), ("", "m3")])

        s.restart_node()  # its settling meets the restore cut short
        assert_nothing_moved()
        refusals = [
            ("1", f"{s.backup_dir / 'm3' / 'a'} cannot be put back: a link stands in the way (a device link made in "
                  "its module's place since?); nothing was moved"),
            ("2", f"{s.backup_dir}/m3/ is taken (a backup was made again under its name); nothing was moved"),
        ]
        for row, refusal in refusals:
            with self.subTest(row=row):
                self.assertEqual(queue_command(s, "restore", row), (1, "", f"cairnvault queue restore: {refusal}\n"))
                assert_nothing_moved()
        status, listing, errors = queue_command(s, "list")
        self.assertEqual((status, errors), (0, ""))
        self.assertEqual(sorted(listed(listing)), ["m3/", "m3/a"], listing)


class RestoreCutShort(unittest.TestCase):
    """Whatever interrupts a restore, the backup ends either aside with its row, or back with its row gone."""

    # What cuts the restore short, after which step, and the command's exit status; where each backup is right
    # after, with the phases its row may be in (None: no row; a commit whose sync failed may still come back
    # once every connection to the queue is gone); what settles it: the daemon's next start, the next
    # `queue list`, or the same command again. The first restores every queued removal: it comes first.
    CUT = ("restoring",)
    CASES = [
        ("Ctrl-C during restore --all", ["--all"], ("put-back", "INT", 2), -2,
         {"b1": ("back", (None,)), "b2": ("back", CUT), "b3": ("aside", ("waiting",))}, "list"),
        ("killed right after its rename back", ["a"], ("put-back", "KILL", 1), -9, {"a": ("back", CUT)}, "daemon"),
        ("killed right before its rename back", ["e"], ("before-put-back", "KILL", 1), -9, {"e": ("aside", CUT)},
         "retry"),
        ("its last commit failing with EIO", ["c1"], ("put-back", "EIO", 1), 0, {"c1": ("back", CUT + (None,))},
         "daemon"),
        ("its last commit failing with ENOSPC", ["c2"], ("put-back", "ENOSPC", 1), 0,
         {"c2": ("back", CUT + (None,))}, "list"),
    ]

    def settle(self, s, settler, command):
        """What settling said: the restarted daemon's lines, or a command's output."""
        if settler == "daemon":
            s.restart_node()
            return "\n".join(s.log_lines())
        status, out, errors = queue_command(s, *(["list"] if settler == "list" else command))
        self.assertEqual((status, errors), (0, ""), out)
        return out

    def test_a_restore_cut_short_is_settled_either_way(self):
        s = Session(self, debug=False, config={"removal": {"grace_hours": GRACE}})
        module = s.backup_dir / "m"
        everything = {}
        s.start()
        for label, args, (at, do, count), status, right_after, settler in self.CASES:
            with self.subTest(label):
                sums = make_backups(module, right_after)
                everything.update(sums)
                remove(self, s, "m", right_after)
                ids = {r[1]: r[0] for r in rows(s.database_path)}
                command = ["restore", *(str(ids[a]) if a in ids else a for a in args)]
                fault, struck = restore_fault(self, s.root, at, do, count)
                self.assertEqual(queue_command(s, *command, env=fault)[0], status)
                self.assertTrue(struck.exists(), "the fault struck")
                self.assertEqual(whereabouts(module, sums), {n: w for n, (w, _) in right_after.items()})
                now = phases(s.database_path)
                for name, (_, allowed) in right_after.items():
                    self.assertIn(now.get(name), allowed, name)

                said = self.settle(s, settler, command)
                (cut,) = [n for n, (_, allowed) in right_after.items() if "restoring" in allowed]
                path, row = module / cut, ids[cut]
                if settler == "retry":
                    self.assertEqual(said, f"Settled {path} (row {row}): its restore was cut short before the backup "
                                           f"went back; it waits to be freed\nRestored {path} (row {row})\n")
                elif now.get(cut) == "restoring" and right_after[cut][1] == self.CUT:
                    self.assertIn(f"Settled {path} (row {row}): its restore was cut short after the backup went "
                                  "back; its removal is undone", said)

                status, listing, errors = queue_command(s, "list")
                self.assertEqual((status, errors), (0, ""))
                self.assertNotIn("Settled", listing, "settled once")
                where = whereabouts(module, everything)
                self.assertLessEqual(set(where.values()), {"aside", "back"}, where)
                self.assertEqual(sorted(listed(listing)), [f"m/{n}" for n, w in sorted(where.items()) if w == "aside"])

        # The grace period ends: the worker frees what waits, and nothing that was put back.
        waiting = [n for n, w in whereabouts(module, everything).items() if w == "aside"]
        s.config_overrides = merge(s.config_overrides, {"removal": {"grace_hours": 0}})
        s.write_config()
        s.restart_node()
        poll_until(lambda: rows(s.database_path) == [] and hidden_names(module) == [], "what waited freed",
                   timeout=(len(waiting) + 1) * PAUSE + TIMEOUT)
        freed = sorted(re.search(r"Removed backup at \S+/(\S+) \(in", line).group(1)
                       for line in removal_lines(s) if "Removed backup at" in line)
        self.assertEqual(freed, sorted(waiting))
        kept = {n: digest for n, digest in everything.items() if n not in waiting}
        self.assertEqual(whereabouts(module, kept), dict.fromkeys(kept, "back"))


class MistypedConfiguration(unittest.TestCase):
    def test_queue_commands_refuse_a_database_that_does_not_exist(self):
        s = Session(self, debug=False)
        make_backups(s.backup_dir / "m", ["first", "later"])
        s.start()
        remove(self, s, "m", ["first"])
        s.wait_log(f"Removed backup at {s.backup_dir / 'm' / 'first'}", timeout=PAUSE + TIMEOUT)

        commands = [["hold"], ["release"], ["list"], ["restore", "1"], ["restore", "--all"]]
        for missing in (s.root / "queue.sqlite", s.root / "nowhere" / "queue.sqlite3"):
            config = s.root / f"mistyped-{missing.parent.name}.toml"
            config.write_text(render_config(merge(s.config(), {"database_path": str(missing)})))
            for command in commands:
                with self.subTest(database=str(missing), command=command):
                    refusal = (f"cairnvault queue {command[0]}: there is no queue database at {missing} (No such "
                               "file or directory (os error 2)): is database_path right? The daemon makes it at its "
                               "first start\n")
                    existed = missing.parent.exists()
                    self.assertEqual(queue_command(s, *command, config=config), (1, "", refusal))
                    self.assertEqual(missing.parent.exists(), existed)
                    made = [p for p in (f"{missing}", f"{missing}-wal", f"{missing}-shm", f"{missing}.lock")
                            if os.path.lexists(p)]
                    self.assertEqual(made, [], "nothing made")

        # The hold went nowhere: the daemon goes on freeing its real queue.
        status, listing, _ = queue_command(s, "list")
        self.assertEqual(status, 0)
        self.assertNotIn("held", listing)
        remove(self, s, "m", ["later"])
        s.wait_log(f"Removed backup at {s.backup_dir / 'm' / 'later'}", timeout=PAUSE + TIMEOUT)


class DecimalIds(unittest.TestCase):
    def test_an_id_is_decimal_digits_or_refused(self):
        s = Session(self, debug=False, config={"removal": {"grace_hours": GRACE}})
        names = [f"i{n:02}" for n in range(1, 11)]
        sums = make_backups(s.backup_dir / "m", names)
        s.start()
        remove(self, s, "m", names)
        self.assertEqual([r[:2] for r in rows(s.database_path)], [(n, f"i{n:02}") for n in range(1, 11)])
        invalid = "an id is the decimal digits `queue list` shows"
        cases = [  # the id given, its exit status, what it says
            ("010", 0, f"Restored {s.backup_dir / 'm' / 'i10'} (row 10)\n"),
            ("0x3", 105, invalid),
            ("9223372036854775808", 105, invalid),  # 2^63
            ("18446744073709551617", 105, invalid),
            ("", 105, invalid),
            ("9223372036854775807", 1, "no queued removal has the id 9223372036854775807"),
        ]
        for id, expected, says in cases:
            with self.subTest(id=id):
                before = rows(s.database_path)
                status, out, errors = queue_command(s, "restore", id)
                self.assertEqual(status, expected, out + errors)
                self.assertIn(says, out + errors)
                if status != 0:
                    self.assertEqual(rows(s.database_path), before, "nothing restored")
        self.assertEqual(whereabouts(s.backup_dir / "m", sums),
                         {name: "back" if name == "i10" else "aside" for name in names})


class MeasuredBytes(unittest.TestCase):
    def session(self, grace_hours, count):
        """A session writing its metrics every second; `count` backups whose files hold known bytes in all:
        {name: bytes}."""
        s = Session(self, debug=False)
        self.metrics = s.root / "cairnvault.prom"
        s.config_overrides = {"metrics": {"textfile": str(self.metrics), "interval_seconds": 1},
                              "removal": {"grace_hours": grace_hours}}
        sizes = {}
        for i in range(count):
            backup = s.backup_dir / "m" / f"s{i:02}"
            (backup / "deeper").mkdir(parents=True)
            (backup / "data").write_bytes(b"d" * (4096 * (i + 1)))
            (backup / "deeper" / "more").write_bytes(b"m" * (i + 7))
            sizes[backup.name] = 4096 * (i + 1) + i + 7
        s.start()
        return s, sizes

    def area_bytes(self):
        samples = read_samples(self.metrics)
        return value(samples, "cairnvault_removal_area_bytes") if samples else None

    def test_the_bytes_of_a_burst_show_while_it_waits(self):
        s, sizes = self.session(grace_hours=0, count=10)
        remove(self, s, "m", sizes)
        answered = time.monotonic()

        def shows_what_waits():
            waiting = [name for name, phase in phases(s.database_path).items() if phase == "waiting"]
            return len(waiting) >= len(sizes) // 2 and self.area_bytes() == sum(sizes[n] for n in waiting)

        # The measurer looks for new removals every 10 s while it has none; the worker frees one per pass
        # meanwhile.
        poll_until(shows_what_waits, "the metric at the bytes that wait", timeout=2 * PAUSE)
        print(f"\nthe bytes of {len(sizes)} removals shown {time.monotonic() - answered:.1f} s after their answers")

    def test_dozens_waiting_out_their_grace_period_are_all_measured_within_a_minute(self):
        s, sizes = self.session(grace_hours=GRACE, count=36)
        remove(self, s, "m", sizes)
        answered = time.monotonic()
        poll_until(lambda: self.area_bytes() == sum(sizes.values()), "every waiting removal measured", timeout=60)
        print(f"\n{len(sizes)} removals measured {time.monotonic() - answered:.1f} s after their answers")
        status, listing, _ = queue_command(s, "list")
        self.assertEqual(status, 0)
        self.assertEqual(len(listed(listing)), len(sizes))
        self.assertNotRegex(listing, r"\n\d+ +\S+ \S+ +- ", "a size for every one")


class ReaderOfTheQueue(unittest.TestCase):
    def test_an_open_read_transaction_elsewhere_holds_up_no_answer(self):
        if shutil.which("sqlite3") is None:
            self.skipTest("the sqlite3 shell is missing")
        s = Session(self, debug=False)
        make_backups(s.backup_dir / "m", ["r1", "r2", "r3"])
        s.start()
        remove(self, s, "m", ["r1"])
        poll_until(lambda: rows(s.database_path) == [], "the first freed", timeout=PAUSE + TIMEOUT)

        # An operator's shell inside BEGIN, its read transaction begun by a SELECT, left open.
        shell = subprocess.Popen(["sqlite3", str(s.database_path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        self.addCleanup(lambda: (shell.kill(), shell.wait(), shell.stdout.close()))
        shell.stdin.write("BEGIN;\nSELECT 'reading', count(*) FROM backup_remove_queue;\n")
        shell.stdin.flush()
        self.assertEqual(shell.stdout.readline(), "reading|0\n")

        # A generous bound: the busy timeout that held every answer up was 60 s.
        for name in ("r2", "r3"):
            started = time.monotonic()
            reply = s.request(remove_line(name, "m", name), timeout=20)
            self.assertEqual(reply["fields"]["result"], {"Success": 0})
            print(f"\nRemoveBackup answered in {time.monotonic() - started:.3f} s beside the open read transaction")
        s.wait_log(f"Removed backup at {s.backup_dir / 'm' / 'r2'}", timeout=PAUSE + TIMEOUT)
        shell.stdin.write("COMMIT;\n.quit\n")
        shell.stdin.close()
        self.assertEqual(shell.wait(TIMEOUT), 0)


if __name__ == "__main__":
    unittest.main()
