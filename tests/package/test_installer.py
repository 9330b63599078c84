"""The Windows installer, built by packaging/make-installer from the Windows
build, run for real under Wine in a fresh prefix of its own (made once for
the whole test program): silent install, what it leaves in the registry and
the Start menu, the installed program serving port 79, install over a running
Tarnwick, uninstall while it runs, and the icon and version record of both
the installer and the uninstaller."""
import getpass
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "ui"))

from package_common import identity_text  # noqa: E402
import tarnwick_ui as ui  # noqa: E402

VERSION = identity_text("TARNWICK_APP_VERSION")
UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarnwick"
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
ALL_OFF_BUT_HITS = {"MachineName": ("dword", 0), "UserName": ("dword", 0),
                    "LocalDate": ("dword", 0), "UTCDate": ("dword", 0),
                    "HitCount": ("dword", 1)}


def parse_icon(data):
    """An .ico file's images as a sorted list of (width, height, bits, bytes)."""
    count = struct.unpack_from("<HHH", data)[2]
    images = []
    for i in range(count):
        w, h, _, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        images.append((w or 256, h or 256, bits, data[offset:offset + size]))
    return sorted(images)


def icon_images(exe):
    """The icons of a Windows program's file (each as parse_icon gives it),
    read with icoutils' wrestool."""
    listing = subprocess.run(["wrestool", "-l", "--type=14", exe], stdout=subprocess.PIPE,
                             text=True, check=True, timeout=120).stdout
    icons = []
    for name in re.findall(r"--name=(\S+)", listing):
        data = subprocess.run(["wrestool", "-x", "--type=14", "--name=" + name, exe],
                              stdout=subprocess.PIPE, check=True, timeout=120).stdout
        icons.append(parse_icon(data))
    return icons


class InstallerTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        ui.ensure_display()
        build = os.environ.get("TARNWICK_BUILD", "")
        cls.windriver_exe = os.environ.get("WINDRIVER_EXE", "")
        if not os.path.isfile(os.path.join(build, "ui", "Tarnwick.exe")):
            raise RuntimeError("TARNWICK_BUILD names no Windows build: %r" % build)
        for tool, package in (("makensis", "nsis"), ("wrestool", "icoutils")):
            if not shutil.which(tool):
                raise unittest.SkipTest("%s (Debian's %s) is not installed: scripts/setup "
                                        "installs it" % (tool, package))
        cls.work = tempfile.mkdtemp(prefix="tarnwick-setup-")
        made = subprocess.run([os.path.join(TOP, "packaging", "make-installer"), build,
                               os.path.join(cls.work, "out")],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=600)
        assert made.returncode == 0, made.stdout
        cls.installer = made.stdout.strip().splitlines()[-1]
        cls.files = os.path.join(cls.work, "files")
        subprocess.run([os.path.join(TOP, "packaging", "windows-files"),
                        os.path.join(build, "ui", "Tarnwick.exe"), cls.files], check=True,
                       timeout=300)

        # A fresh prefix: nothing of an earlier install, no other Tarnwick.
        cls.prefix = os.path.join(cls.work, "prefix")
        os.environ["WINEPREFIX"] = cls.prefix
        os.environ["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe=d"
        cls.wine = ui.Wine()
        boot = subprocess.run([cls.wine.loader, "wineboot", "-i"], env=cls.wine.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=900)
        # The registry files are written once the prefix's processes end.
        subprocess.run(["wineserver", "-w"], env=cls.wine.env, timeout=300)
        if not os.path.isfile(os.path.join(cls.prefix, "system.reg")):
            raise RuntimeError("wineboot could not make a prefix (exit code %d)"
                               % boot.returncode)
        user = os.path.join(cls.prefix, "drive_c", "users", getpass.getuser())
        cls.install_dir = os.path.join(user, "AppData", "Local", "Programs", "Tarnwick")
        cls.shortcut = os.path.join(user, "AppData", "Roaming", "Microsoft", "Windows",
                                    "Start Menu", "Programs", "Tarnwick.lnk")
        with open(os.path.join(build, "ui", "res", "tarnwick.ico"), "rb") as f:
            cls.program_icon = [parse_icon(f.read())]
        cls.windows_dir = "C:\\users\\%s\\AppData\\Local\\Programs\\Tarnwick" % getpass.getuser()

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "wine"):
            subprocess.run(["wineserver", "-k"], env=cls.wine.env, stderr=subprocess.DEVNULL,
                           timeout=120)
            subprocess.run(["wineserver", "-w"], env=cls.wine.env, timeout=120)
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.programs = []
        self.driver = ui.Driver(self.wine, self.windriver_exe)
        self.addCleanup(self.driver.close)
        self.assertTrue(ui.wait_until(lambda: not ui.port_listening(), timeout=120),
                        "port 79 is busy")
        self.addCleanup(self.end_programs)
        self.addCleanup(self.uninstall_quietly)

    # -- steps -------------------------------------------------------------------

    def run_windows(self, args, timeout=300):
        """Runs a Windows program to its end; its exit code."""
        process = self.wine.popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        return process.wait(timeout=timeout)

    def install(self, *args):
        self.assertEqual(self.run_windows([self.installer, "/S"] + list(args)), 0)

    def entry(self):
        """The Add/Remove Programs entry: {name: (type, data)}, {} when none."""
        names = ("DisplayName", "Publisher", "DisplayVersion", "DisplayIcon", "UninstallString",
                 "QuietUninstallString", "EstimatedSize", "NoModify", "NoRepair",
                 "InstallLocation")
        if not self.driver.reg_key_exists(UNINSTALL_KEY):
            return {}
        return {name: self.driver.reg_get(name, UNINSTALL_KEY) for name in names}

    def quiet_uninstall(self):
        """Runs the entry's QuietUninstallString as Windows would. The
        uninstaller hands its work to a copy of itself in the temporary
        folder and returns at once, so the end of its work is waited for: the
        entry and the folder are gone."""
        command = self.entry()["QuietUninstallString"][1]
        match = re.fullmatch(r'"([^"]+)" /S', command)
        self.assertTrue(match, command)
        self.assertEqual(self.run_windows([match.group(1), "/S"]), 0)
        self.assertTrue(ui.wait_until(lambda: not self.entry() and
                                      not os.path.exists(self.install_dir), timeout=300),
                        "the uninstaller did not finish: entry %s, folder %s"
                        % (self.entry(), os.listdir(self.install_dir)
                           if os.path.exists(self.install_dir) else None))

    def uninstall_quietly(self):
        if self.entry():
            self.quiet_uninstall()

    def start_installed(self):
        program = ui.Program(self.wine, os.path.join(self.install_dir, "Tarnwick.exe"))
        self.programs.append(program)
        self.assertTrue(ui.wait_until(lambda: self.driver.tray() or not program.running(),
                                      timeout=120), "no tray window")
        self.assertTrue(program.running(), "exit code %s" % program.process.poll())
        self.assertTrue(ui.wait_until(ui.port_listening, timeout=60), "port 79 is not served")
        return program

    def end_programs(self):
        for program in self.programs:
            if program.running() and self.driver.tray():
                self.driver.run("post", "tray", ui.WM_CLOSE, 0, 0)
                program.wait(timeout=60)
            program.kill()

    def set_settings(self, values):
        self.driver.run("reg", ui.SETTINGS_KEY, "delete-key")
        self.driver.run("reg", ui.SETTINGS_KEY, "create")
        for name, number in values.items():
            self.driver.run("reg", ui.SETTINGS_KEY, "set", name, "dword", number)

    def stored_settings(self):
        return {name: self.driver.reg_get(name) for name in ui.SWITCHES}

    def installed_file(self, name):
        with open(os.path.join(self.install_dir, name), "rb") as f:
            return f.read()

    def shipped_file(self, name):
        with open(os.path.join(self.files, name), "rb") as f:
            return f.read()

    # -- tests -------------------------------------------------------------------

    def test_silent_install_then_uninstall_while_it_runs(self):
        self.assertEqual(os.path.basename(self.installer), "Tarnwick-%s-setup.exe" % VERSION)
        self.install()
        self.assertEqual(sorted(os.listdir(self.install_dir)),
                         ["LICENSE.txt", "README.txt", "Tarnwick.exe", "uninstall.exe"])
        for name in ("Tarnwick.exe", "README.txt", "LICENSE.txt"):
            self.assertEqual(self.installed_file(name), self.shipped_file(name), name)
        self.assertTrue(os.path.isfile(self.shortcut))
        with open(self.shortcut, "rb") as f:
            self.assertIn(b"Tarnwick.exe", f.read())
        exe = self.windows_dir + "\\Tarnwick.exe"
        uninstaller = self.windows_dir + "\\uninstall.exe"
        entry = self.entry()
        size = entry.pop("EstimatedSize")
        self.assertEqual(entry, {
            "DisplayName": ("sz", "Tarnwick"), "Publisher": ("sz", "Brisavel"),
            "DisplayVersion": ("sz", VERSION), "DisplayIcon": ("sz", exe + ",0"),
            "UninstallString": ("sz", '"%s"' % uninstaller),
            "QuietUninstallString": ("sz", '"%s" /S' % uninstaller),
            "NoModify": ("dword", 1), "NoRepair": ("dword", 1),
            "InstallLocation": ("sz", self.windows_dir)})
        # In KiB: the four files.
        total = sum(os.path.getsize(os.path.join(self.install_dir, n))
                    for n in os.listdir(self.install_dir))
        self.assertEqual(size[0], "dword")
        self.assertLessEqual(abs(size[1] - total // 1024), 4, (size, total))
        # Started at logon, on by default in a silent install too.
        self.assertEqual(self.driver.reg_get("Tarnwick", RUN_KEY), ("sz", '"%s"' % exe))

        # The installed program serves port 79.
        self.set_settings({"HitCount": 7})
        program = self.start_installed()
        self.assertEqual(ui.finger_raw(b"\r\n"), b"HitCount: 1\r\n")

        # Uninstalling ends it the way a user would, so it saves its
        # settings (7 was read as on and is written back as 1), then removes
        # everything the installer made, and keeps the user's switches.
        self.quiet_uninstall()
        self.assertEqual(program.wait(timeout=60), 0)
        self.assertFalse(ui.port_listening())
        self.assertEqual(self.stored_settings(), ALL_OFF_BUT_HITS)
        self.assertFalse(os.path.exists(self.install_dir))
        self.assertFalse(os.path.exists(self.shortcut))
        self.assertIsNone(self.driver.reg_get("Tarnwick", RUN_KEY))
        self.assertFalse(self.driver.reg_key_exists(UNINSTALL_KEY))
        self.assertTrue(self.driver.reg_key_exists(ui.SETTINGS_KEY))

    def test_install_over_a_running_tarnwick_ends_it_and_replaces_the_files(self):
        self.install()
        # Marks on the installed files, which the second install must undo.
        with open(os.path.join(self.install_dir, "LICENSE.txt"), "ab") as f:
            f.write(b"changed\r\n")
        os.remove(os.path.join(self.install_dir, "README.txt"))
        self.driver.run("reg", RUN_KEY, "delete", "Tarnwick")
        self.set_settings({"HitCount": 1, "UTCDate": 0})
        program = self.start_installed()
        self.assertEqual(ui.finger_raw(b"\r\n"), b"HitCount: 1\r\n")

        self.install()
        # The running one was asked to end first: it ended normally and
        # saved its settings (the three missing switches were written).
        self.assertEqual(program.wait(timeout=60), 0)
        self.assertEqual(self.stored_settings(), ALL_OFF_BUT_HITS)
        for name in ("Tarnwick.exe", "README.txt", "LICENSE.txt"):
            self.assertEqual(self.installed_file(name), self.shipped_file(name), name)
        self.assertEqual(self.driver.reg_get("Tarnwick", RUN_KEY)[0], "sz")
        again = self.start_installed()
        self.assertEqual(ui.finger_raw(b"\r\n"), b"HitCount: 1\r\n")
        self.assertTrue(again.running())

    def test_install_into_a_chosen_folder(self):
        chosen = "C:\\Tarnwick Chosen"
        # /D= comes last and unquoted, spaces and all: through cmd, so the
        # installer gets the command line exactly as a user would type it.
        self.assertEqual(self.run_windows(["cmd", "/c", "%s /S /D=%s"
                                           % (ui.Wine.path(self.installer), chosen)]), 0)
        folder = os.path.join(self.prefix, "drive_c", "Tarnwick Chosen")
        self.assertTrue(os.path.isfile(os.path.join(folder, "Tarnwick.exe")))
        self.assertEqual(self.entry()["InstallLocation"], ("sz", chosen))
        self.assertEqual(self.driver.reg_get("Tarnwick", RUN_KEY),
                         ("sz", '"%s\\Tarnwick.exe"' % chosen))
        self.install_dir, saved = folder, self.install_dir
        try:
            self.quiet_uninstall()
        finally:
            self.install_dir = saved
        self.assertFalse(os.path.exists(folder))

    # -- the installer's pages, as a user goes through them --------------------

    def setup_window(self):
        """The installer's window and its controls: (window, {id: record},
        the visible page's handle), or None."""
        _, records = self.driver.run("top-windows")
        windows = [r for r in records if r.get("class") == "#32770" and r.get("visible") == "1"
                   and r.get("text", "").startswith("Tarnwick Setup")]
        if not windows:
            return None
        window = windows[0]["hwnd"]
        _, info = self.driver.run("dialog-info", window)
        controls = {r["id"]: r for r in info if r.get("kind") == "control"}
        pages = [r["hwnd"] for r in info if r.get("kind") == "control"
                 and r.get("class") == "#32770" and r.get("visible") == "1"]
        return window, controls, pages[0] if pages else None

    def go_through_setup(self):
        """Runs the installer with its pages and clicks through them as a user
        would, taking what they offer: Next, I Agree, Next (both components),
        Install (the default folder), Finish with "Run Tarnwick now" ticked."""
        setup = self.wine.popen([self.installer], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        last_page = None
        for button in ("&Next >", "I &Agree", "&Next >", "&Install", "&Finish"):
            def page_shown():
                shown = self.setup_window()
                if not shown or shown[2] in (None, last_page):
                    return None
                next_button = shown[1].get("1", {})
                if next_button.get("text") != button or next_button.get("enabled") != "1":
                    return None
                return shown
            shown = ui.wait_until(page_shown, timeout=120)
            self.assertTrue(shown, "no page with %r; setup exit code %s"
                            % (button, setup.poll()))
            window, _, page = shown
            last_page = page
            _, info = self.driver.run("dialog-info", page)
            fields = {r["id"]: r for r in info if r.get("kind") == "control"}
            if button == "&Install":
                # The default folder (shown with a closing backslash once an
                # earlier install recorded it).
                self.assertEqual(fields["1019"]["text"].rstrip("\\"), self.windows_dir)
            if button == "&Finish":
                self.assertEqual(fields["1203"]["text"], "Run Tarnwick now")
                self.assertEqual(fields["1203"]["check"], "1")
            self.driver.run("click", window, 1)
        self.assertEqual(setup.wait(timeout=120), 0)

    def test_install_with_its_pages_starts_at_logon_and_runs_tarnwick_now(self):
        self.driver.run("reg", ui.SETTINGS_KEY, "delete-key")  # every switch off: the banner
        self.go_through_setup()
        self.assertEqual(self.entry()["DisplayVersion"], ("sz", VERSION))
        self.assertEqual(self.driver.reg_get("Tarnwick", RUN_KEY),
                         ("sz", '"%s\\Tarnwick.exe"' % self.windows_dir))
        # "Run Tarnwick now" started the installed program.
        self.assertTrue(ui.wait_until(self.driver.tray, timeout=120))
        self.assertTrue(ui.wait_until(ui.port_listening, timeout=60))
        self.assertEqual(ui.finger_raw(b"\r\n")[:18], b"Brisavel Tarnwick ")

        # Again, over the running one: it is ended first, then started anew.
        first = self.driver.tray()["hwnd"]
        self.go_through_setup()
        self.assertTrue(ui.wait_until(lambda: self.driver.tray().get("hwnd") not in (None, first),
                                      timeout=120))
        self.assertTrue(ui.wait_until(ui.port_listening, timeout=60))

    def test_installer_and_uninstaller_carry_the_icon_and_version_record(self):
        self.install()
        for path in (self.installer, os.path.join(self.install_dir, "uninstall.exe")):
            with self.subTest(os.path.basename(path)):
                rc, records = self.driver.run("resources", ui.Wine.path(path))
                self.assertEqual(rc, 0, records)
                version = [r for r in records if r.get("kind") == "version"]
                self.assertEqual(version[0]["file"], VERSION)
                self.assertEqual(version[0]["product"], VERSION)
                strings = {r["name"]: r["text"] for r in records
                           if r.get("kind") == "versionstring"}
                self.assertEqual(strings["ProductName"], "Tarnwick")
                self.assertEqual(strings["CompanyName"], identity_text("TARNWICK_MAKER"))
                self.assertEqual(strings["ProductVersion"], VERSION)
                self.assertEqual(strings["LegalCopyright"],
                                 identity_text("TARNWICK_APP_COPYRIGHT"))
                # The application's icon: every image of the icon drawn for
                # Tarnwick.exe, and no other icon.
                self.assertEqual(icon_images(path), self.program_icon)


if __name__ == "__main__":
    ui.main()
