"""The About box: caption, texts, template, icon and centring; the web-site
link (hand cursor over its whole rectangle, blue on the button face, opened
on a left-button release); and the ways it closes."""
import os
import re
import tempfile

from tarnwick_ui import (ABOUT_CAPTION, ABOUT_ICON, ABOUT_LINK, ABOUT_OK, IDM_ABOUT, SC_CLOSE,
                         SC_KEYMENU, SWITCHES, WM_SYSCOMMAND, TarnwickTestCase, Wine, count_colour,
                         drawn_hand_cursor, grab, handle, identity_text, main, rect_of,
                         wait_until, x_cursor)
from test_status_dialog import DIALOG_STYLE, centred_position, mul_div

WS_VISIBLE, WS_CLIPSIBLINGS, DS_3DLOOK = 0x10000000, 0x04000000, 0x4
WS_CHILD_VISIBLE, WS_TABSTOP, WS_GROUP = 0x50000000, 0x00010000, 0x00020000
URL = "https://www.brisavel.example/"
HANDLER_KEY = "HKLM\\Software\\Classes\\https\\shell\\open\\command"
BUILD_LINE = re.compile(r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9]\d? \d{4}"
                        r" - ([01]\d|2[0-3]):[0-5]\d:[0-5]\d")
# The template: id (None: no id), class, style, text after initialisation
# (None: checked elsewhere), x, y, width, height in dialog units.
TEMPLATE = [
    (1004, "Static", 0x3, "", 9, 7, 20, 20),
    (1005, "Static", WS_GROUP, "Tarnwick", 84, 7, 159, 8),
    (1006, "Static", WS_GROUP, "1.0.0.1", 84, 17, 159, 8),
    (1007, "Static", WS_GROUP, None, 44, 53, 192, 8),
    (None, "Static", 0x10, "", 40, 63, 234, 1),
    (1008, "Button", WS_TABSTOP | 0x1, "OK", 220, 69, 50, 14),
    (1009, "Static", WS_GROUP, None, 84, 27, 159, 8),
    (1000, "Static", WS_GROUP, "www.brisavel.example", 84, 37, 159, 8),
    (None, "Static", WS_GROUP, "Web site:", 44, 37, 31, 8),
    (None, "Static", WS_GROUP, "Application:", 44, 7, 38, 8),
    (None, "Static", WS_GROUP, "Version:", 44, 17, 26, 8),
    (None, "Static", WS_GROUP, "Build:", 44, 27, 18, 8),
]


class AboutBoxTest(TarnwickTestCase):

    def setUp(self):
        super().setUp()
        self.set_settings({name: 0 for name in SWITCHES})
        self.program = self.start_program()
        self.driver.run("mouse-move", 400, 300)
        self.status = self.open_status_dialog()
        self.about = self.open_about()

    def open_about(self):
        self.driver.run("post", self.status, WM_SYSCOMMAND, IDM_ABOUT, 0)
        boxes = wait_until(self.driver.about_boxes, timeout=30)
        self.assertEqual(len(boxes), 1, boxes)
        return handle(boxes[0])

    def info(self):
        _, records = self.driver.run("dialog-info", self.about)
        return records[0], records[1], [r for r in records if r.get("kind") == "control"]

    def test_caption_texts_template_icon_and_place(self):
        window, client, controls = self.info()
        self.assertEqual(window["text"], ABOUT_CAPTION)
        style = int(window["style"], 16) & ~(WS_VISIBLE | WS_CLIPSIBLINGS | DS_3DLOOK)
        self.assertEqual(style, DIALOG_STYLE)
        self.assertEqual(len(controls), len(TEMPLATE))
        for record, (cid, cls, bits, text, *_rest) in zip(controls, TEMPLATE):
            with self.subTest(control=text or cid):
                self.assertEqual(int(record["id"]), cid if cid is not None else 65535)
                self.assertEqual(record["class"], cls)
                self.assertEqual(int(record["style"], 16), WS_CHILD_VISIBLE | bits)
                if text is not None:
                    self.assertEqual(record["text"], text)
        by_id = {int(r["id"]): r for r in controls}
        self.assertEqual(by_id[1007]["text"], identity_text("TARNWICK_APP_COPYRIGHT"))
        self.assertRegex(by_id[1009]["text"], "^" + BUILD_LINE.pattern + "$")

        # Every control sits where the template puts it and has its size,
        # but for the icon, which keeps its place and is 32 x 32 pixels, and
        # the etched line, whose size the static control widens by its edge.
        cx, cy = int(client["x"]), int(client["y"])
        fits = [(bx, by) for bx in range(4, 40) for by in range(8, 80)
                if (mul_div(273, bx, 4), mul_div(87, by, 8)) == (int(client["w"]), int(client["h"]))
                and all((int(r["x"]) - cx, int(r["y"]) - cy) == (mul_div(x, bx, 4), mul_div(y, by, 8))
                        and (bits in (0x3, 0x10) or (int(r["w"]), int(r["h"])) ==
                             (mul_div(w, bx, 4), mul_div(h, by, 8)))
                        for r, (_id, _cls, bits, _text, x, y, w, h) in zip(controls, TEMPLATE))]
        self.assertTrue(fits, "the controls do not sit where the template puts them")
        self.assertEqual((by_id[ABOUT_ICON]["w"], by_id[ABOUT_ICON]["h"]), ("32", "32"))

        # Owned by the status dialog, which takes no input meanwhile; the
        # focus on OK; centred on the monitor under the cursor.
        _, records = self.driver.run("dialog-info", self.about)
        self.assertEqual(records[2]["owner"], self.status)
        self.assertEqual(self.driver.window(self.status)["enabled"], "0")
        self.assertEqual(self.driver.focus(self.about)["focus"], by_id[ABOUT_OK]["hwnd"])
        self.assertEqual((int(window["x"]), int(window["y"])),
                         centred_position(self.driver.screen(), int(window["w"]),
                                          int(window["h"])))

    def test_hand_cursor_over_the_whole_link_rectangle_only(self):
        hand = drawn_hand_cursor()
        x, y, w, h = rect_of(self.driver.controls(self.about)[ABOUT_LINK])
        places = [
            ("the link's text", x + 10, y + h // 2, True),
            ("beyond the end of the text", x + w - 3, y + h // 2, True),
            ("the top-left corner", x, y, True),
            ("just right of it", x + w, y + h // 2, False),
            ("just below it", x + 10, y + h, False),
            ("the dialog's background", x - 30, y - 20, False),
        ]
        for name, px, py, over in places:
            with self.subTest(place=name):
                self.driver.run("mouse-move", px, py)
                shown = wait_until(lambda: (x_cursor() == hand) == over, timeout=30)
                self.assertTrue(shown, "cursor at %s" % name)

    def test_link_is_blue_on_the_button_face_and_the_other_texts_are_not(self):
        controls = self.driver.controls(self.about)
        face = int(self.driver.screen()["btnface"], 16)
        face_rgb = ((face) & 0xFF, (face >> 8) & 0xFF, (face >> 16) & 0xFF)
        link = grab(*rect_of(controls[ABOUT_LINK]))
        self.assertGreater(count_colour(link, (0, 0, 255)), 20)
        _, _, data = link
        colours = {}
        for i in range(0, len(data), 3):
            colours[data[i:i + 3]] = colours.get(data[i:i + 3], 0) + 1
        self.assertEqual(max(colours, key=colours.get), bytes(face_rgb))
        for cid in (1005, 1006, 1009, 1007, -1):  # -1: the "Web site:" label
            with self.subTest(control=cid):
                record = controls[cid] if cid > 0 else [
                    r for k, r in controls.items() if k < 0 and r["text"] == "Web site:"][0]
                self.assertEqual(count_colour(grab(*rect_of(record)), (0, 0, 255)), 0)

    def test_left_button_release_over_the_link_opens_the_address(self):
        log = tempfile.NamedTemporaryFile(prefix="tarnwick-url-", suffix=".txt", delete=False)
        log.close()
        self.addCleanup(os.unlink, log.name)
        os.unlink(log.name)
        saved = self.driver.reg_get("@", key=HANDLER_KEY)
        self.addCleanup(self.restore_handler, saved)
        command = '"%s" record-url "%s" "%%1"' % (Wine.path(self.windriver_exe),
                                                  Wine.path(log.name))
        rc, _ = self.driver.run("reg", HANDLER_KEY, "set", "@", "sz", command)
        self.assertEqual(rc, 0)

        def opened():
            if not os.path.exists(log.name):
                return []
            with open(log.name) as f:
                return f.read().split()

        _, client, _ = self.info()
        x, y, w, h = rect_of(self.driver.controls(self.about)[ABOUT_LINK])
        on_link = (x + w - 5, y + h // 2)  # beyond the text, inside the rectangle
        background = (int(client["x"]) + 5, int(client["y"]) + int(client["h"]) - 5)
        gestures = [
            ("a click on the link", on_link, on_link, 1),
            ("pressed on the background, released on the link", background, on_link, 2),
            ("pressed on the link, released on the background", on_link, background, 2),
            ("a click on the link again", on_link, on_link, 3),
        ]
        hand = drawn_hand_cursor()

        def move_and_wait(place):
            # The box decides on the release from where it last saw the
            # cursor: each press and release waits until the box has shown
            # the cursor of its place (the hand over the link, another
            # elsewhere), so no button reaches it ahead of the move before.
            self.driver.run("mouse-move", *place)
            over = place == on_link
            self.assertTrue(wait_until(lambda: (x_cursor() == hand) == over, timeout=30),
                            "the box did not see the cursor at %s" % (place,))

        for name, down, up, count in gestures:
            with self.subTest(gesture=name):
                move_and_wait(down)
                self.driver.run("mouse-down", *down)
                move_and_wait(up)
                self.driver.run("mouse-up", *up)
                self.assertTrue(wait_until(lambda: len(opened()) >= count, timeout=60)
                                or count == len(opened()))
                self.assertEqual(opened(), [URL] * count)
        # The box stays open.
        self.assertEqual(len(self.driver.about_boxes()), 1)

    def restore_handler(self, saved):
        if saved is None:
            self.driver.run("reg", HANDLER_KEY, "delete", "@")
        else:
            self.driver.run("reg", HANDLER_KEY, "set", "@", "sz", saved[1])

    def test_ok_close_and_alt_f4_close_it_escape_does_not(self):
        # Escape, then the system menu: once that menu shows, Escape has had
        # its turn and the box is still there.
        self.driver.run("key", self.about, "esc")
        self.driver.run("post", self.about, WM_SYSCOMMAND, SC_KEYMENU, ord(" "))
        self.assertTrue(wait_until(self.driver.menu_windows, timeout=30))
        # Escape closes the menu, a second one leaves the menu mode.
        self.driver.run("key", self.about, "esc")
        self.assertTrue(wait_until(lambda: not self.driver.menu_windows(), timeout=30))
        self.driver.run("key", self.about, "esc")
        self.assertTrue(wait_until(lambda: self.driver.focus(self.about)["inmenu"] == "0",
                                   timeout=30))
        self.assertEqual([handle(b) for b in self.driver.about_boxes()], [self.about])

        ways = {
            "OK": lambda a: self.driver.run("click", a, ABOUT_OK),
            "the close command": lambda a: self.driver.run("post", a, WM_SYSCOMMAND, SC_CLOSE, 0),
            "Alt+F4": lambda a: self.driver.run("key", a, "alt-f4"),
        }
        for name, close in ways.items():
            with self.subTest(closed_by=name):
                close(self.about)
                self.assertTrue(self.wait_closed(self.about))
                # The status dialog is usable again and still open.
                self.assertEqual(self.driver.window(self.status)["enabled"], "1")
                self.assertEqual([handle(d) for d in self.driver.status_dialogs()],
                                 [self.status])
                self.about = self.open_about()


if __name__ == "__main__":
    main()
