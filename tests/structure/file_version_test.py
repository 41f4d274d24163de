"""The numeric file version that Windows' installers compare grows with
every commit, in the order of the text version, and every field fits the
16 bits the version resource gives it."""
import os
import subprocess
import unittest

SOURCE = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
RULE = os.path.join(SOURCE, "cmake", "file_version.cmake")


def numeric(source_id):
    run = subprocess.run(["cmake", "-DSOURCE_ID=" + source_id, "-DMAJOR=0", "-DMINOR=1", "-P", RULE],
                         stderr=subprocess.PIPE, check=True, timeout=60)
    return tuple(int(field) for field in run.stderr.decode().strip().split("."))


class FileVersion(unittest.TestCase):
    def test_each_later_commit_has_a_greater_number(self):
        # In commit order: the plain release, then commits two seconds
        # apart, across a midnight, a month's end and a leap day.
        ids = ["", "20260101000000.a", "20260101000002.b", "20261231235959.c", "20270101000000.d",
               "20270104131933.e", "20280229120000.f", "20280301000000.a", "20991231235959.b"]
        versions = [numeric(i) for i in ids]
        self.assertEqual(versions[0], (0, 1, 0, 0))
        self.assertEqual(versions[1], (0, 1, 1, 0))
        self.assertEqual(versions[5], (0, 1, 369, 23986))
        self.assertEqual(versions, sorted(set(versions)))
        self.assertTrue(all(0 <= field <= 65535 for version in versions for field in version), versions)


if __name__ == "__main__":
    unittest.main(verbosity=2)
