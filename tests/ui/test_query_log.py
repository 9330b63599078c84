"""The Windows program over IPv6 and its query log: the LogFile value (REG_SZ)
under the program's key names the file; a log that cannot be opened is named
in a message box and the program serves without it."""
import os
import re
import tempfile

from tarnwick_ui import (BANNER, SETTINGS_KEY, TarnwickTestCase, Wine, finger_raw, handle, main,
                         wait_until)

LINE = re.compile(r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\S+) (\d+) "(.*)" (.*)$')


def log_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        return f.read().decode("ascii").splitlines()


class QueryLogTest(TarnwickTestCase):

    def set_log_file(self, windows_path):
        self.set_settings({"MachineName": 0})
        rc, _ = self.driver.run("reg", SETTINGS_KEY, "set", "LogFile", "sz", windows_path)
        self.assertEqual(rc, 0)

    def test_ipv6_and_the_log_named_in_the_registry(self):
        folder = tempfile.mkdtemp(prefix="tarnwick-querylog-")
        path = os.path.join(folder, "query.log")
        self.set_log_file(Wine.path(path))
        program = self.start_program()
        # ::1 is answered exactly as 127.0.0.1.
        self.assertEqual(finger_raw(b"/W alice\r\n", host="::1"), b"Query: alice\r\n")
        self.assertEqual(finger_raw(b"/W alice\r\n"), b"Query: alice\r\n")
        self.assertEqual(finger_raw(b"\r\n", host="::1"), BANNER)
        self.assertTrue(wait_until(lambda: len(log_lines(path)) == 3, timeout=30), log_lines(path))
        self.assertEqual(self.shutdown(program), 0)
        parsed = [LINE.match(line) for line in log_lines(path)]
        self.assertTrue(all(parsed), log_lines(path))
        self.assertEqual([(m.group(1), m.group(3), m.group(4)) for m in parsed], [
            ("::1", "/W alice", "answered Query"),
            ("127.0.0.1", "/W alice", "answered Query"),
            ("::1", "", "answered banner")])
        # The value is the user's: saving the switches keeps it.
        self.assertEqual(self.driver.reg_get("LogFile"), ("sz", Wine.path(path)))

    def test_a_log_that_cannot_be_opened_is_named_and_the_program_serves_on(self):
        missing = Wine.path(os.path.join(tempfile.gettempdir(), "tarnwick-no-such-folder",
                                         "query.log"))
        self.set_log_file(missing)
        program = self.start_program(wait_serving=False)
        boxes = wait_until(self.driver.message_boxes, timeout=60)
        self.assertEqual(len(boxes), 1, boxes)
        text = boxes[0]["text"]
        self.assertIn("cannot open its query log", text)
        self.assertIn(missing, text)
        self.assertIn("It serves without a log.", text)
        # The system's reason stands between the path and the last sentence.
        reason = text.split(missing, 1)[1].split("It serves without a log.")[0].strip()
        self.assertTrue(reason, text)
        self.driver.run("click", handle(boxes[0]["box"]), 1)
        self.assertTrue(wait_until(self.driver.tray, timeout=60))
        self.assertEqual(finger_raw(b"\r\n"), BANNER)
        self.assertEqual(self.shutdown(program), 0)


if __name__ == "__main__":
    main()
