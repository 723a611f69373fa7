"""Background work gives way to the rsync daemon: the daemon starts `find` at the lowest CPU class
(SCHED_IDLE), idle I/O priority and nice 10, its pool for background work (the removal worker's passes,
the tree removal among them) runs at the same, while its own threads that answer requests keep the usual
priorities. (df, which runs by its absolute path, is checked with a stand-in in the unit tests.)"""

import pathlib
import unittest

from harness import Session, poll_until

# Notes its I/O scheduling class, nice value and CPU scheduling policy, then does the real work.
RECORDING = """#!/bin/sh
{ ionice -p $$; cut -d' ' -f19,41 /proc/$$/stat; } > "$0.priority"
exec /usr/bin/find "$@"
"""
SCHED_OTHER, SCHED_IDLE = 0, 5
BACKGROUND = (10, SCHED_IDLE)
USUAL = (0, SCHED_OTHER)


def thread_priorities(pid):
    """The (nice value, scheduling policy) of every thread of the process (fields 19 and 41 of its stat line);
    a thread that ends meanwhile is left out."""
    values = []
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            stat = (task / "stat").read_text()
        except (FileNotFoundError, ProcessLookupError):
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        values.append((int(fields[16]), int(fields[38])))
    return values


class BackgroundPriority(unittest.TestCase):
    def test_find_and_the_background_pool_run_at_background_priority_and_the_rest_at_the_usual(self):
        s = Session(self)
        find = s.fake_program("find", RECORDING)
        (s.backup_dir / "m" / "d").mkdir(parents=True)
        (s.backup_dir / "m" / "d" / "a").write_bytes(b"a" * 12)
        s.start()

        self.assertEqual(s.request("BackupSize module=m dir=d id=size")["fields"]["result"], {"Success": 12})
        self.assertEqual(pathlib.Path(f"{find}.priority").read_text().split("\n"), ["idle", "10 5", ""])
        # find lowered itself; of the daemon's threads only the background pool's give way (the
        # removal worker's passes, each of which keeps a pool thread for a few seconds), those answering
        # requests do not.
        self.assertEqual(s.request("ListBackup module=m dir=d id=list")["fields"]["result"],
                         {"Success": [{"File": "a"}]})

        def with_a_background_thread():
            found = thread_priorities(s.node.pid)
            return found if BACKGROUND in found else None

        seen = poll_until(with_a_background_thread, "a thread of the background pool", timeout=60)
        self.assertLessEqual(seen.count(BACKGROUND), 2, seen)
        self.assertEqual(seen.count(USUAL), len(seen) - seen.count(BACKGROUND), seen)


if __name__ == "__main__":
    unittest.main()
