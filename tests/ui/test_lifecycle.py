"""The Windows program's life: first start, single instance, Shutdown, a busy
port, a tray window closed from outside, and the end of the user's session."""
import socket

from tarnwick_ui import (BANNER, BOX_HITS, STATUS_OK, SWITCHES, TOTAL_LABEL, WM_CLOSE,
                         WM_ENDSESSION, TarnwickTestCase, Wine, answer_lines,
                         closed_without_answer, finger_raw, handle, main, port_listening,
                         wait_until)


def dword(n):
    return ("dword", n)


class LifecycleTest(TarnwickTestCase):

    def test_first_run_answers_the_banner_and_creates_the_key_at_exit(self):
        self.set_settings(None)
        program = self.start_program()
        self.assertEqual(finger_raw(b"\r\n"), BANNER)
        self.assertEqual(finger_raw(b"alice\r\n"), BANNER)
        self.assertEqual(self.shutdown(program), 0)
        # Saving creates the missing key (all five switches off).
        self.assertEqual(self.stored_settings(), {name: dword(0) for name in SWITCHES})

    def test_shutdown_stops_serving_removes_the_icon_and_writes_the_switches(self):
        # 7 loads as on and is written back as 1; a missing value is created.
        self.set_settings({"MachineName": 7, "UserName": 0, "LocalDate": 1, "UTCDate": 1})
        program = self.start_program()
        tray = handle(self.driver.tray())
        self.assertTrue(self.driver.icon_registered(tray))
        lines = answer_lines(finger_raw(b"\r\n"))
        self.assertEqual([line.split(b":")[0] for line in lines],
                         [b"Machine", b"LocalTime", b"UTC"])
        # A client that never sends its request is closed without an answer.
        silent = socket.create_connection(("127.0.0.1", 79), timeout=60)
        self.addCleanup(silent.close)
        dialog = self.open_status_dialog()
        self.assertTrue(wait_until(lambda: self.driver.text(dialog, TOTAL_LABEL) == "2",
                                   timeout=30))

        self.assertEqual(self.shutdown(program), 0)
        self.assertTrue(closed_without_answer(silent))
        self.assertEqual(self.driver.tray(), {})
        self.assertFalse(self.driver.icon_registered(tray))
        self.assertFalse(port_listening())
        self.assertEqual(self.stored_settings(), {
            "MachineName": dword(1), "UserName": dword(0), "LocalDate": dword(1),
            "UTCDate": dword(1), "HitCount": dword(0)})

        # A new instance starts normally afterwards.
        again = self.start_program()
        self.assertEqual(len(answer_lines(finger_raw(b"\r\n"))), 3)
        self.assertEqual(self.shutdown(again), 0)

    def check_only_one_instance_box(self, box):
        self.assertEqual(box["text"], "Only one instance can run at a time!")
        self.assertEqual(box["caption"], "Tarnwick")
        self.assertEqual(box["box"]["topmost"], "1")  # system modal
        self.assertEqual(box["buttons"], [(1, "OK")])
        self.assertTrue(box["icon"])

    def test_second_instance_is_refused_and_writes_nothing_back(self):
        self.set_settings({"MachineName": 0, "UserName": 0, "LocalDate": 0, "UTCDate": 0,
                           "HitCount": 7})
        first = self.start_program()
        second = self.start_program(wait_serving=False)
        boxes = wait_until(self.driver.message_boxes, timeout=60)
        self.assertEqual(len(boxes), 1, boxes)
        box = boxes[0]
        self.check_only_one_instance_box(box)
        self.assertTrue(second.running())
        # The first keeps serving meanwhile.
        self.assertEqual(finger_raw(b"\r\n"), b"HitCount: 1\r\n")

        # While the box is up, the user turns the hit count off in the
        # first's dialog and shuts the first down: it saves the change.
        dialog = self.open_status_dialog()
        self.driver.run("click", dialog, BOX_HITS)
        self.driver.run("click", dialog, STATUS_OK)
        self.assertTrue(self.wait_closed(dialog))
        self.assertEqual(self.shutdown(first), 0)
        self.assertEqual(self.driver.reg_get("HitCount"), dword(0))

        # Dismissing the refused instance's box writes nothing back.
        self.driver.run("click", handle(box["box"]), 1)
        self.assertEqual(second.wait(timeout=60), 0)
        self.assertEqual(self.stored_settings(), {name: dword(0) for name in SWITCHES})

    def test_two_starts_at_once_one_serves_and_the_other_is_refused(self):
        self.set_settings({"HitCount": 7})
        starts = [self.start_program(wait_serving=False) for _ in range(2)]
        boxes = wait_until(self.driver.message_boxes, timeout=60)
        self.assertEqual(len(boxes), 1, boxes)
        self.check_only_one_instance_box(boxes[0])
        self.assertTrue(wait_until(self.driver.tray, timeout=60))
        self.assertTrue(wait_until(port_listening, timeout=60))
        self.driver.run("click", handle(boxes[0]["box"]), 1)
        # The refused one ends; the other serves on.
        self.assertTrue(wait_until(lambda: sum(p.running() for p in starts) == 1, timeout=60))
        refused = next(p for p in starts if not p.running())
        serving = next(p for p in starts if p.running())
        self.assertEqual(refused.wait(timeout=0), 0)
        self.assertEqual(finger_raw(b"\r\n"), b"HitCount: 1\r\n")
        self.assertEqual(self.driver.reg_get("HitCount"), dword(7))
        self.assertEqual(self.shutdown(serving), 0)
        self.assertEqual(self.driver.reg_get("HitCount"), dword(1))

    def test_start_that_loses_the_race_for_the_mutex_is_refused(self):
        # A second start is held just before it creates the instance mutex,
        # having found none; a first start then comes up and serves. The
        # held start's creation finds the first's mutex.
        self.set_settings({"HitCount": 7})
        rc, records = self.driver.run("start-held", Wine.path(self.tarnwick_exe), "Tarnwick",
                                      timeout=120)
        self.assertEqual(rc, 0, records)
        # However the test ends, the held program ends with it.
        self.addCleanup(self.driver.run, "held-exit", 0, "end", timeout=120)
        first = self.start_program()
        rc, records = self.driver.run("release-held")
        self.assertEqual(rc, 0, records)
        boxes = wait_until(self.driver.message_boxes, timeout=60)
        self.assertEqual(len(boxes), 1, boxes)
        self.check_only_one_instance_box(boxes[0])
        self.driver.run("click", handle(boxes[0]["box"]), 1)
        self.assertEqual(self.driver.first("held-exit", 60000, timeout=120).get("exit"), "0")
        # The first serves on, and nothing was written back.
        self.assertEqual(finger_raw(b"\r\n"), b"HitCount: 1\r\n")
        self.assertEqual(self.driver.reg_get("HitCount"), dword(7))
        self.assertEqual(self.shutdown(first), 0)

    def test_busy_port_shows_the_engine_message_and_exits_non_zero(self):
        self.set_settings({"HitCount": 7})
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(blocker.close)
        # Reuse only passes by earlier connections' TIME_WAIT; a listener
        # keeps the port taken all the same.
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", 79))
        blocker.listen(1)
        program = self.start_program(wait_serving=False)
        boxes = wait_until(self.driver.message_boxes, timeout=60)
        self.assertEqual(len(boxes), 1, boxes)
        self.assertIn("Bind failed. Port already in use?", boxes[0]["text"])
        self.assertEqual(boxes[0]["caption"], "Tarnwick")
        self.assertEqual(self.driver.tray(), {})
        self.driver.run("click", handle(boxes[0]["box"]), 1)
        self.assertEqual(program.wait(timeout=60), 1)
        # The switches are written back even so.
        self.assertEqual(self.driver.reg_get("HitCount"), dword(1))

    def test_tray_window_closed_from_outside_ends_the_program_cleanly(self):
        self.set_settings({"UTCDate": 7})
        program = self.start_program()
        tray = handle(self.driver.tray())
        self.driver.run("post", tray, WM_CLOSE, 0, 0)
        self.assertEqual(program.wait(timeout=120), 0)
        self.assertFalse(self.driver.icon_registered(tray))
        self.assertFalse(port_listening())
        self.assertEqual(self.driver.reg_get("UTCDate"), dword(1))
        self.assertEqual(self.driver.reg_get("HitCount"), dword(0))

    def test_end_of_session_stops_the_engine_and_saves_before_answering(self):
        self.set_settings({name: 0 for name in SWITCHES})
        program = self.start_program()
        # Turn the hit count on in the dialog: only in memory so far.
        dialog = self.open_status_dialog()
        self.driver.run("click", dialog, BOX_HITS)
        self.driver.run("click", dialog, STATUS_OK)
        self.assertTrue(self.wait_closed(dialog))
        self.assertEqual(finger_raw(b"\r\n"), b"HitCount: 1\r\n")
        self.assertEqual(self.driver.reg_get("HitCount"), dword(0))

        # wParam 0: the session goes on; nothing happens.
        rc, _ = self.driver.run("send", "tray", WM_ENDSESSION, 0, 0)
        self.assertEqual(rc, 0)
        self.assertEqual(self.driver.reg_get("HitCount"), dword(0))
        self.assertEqual(finger_raw(b"\r\n"), b"HitCount: 2\r\n")

        # wParam 1: by the time the message is answered the switch is stored
        # and port 79 is closed.
        rc, _ = self.driver.run("send", "tray", WM_ENDSESSION, 1, 0)
        self.assertEqual(rc, 0)
        self.assertEqual(self.driver.reg_get("HitCount"), dword(1))
        self.assertFalse(port_listening())
        self.assertEqual(self.shutdown(program), 0)


if __name__ == "__main__":
    main()
