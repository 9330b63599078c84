"""The portable zip, built by packaging/make-zip from the Windows build: what
it holds, and the program run from wherever it was unpacked (a folder with
a space in its name) under Wine, in the test prefix, on port 79."""
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "ui"))

from package_common import identity_text  # noqa: E402
import tarnwick_ui as ui  # noqa: E402

VERSION = identity_text("TARNWICK_APP_VERSION")


class PortableZipTest(ui.TarnwickTestCase):

    @classmethod
    def setUpClass(cls):
        ui.ensure_display()
        cls.build_exe = os.environ.get("TARNWICK_EXE", "")
        if not os.path.isfile(cls.build_exe):
            raise RuntimeError("TARNWICK_EXE names no program: %r" % cls.build_exe)
        cls.work = tempfile.mkdtemp(prefix="tarnwick-zip-")
        made = subprocess.run([os.path.join(TOP, "packaging", "make-zip"), cls.build_exe,
                               os.path.join(cls.work, "out")],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=300)
        assert made.returncode == 0, made.stdout
        cls.archive = made.stdout.strip().splitlines()[-1]
        cls.unpacked = os.path.join(cls.work, "anywhere at all")
        with zipfile.ZipFile(cls.archive) as z:
            z.extractall(cls.unpacked)
        cls.tarnwick_exe = os.path.join(cls.unpacked, "Tarnwick", "Tarnwick.exe")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_archive_holds_the_program_readme_and_licence(self):
        self.assertEqual(os.path.basename(self.archive), "Tarnwick-%s-win64.zip" % VERSION)
        with zipfile.ZipFile(self.archive) as z:
            self.assertIsNone(z.testzip())
            names = sorted(i.filename for i in z.infolist() if not i.is_dir())
            readme = z.read("Tarnwick/README.txt").decode("ascii")
            licence = z.read("Tarnwick/LICENSE.txt").decode("ascii")
            program = z.read("Tarnwick/Tarnwick.exe")
        self.assertEqual(names, ["Tarnwick/LICENSE.txt", "Tarnwick/README.txt",
                                 "Tarnwick/Tarnwick.exe"])
        # Text files for Notepad: CR LF line ends, nothing else.
        for text in (readme, licence):
            self.assertNotIn("\n", text.replace("\r\n", ""))
        with open(os.path.join(TOP, "LICENSE")) as f:
            self.assertEqual(licence, f.read().replace("\n", "\r\n"))
        self.assertIn("MIT License\r\n\r\nCopyright (C) 2026 Brisavel\r\n", licence)
        self.assertTrue(readme.startswith("Tarnwick %s\r\n" % VERSION), readme[:40])
        self.assertIn("firewall", readme)
        # The build's program without its debugging sections.
        stripped = os.path.join(self.work, "stripped.exe")
        subprocess.run(["x86_64-w64-mingw32-strip", "-p", "-o", stripped, self.build_exe], check=True,
                       timeout=120)
        with open(stripped, "rb") as f:
            self.assertEqual(program, f.read())
        self.assertLess(len(program), os.path.getsize(self.build_exe))

    def test_runs_from_the_unpacked_folder_and_saves_on_close(self):
        self.set_settings({"HitCount": 1})
        program = self.start_program()
        self.assertEqual(ui.finger_raw(b"\r\n"), b"HitCount: 1\r\n")
        # Its tray window's close, as the installer asks: it ends and saves.
        rc, _ = self.driver.run("post", "tray", ui.WM_CLOSE, 0, 0)
        self.assertEqual(rc, 0)
        self.assertEqual(program.wait(timeout=120), 0)
        self.assertFalse(ui.port_listening())
        self.assertEqual(self.stored_settings(), {
            "MachineName": ("dword", 0), "UserName": ("dword", 0), "LocalDate": ("dword", 0),
            "UTCDate": ("dword", 0), "HitCount": ("dword", 1)})


if __name__ == "__main__":
    ui.main()
