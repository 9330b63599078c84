"""The tray icon: its hidden window, the context menu, clicks on the icon,
the shell's TaskbarCreated broadcast, and Shutdown with the dialog open."""
import subprocess

from tarnwick_ui import (BOX_HITS, IDM_DETAILS, SWITCHES, TRAY_NOTIFY, WM_COMMAND,
                         WM_LBUTTONDBLCLK, WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONUP,
                         TarnwickTestCase, finger_raw, handle, main, port_listening, wait_until)

WS_POPUP, WS_SYSMENU, WS_CLIPSIBLINGS = 0x80000000, 0x00080000, 0x04000000


class TrayTest(TarnwickTestCase):

    def setUp(self):
        super().setUp()
        self.set_settings({name: 0 for name in SWITCHES})
        self.program = self.start_program()
        self.tray = handle(self.driver.tray())

    def open_menu(self, x=300, y=200):
        self.driver.run("mouse-move", x, y)
        self.driver.run("post", "tray", TRAY_NOTIFY, 0, WM_RBUTTONUP)
        menus = wait_until(self.driver.menu_windows, timeout=30)
        self.assertEqual(len(menus), 1, menus)
        return menus[0]

    def wait_menu_closed(self):
        # The menu's window goes before its thread leaves the menu's loop; a
        # right click posted in between would meet a menu still tracking.
        self.assertTrue(wait_until(lambda: not self.driver.menu_windows(), timeout=30))
        self.assertTrue(wait_until(lambda: self.driver.focus(self.tray)["inmenu"] == "0",
                                   timeout=30), "the tray thread stayed in its menu loop")

    def click_elsewhere(self, menu):
        """A left click away from the menu, on a window of another program.
        The menu ends on the press and leaves the click in its thread's input
        queue; the catcher shares that input, so the click comes to it, and
        the catcher's end says that no part of the click is left over for the
        next menu to meet."""
        x = int(menu["x"]) + int(menu["w"]) + 200
        y = int(menu["y"]) + int(menu["h"]) + 200
        place = [str(n) for n in (x - 20, y - 20, 40, 40, 60000)]
        catcher = self.wine.popen([self.windriver_exe, "catch-click", self.tray] + place,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(catcher.kill)
        self.assertTrue(catcher.stdout.readline().startswith(b"ready=1"))
        self.driver.run("mouse-click", x, y)
        self.assertEqual(catcher.wait(timeout=90), 0, "the click did not reach the catcher")
        catcher.stdout.close()

    def test_tray_window_is_hidden_and_named_after_the_program(self):
        tray = self.driver.tray()
        self.assertEqual(tray["class"], "CTrayIconTarnwick")
        self.assertEqual(tray["text"], "Tarnwick")
        self.assertEqual(tray["visible"], "0")
        # The system adds WS_CLIPSIBLINGS to every top-level window.
        self.assertEqual(int(tray["style"], 16) & ~WS_CLIPSIBLINGS, WS_POPUP | WS_SYSMENU)
        self.assertEqual(int(tray["exstyle"], 16), 0)
        self.assertEqual((tray["w"], tray["h"]), ("0", "0"))
        self.assertTrue(self.driver.icon_registered(self.tray))

    def test_right_click_opens_the_menu_at_the_cursor(self):
        closers = {
            "Cancel": lambda menu: self.driver.run("key", self.tray, ord("N")),
            "Escape": lambda menu: self.driver.run("key", self.tray, "esc"),
            "a click elsewhere": self.click_elsewhere,
        }
        for number, (name, close) in enumerate(closers.items()):
            with self.subTest(closed_by=name):
                x, y = 200 + 40 * number, 150 + 30 * number
                menu = self.open_menu(x, y)
                self.assertEqual((int(menu["x"]), int(menu["y"])), (x, y))
                self.assertEqual(menu["visible"], "1")
                close(menu)
                self.wait_menu_closed()
                # The menu's own messages are handled before the next right
                # click's: once that menu shows, nothing else has happened.
                self.open_menu(x, y)
                self.assertEqual(self.driver.status_dialogs(), [])
                self.driver.run("key", self.tray, "esc")
                self.wait_menu_closed()
        self.assertTrue(self.program.running())
        self.assertTrue(finger_raw(b"\r\n").startswith(b"Brisavel"))

    def test_menu_items_in_order_details_then_shutdown_past_the_separator(self):
        self.open_menu()
        self.driver.run("key", self.tray, "down")
        self.driver.run("key", self.tray, "enter")
        dialogs = wait_until(self.driver.status_dialogs, timeout=30)
        self.assertEqual(len(dialogs), 1)
        self.driver.run("click", handle(dialogs[0]), 1002)
        self.assertTrue(self.wait_closed(handle(dialogs[0])))

        self.open_menu()
        for key in ("down", "down", "down", "enter"):  # Details, Cancel, Shutdown
            self.driver.run("key", self.tray, key)
        self.assertEqual(self.program.wait(timeout=120), 0)
        self.assertFalse(port_listening())

    def test_single_click_does_nothing_and_the_icon_returns_with_the_shell(self):
        # As if the shell had restarted and lost the icon.
        self.driver.run("notify-delete", self.tray)
        self.assertFalse(self.driver.icon_registered(self.tray))
        self.driver.run("post", self.tray, TRAY_NOTIFY, 0, WM_LBUTTONDOWN)
        self.driver.run("post", self.tray, TRAY_NOTIFY, 0, WM_LBUTTONUP)
        self.driver.run("post", self.tray, "TaskbarCreated", 0, 0)
        # The broadcast is handled after the clicks.
        self.assertTrue(wait_until(lambda: self.driver.icon_registered(self.tray), timeout=30))
        self.assertEqual(self.driver.status_dialogs(), [])

        self.driver.run("post", self.tray, TRAY_NOTIFY, 0, WM_LBUTTONDBLCLK)
        dialogs = wait_until(self.driver.status_dialogs, timeout=30)
        self.assertEqual(len(dialogs), 1)

    def test_details_or_double_click_bring_the_open_dialog_to_the_front(self):
        dialog = self.open_status_dialog()
        again = {
            "Details": (WM_COMMAND, IDM_DETAILS, 0),
            "double click": (TRAY_NOTIFY, 0, WM_LBUTTONDBLCLK),
        }
        for name, (message, wparam, lparam) in again.items():
            with self.subTest(by=name):
                # The menu makes the tray window the foreground window.
                self.open_menu()
                self.driver.run("key", self.tray, "esc")
                self.wait_menu_closed()
                self.assertEqual(self.driver.focus(dialog)["foreground"], self.tray)
                self.driver.run("post", self.tray, message, wparam, lparam)
                self.assertTrue(wait_until(
                    lambda: self.driver.focus(dialog)["foreground"] == dialog, timeout=30))
                self.assertEqual([handle(d) for d in self.driver.status_dialogs()], [dialog])

    def test_shutdown_with_the_dialog_open_stores_nothing_from_it(self):
        dialog = self.open_status_dialog()
        self.driver.run("click", dialog, BOX_HITS)
        self.assertEqual(self.driver.controls(dialog)[BOX_HITS]["check"], "1")
        self.assertEqual(self.shutdown(self.program), 0)
        self.assertEqual(self.driver.status_dialogs(), [])
        self.assertFalse(self.driver.icon_registered(self.tray))
        self.assertEqual(self.driver.reg_get("HitCount"), ("dword", 0))


if __name__ == "__main__":
    main()
