"""Start-up steps of the Windows program that fail: the engine cannot be
initialised, the tray window's class cannot be registered, the tray window
cannot be created (TarnwickFaults.exe makes the step fail), and a start with
no display at all, where no window can be made for real."""
import os

from tarnwick_ui import (TarnwickTestCase, handle, main, port_listening, wait_until)


def dword(n):
    return ("dword", n)


class StartFaultsTest(TarnwickTestCase):

    def test_engine_that_cannot_initialise_names_port_79_and_exits_1(self):
        self.set_settings({"HitCount": 7})
        program = self.start_program(wait_serving=False, exe=self.faults_exe,
                                     extra_env={"TARNWICK_FAULT": "engine-init"})
        boxes = wait_until(self.driver.message_boxes, timeout=60)
        self.assertEqual(len(boxes), 1, boxes)
        self.assertEqual(boxes[0]["text"],
                         "Tarnwick cannot serve Finger on TCP port 79.\r\n\r\n"
                         "The socket server engine could not be initialised.")
        self.assertEqual(self.driver.tray(), {})
        self.driver.run("click", handle(boxes[0]["box"]), 1)
        self.assertEqual(program.wait(timeout=60), 1)
        self.assertEqual(self.driver.reg_get("HitCount"), dword(1))

    def test_no_tray_window_stops_the_engine_tells_the_user_saves_and_exits_1(self):
        for fault in ("tray-class", "tray-window"):
            with self.subTest(fault=fault):
                self.set_settings({"HitCount": 7})
                program = self.start_program(wait_serving=False, exe=self.faults_exe,
                                             extra_env={"TARNWICK_FAULT": fault})
                try:
                    self.check_no_tray_window(program)
                finally:
                    program.kill()  # one that failed the case leaves none behind

    def check_no_tray_window(self, program):
        wait_until(lambda: self.driver.message_boxes() or not program.running(), timeout=60)
        boxes = self.driver.message_boxes()
        self.assertTrue(boxes, "no message box; exit code %s" % program.process.poll())
        box = boxes[0]
        self.assertTrue(box["text"].startswith(
            "Tarnwick cannot show its icon in the notification area"), box["text"])
        self.assertEqual(box["caption"], "Tarnwick")
        # The engine is stopped before the box is shown.
        self.assertFalse(port_listening())
        self.assertEqual(self.driver.tray(), {})
        self.driver.run("click", handle(box["box"]), 1)
        self.assertEqual(program.wait(timeout=60), 1)
        self.assertEqual(self.driver.reg_get("HitCount"), dword(1))

    def test_start_without_a_display_exits_1_and_saves(self):
        # Without a display no window can be made (nor a box shown): the
        # program must end rather than serve with no icon.
        self.set_settings({"HitCount": 7})
        program = self.start_program(wait_serving=False, extra_env={"DISPLAY": None})
        self.assertEqual(program.wait(timeout=120), 1)
        self.assertFalse(port_listening())
        self.assertEqual(self.driver.reg_get("HitCount"), dword(1))


if __name__ == "__main__":
    main()
