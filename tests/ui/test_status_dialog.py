"""The status and settings dialog: its template, statistics, the five
switches, the ways it closes (and the one that does not), and the About item
of its system menu."""
import math
import time

from tarnwick_ui import (ABOUT_OK, BOX_HITS, BOX_LOCAL, BOX_MACHINE, BOX_USER, BOX_UTC, BANNER,
                         LAST_LABEL, SC_CLOSE, SC_KEYMENU, STATUS_CANCEL, STATUS_OK, SWITCHES,
                         TOTAL_LABEL, WM_SYSCOMMAND, TarnwickTestCase, answer_lines, drawn_icon,
                         finger_client, finger_raw, handle, main, wait_until, x_window_icon)

WS_VISIBLE, WS_CLIPSIBLINGS, DS_3DLOOK = 0x10000000, 0x04000000, 0x4
WS_CHILD_VISIBLE, WS_TABSTOP, WS_GROUP = 0x50000000, 0x00010000, 0x00020000
DIALOG_STYLE = 0x80000000 | 0x00C00000 | 0x00080000 | 0x80 | 0x40  # popup caption sysmenu
                                                                     # modalframe setfont
# The template: id (None: no id), class, style, text, x, y, width, height.
TEMPLATE = [
    (1001, "Button", WS_TABSTOP | 0x1, "Ok", 188, 72, 50, 14),
    (1002, "Button", WS_TABSTOP, "Cancel", 125, 72, 50, 14),
    (None, "Button", 0x7, "Statistics", 125, 7, 113, 59),
    (None, "Button", 0x7, "Settings", 7, 7, 112, 78),
    (1018, "Button", WS_TABSTOP | 0x3, "Send user name", 15, 32, 67, 10),
    (1019, "Button", WS_TABSTOP | 0x3, "Send machine name", 15, 20, 81, 10),
    (1020, "Button", WS_TABSTOP | 0x3, "Send local date && Time", 15, 44, 89, 10),
    (1021, "Button", WS_TABSTOP | 0x3, "Send UTC date && time", 15, 56, 86, 10),
    (1023, "Button", WS_TABSTOP | 0x3, "Send hit-count", 15, 68, 62, 10),
    (None, "Static", WS_GROUP, "Total Connections:", 130, 18, 60, 8),
    (None, "Static", WS_GROUP, "Last Connection:", 130, 40, 54, 8),
    (1028, "Static", WS_GROUP, None, 138, 28, 95, 8),
    (1029, "Static", WS_GROUP, None, 138, 50, 95, 8),
]
# Check box -> the answer line it switches on, in the answer's order.
BOX_LINES = [(BOX_MACHINE, b"Machine"), (BOX_USER, b"Username"), (BOX_LOCAL, b"LocalTime"),
             (BOX_UTC, b"UTC"), (BOX_HITS, b"HitCount")]


def mul_div(a, b, c):
    """Windows' MulDiv: a * b / c rounded half away from zero."""
    return int(math.floor(a * b / c + 0.5))


def centred_position(screen, w, h):
    """Where CenterWindow puts a w x h window, from the monitor under the
    cursor, half a caption above the centre, rounding toward zero."""
    left, top, right, bottom = (int(v) for v in screen["monitor"].split(","))
    caption = int(screen["caption"])
    return (left + int((right - left - w) / 2), top + int((bottom - top - h - caption) / 2))


class StatusDialogTest(TarnwickTestCase):

    def setUp(self):
        super().setUp()
        self.set_settings({"UserName": 1, "HitCount": 5, "MachineName": 0, "LocalDate": 0,
                           "UTCDate": 0})
        self.program = self.start_program()

    def boxes(self, dialog):
        controls = self.driver.controls(dialog)
        return {box: controls[box]["check"] for box, _ in BOX_LINES}

    def test_template_focus_icon_centring_and_first_statistics(self):
        self.driver.run("mouse-move", 500, 400)
        dialog = self.open_status_dialog()
        _, records = self.driver.run("dialog-info", dialog)
        window = records[0]
        self.assertEqual(window["text"], "Tarnwick")
        style = int(window["style"], 16) & ~(WS_VISIBLE | WS_CLIPSIBLINGS | DS_3DLOOK)
        self.assertEqual(style, DIALOG_STYLE)
        self.assertEqual(records[2]["owner"], "0x0")
        client = records[1]
        controls = [r for r in records if r.get("kind") == "control"]
        self.assertEqual(len(controls), len(TEMPLATE))
        for record, (cid, cls, bits, text, *_rest) in zip(controls, TEMPLATE):
            with self.subTest(control=text or cid):
                self.assertEqual(int(record["id"]), cid if cid is not None else 65535)
                self.assertEqual(record["class"], cls)
                self.assertEqual(int(record["style"], 16), WS_CHILD_VISIBLE | bits)
                if text is not None:
                    self.assertEqual(record["text"], text)
        # One pair of dialog base units maps every template rectangle onto
        # the controls' pixels.
        cx, cy = int(client["x"]), int(client["y"])
        fits = [(bx, by) for bx in range(4, 40) for by in range(8, 80)
                if (mul_div(245, bx, 4), mul_div(94, by, 8)) == (int(client["w"]), int(client["h"]))
                and all((int(r["x"]) - cx, int(r["y"]) - cy, int(r["w"]), int(r["h"])) ==
                        (mul_div(x, bx, 4), mul_div(y, by, 8), mul_div(w, bx, 4), mul_div(h, by, 8))
                        for r, (*_head, x, y, w, h) in zip(controls, TEMPLATE))]
        self.assertTrue(fits, "the controls do not sit where the template puts them")

        # Immediate refresh: no placeholder is left.
        self.assertEqual(self.driver.text(dialog, TOTAL_LABEL), "0")
        self.assertEqual(self.driver.text(dialog, LAST_LABEL), "n/a")
        # The switches as loaded, the focus on Ok, the big icon, the centre.
        self.assertEqual(self.boxes(dialog), {BOX_MACHINE: "0", BOX_USER: "1", BOX_LOCAL: "0",
                                              BOX_UTC: "0", BOX_HITS: "1"})
        ok = self.driver.controls(dialog)[STATUS_OK]["hwnd"]
        self.assertEqual(self.driver.focus(dialog)["focus"], ok)
        # The big icon reaches the desktop: Wine hands it to X as the window's
        # icon, pixel for pixel icon 101's 32 x 32 image.
        icons = x_window_icon("Tarnwick", int(client["x"]), int(client["y"]),
                              int(client["w"]), int(client["h"]))
        self.assertIn((32, 32, drawn_icon(32)), icons)
        expected = centred_position(self.driver.screen(), int(window["w"]), int(window["h"]))
        self.assertEqual((int(window["x"]), int(window["y"])), expected)

    def test_statistics_follow_the_connections(self):
        dialog = self.open_status_dialog()
        before = math.floor(time.time())
        self.assertTrue(finger_raw(b"\r\n").startswith(b"Username: "))
        after = math.ceil(time.time())
        self.assertTrue(wait_until(lambda: self.driver.text(dialog, TOTAL_LABEL) == "1",
                                   timeout=30))
        # Time first, a blank, then the short date, in the user's formats:
        # the text of one of the seconds around the connection.
        _, records = self.driver.run("format-time", *range(before - 1, after + 2))
        candidates = {r["text"] for r in records}
        self.assertIn(self.driver.text(dialog, LAST_LABEL), candidates)

        code, output = finger_client("-l", "alice@127.0.0.1")
        self.assertEqual(code, 0)
        self.assertIn(b"Query: alice", output)
        self.assertTrue(wait_until(lambda: self.driver.text(dialog, TOTAL_LABEL) == "2",
                                   timeout=30))

    def test_ok_stores_the_boxes_and_the_next_answer_follows_them(self):
        self.assertEqual([l.split(b":")[0] for l in answer_lines(finger_raw(b"\r\n"))],
                         [b"Username", b"HitCount"])
        steps = [
            ({BOX_MACHINE, BOX_USER}, [b"Machine", b"HitCount"]),
            ({BOX_MACHINE, BOX_LOCAL, BOX_UTC},
             [b"LocalTime", b"UTC", b"HitCount"]),
            ({BOX_LOCAL, BOX_UTC, BOX_HITS}, []),
        ]
        state = {BOX_MACHINE: "0", BOX_USER: "1", BOX_LOCAL: "0", BOX_UTC: "0", BOX_HITS: "1"}
        for toggles, lines in steps:
            with self.subTest(toggles=sorted(toggles)):
                dialog = self.open_status_dialog()
                self.assertEqual(self.boxes(dialog), state)
                for box in toggles:
                    self.driver.run("click", dialog, box)
                    state[box] = "1" if state[box] == "0" else "0"
                self.driver.run("click", dialog, STATUS_OK)
                self.assertTrue(self.wait_closed(dialog))
                answer = finger_raw(b"\r\n")
                if lines:
                    self.assertEqual([l.split(b":")[0] for l in answer_lines(answer)], lines)
                else:
                    self.assertEqual(answer, BANNER)
        self.assertEqual(self.shutdown(self.program), 0)
        self.assertEqual(self.stored_settings(), {name: ("dword", 0) for name in SWITCHES})

    def test_cancel_close_and_alt_f4_discard_the_boxes(self):
        ways = {
            "Cancel": lambda d: self.driver.run("click", d, STATUS_CANCEL),
            "the close command": lambda d: self.driver.run("post", d, WM_SYSCOMMAND, SC_CLOSE, 0),
            "Alt+F4": lambda d: self.driver.run("key", d, "alt-f4"),
        }
        for name, close in ways.items():
            with self.subTest(closed_by=name):
                dialog = self.open_status_dialog()
                for box in (BOX_MACHINE, BOX_USER, BOX_HITS):
                    self.driver.run("click", dialog, box)
                close(dialog)
                self.assertTrue(self.wait_closed(dialog))
                self.assertEqual([l.split(b":")[0] for l in answer_lines(finger_raw(b"\r\n"))],
                                 [b"Username", b"HitCount"])

    def test_escape_does_not_close_the_dialog(self):
        dialog = self.open_status_dialog()
        self.driver.run("click", dialog, BOX_MACHINE)
        focused = self.driver.focus(dialog)["focus"]
        self.driver.run("key", dialog, "esc")
        # Tab is handled after Escape: once the focus has moved on, Escape
        # has had its turn.
        self.driver.run("key", dialog, "tab")
        self.assertTrue(wait_until(lambda: self.driver.focus(dialog)["focus"] != focused,
                                   timeout=30))
        self.assertEqual([handle(d) for d in self.driver.status_dialogs()], [dialog])
        self.assertEqual(self.boxes(dialog)[BOX_MACHINE], "1")

    def test_about_from_the_system_menu_over_a_dialog_that_keeps_refreshing(self):
        dialog = self.open_status_dialog()
        # Alt+Space opens the system menu; its last item is "About".
        self.driver.run("post", dialog, WM_SYSCOMMAND, SC_KEYMENU, ord(" "))
        self.assertTrue(wait_until(self.driver.menu_windows, timeout=30))
        self.driver.run("key", dialog, "up")
        self.driver.run("key", dialog, "enter")
        abouts = wait_until(self.driver.about_boxes, timeout=30)
        self.assertEqual(len(abouts), 1)
        about = handle(abouts[0])
        _, records = self.driver.run("dialog-info", about)
        self.assertEqual(records[2]["owner"], dialog)
        self.assertEqual(self.driver.window(dialog)["enabled"], "0")

        finger_raw(b"\r\n")
        self.assertTrue(wait_until(lambda: self.driver.text(dialog, TOTAL_LABEL) == "1",
                                   timeout=30))
        self.driver.run("click", about, ABOUT_OK)
        self.assertTrue(self.wait_closed(about))
        self.assertEqual(self.driver.window(dialog)["enabled"], "1")
        self.assertEqual([handle(d) for d in self.driver.status_dialogs()], [dialog])


if __name__ == "__main__":
    main()
