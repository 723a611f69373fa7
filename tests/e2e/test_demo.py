"""README's first command, without its install and build steps: the whole demo session runs against the
binaries under test, every request gets its reply, and nothing is left running or lying around."""

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ["CAIRNVAULT_SOURCE_DIR"])


class Demo(unittest.TestCase):
    def test_session_runs_to_the_end(self):
        with tempfile.TemporaryDirectory() as tmp:
            env = {**os.environ, "TMPDIR": tmp, "CAIRNVAULT_BIN_DIR": os.environ["CAIRNVAULT_BIN_DIR"],
                   "CAIRNVAULT_BIN": os.environ["CAIRNVAULT_BIN"]}
            result = subprocess.run([str(SOURCE / "scripts" / "demo"), "--no-build"], env=env,
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180)
            out = result.stdout
            self.assertEqual(result.returncode, 0, out + result.stderr)
            self.assertEqual(result.stderr, "")
            replies = re.findall(r"node -> server : (\w+) id=\"\d+\" result=\{\"(Success)\"", out)
            self.assertEqual([variant for variant, _ in replies],
                             ["StorageInfo", "CreateRsyncEndpoint", "BackupSize", "BackupSize", "ListBackup",
                              "ListBackup", "GetAlc", "RemoveBackup"], out)
            self.assertIn("Auth Success(0)", out)
            self.assertRegex(out, r"2024-03-07 exists: False; waiting in .*\n   its space is freed, [\d.]+ s after the request")
            self.assertIn("device link: ", out)
            self.assertRegex(out, r'GetAlc id="\d+" result=\{"Success": \{"[^}]*docs/report.txt')
            # Only the copy of the log file stays; the workspace is gone.
            left = sorted(p.name for p in Path(tmp).iterdir())
            self.assertEqual(len(left), 1, left)
            self.assertTrue(left[0].startswith("cairnvault-demo-log-"), left)
            log = next(Path(tmp, left[0]).iterdir()).read_text()
            self.assertIn("Got packet", log)
            self.assertNotIn("rsync-pw-1", log + out)


if __name__ == "__main__":
    unittest.main()
