"""Background work gives way to the rsync daemon's writes: the daemon starts `find` at idle I/O priority and
nice 10, while its own threads that answer requests keep the usual priorities."""

import pathlib
import unittest

from harness import Session

# Notes its I/O scheduling class and nice value, then does the real work.
RECORDING_FIND = """#!/bin/sh
{ ionice -p $$; cut -d' ' -f19 /proc/$$/stat; } > "$0.priority"
exec /usr/bin/find "$@"
"""


def thread_nice_values(pid):
    """The nice value of every thread of the process (field 19 of its stat line)."""
    values = []
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        stat = (task / "stat").read_text()
        values.append(int(stat[stat.rindex(")") + 2:].split()[16]))
    return values


class BackgroundPriority(unittest.TestCase):
    def test_find_runs_at_idle_io_priority_and_nice_10_and_the_daemon_keeps_its_own(self):
        s = Session(self)
        find = s.fake_program("find", RECORDING_FIND)
        (s.backup_dir / "m" / "d").mkdir(parents=True)
        (s.backup_dir / "m" / "d" / "a").write_bytes(b"a" * 12)
        s.start()

        self.assertEqual(s.request("BackupSize module=m dir=d id=size")["fields"]["result"], {"Success": 12})
        self.assertEqual(pathlib.Path(f"{find}.priority").read_text().split("\n"), ["idle", "10", ""])
        # find lowered itself; of the daemon's threads only the background pool's (the removal worker's
        # passes) give way, those answering requests do not.
        self.assertEqual(s.request("ListBackup module=m dir=d id=list")["fields"]["result"],
                         {"Success": [{"File": "a"}]})
        nice = thread_nice_values(s.node.pid)
        self.assertLessEqual(nice.count(10), 2, nice)
        self.assertEqual(nice.count(0), len(nice) - nice.count(10), nice)


if __name__ == "__main__":
    unittest.main()
