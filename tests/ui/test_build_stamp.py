"""Tarnwick.exe's build stamp (the About box's build date and time) is that
of its link: relinked with no source changed, the program carries the date
and time of the new link. The test relinks the build tree's own program."""
import datetime
import os
import re
import subprocess
import time
import unittest

# The stamp's two texts as the program holds them: "Dec 16 2026" (one blank
# before a one-digit day) and "05:42:07", each ended by its NUL.
DATE = re.compile(rb"(?<![A-Za-z])((?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
                  rb" [1-9]\d? \d{4})\0")
TIME = re.compile(rb"(?<![\d:])((?:[01]\d|2[0-3]):[0-5]\d:[0-5]\d)\0")


def stamp_of(path):
    """The build stamp in a program file, as a datetime."""
    with open(path, "rb") as f:
        data = f.read()
    dates, times = set(DATE.findall(data)), set(TIME.findall(data))
    assert len(dates) == 1 and len(times) == 1, (dates, times)
    text = b" ".join((dates.pop(), times.pop())).decode()
    return datetime.datetime.strptime(text, "%b %d %Y %H:%M:%S")


class BuildStampTest(unittest.TestCase):

    def test_every_link_stamps_its_own_date_and_time(self):
        exe = os.environ["TARNWICK_EXE"]
        build = os.environ["TARNWICK_BUILD_DIR"]
        cmake = os.environ.get("CMAKE_COMMAND", "cmake")
        old = stamp_of(exe)
        # The relink starts in a later second than the last link ended, so an
        # old stamp (made at or before that link) reads as earlier.
        linked = int(os.path.getmtime(exe))
        while int(time.time()) <= linked:
            time.sleep(0.05)
        before = datetime.datetime.now().replace(microsecond=0)

        # Nothing changed: removing the program is what makes it link again.
        os.remove(exe)
        subprocess.run([cmake, "--build", build, "--target", "Tarnwick"], check=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        new = stamp_of(exe)
        self.assertGreaterEqual(new, before, "old stamp %s" % old)
        self.assertLessEqual(new, datetime.datetime.now())


if __name__ == "__main__":
    unittest.main(verbosity=2)
