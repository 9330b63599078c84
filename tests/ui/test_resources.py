"""What Tarnwick.exe's file holds: the string table, both dialogs, icon 101,
the hand cursor 100, the manifest and the version record."""
import os
import re
import unittest

from tarnwick_ui import Driver, TarnwickTestCase, Wine, identity_text, main


class ResourcesTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for path in (TarnwickTestCase.tarnwick_exe, TarnwickTestCase.windriver_exe):
            if not os.path.isfile(path):
                raise RuntimeError("missing program %r" % path)
        driver = Driver(Wine(), TarnwickTestCase.windriver_exe)
        try:
            rc, cls.records = driver.run("resources", Wine.path(TarnwickTestCase.tarnwick_exe))
        finally:
            driver.close()
        assert rc == 0, cls.records

    def of(self, kind):
        return [r for r in self.records if r.get("kind") == kind]

    def test_string_table_holds_the_identity_texts(self):
        strings = {int(r["id"]): r["text"] for r in self.of("string")}
        self.assertEqual(strings, {
            1: identity_text("TARNWICK_APP_NAME"),
            2: identity_text("TARNWICK_APP_VERSION"),
            3: identity_text("TARNWICK_APP_COPYRIGHT"),
            4: identity_text("TARNWICK_REGISTRY_KEY"),
        })
        self.assertEqual(strings[4], "Software\\Brisavel\\Tarnwick")
        self.assertLessEqual(len(strings[3]), 63)

    def test_dialogs_icon_and_cursor(self):
        self.assertEqual({r["id"]: r["present"] for r in self.of("dialog")},
                         {"101": "1", "102": "1"})
        self.assertEqual([(r["width"], r["height"], r["bits"]) for r in self.of("icon")],
                         [("16", "16", "32"), ("32", "32", "32"), ("48", "48", "32")])
        self.assertEqual([(r["width"], r["height"], r["bits"], r["hotx"], r["hoty"])
                          for r in self.of("cursor")], [("32", "32", "4", "0", "0")])

    def test_manifest(self):
        text = self.of("manifest")[0]["text"]
        self.assertIn('level="asInvoker"', text)
        self.assertIn('name="Microsoft.Windows.Common-Controls" version="6.0.0.0"', text)
        self.assertRegex(text, r"<dpiAware[^>]*>true</dpiAware>")
        supported = re.findall(r'<supportedOS Id="\{([0-9a-f-]+)\}"/>', text)
        self.assertIn("8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a", supported)  # Windows 10 and 11
        self.assertIn("35138b9a-5d96-4fbd-8e2d-a2440225f93a", supported)  # Windows 7

    def test_version_record(self):
        self.assertEqual(self.of("version")[0]["file"], "1.0.0.1")
        self.assertEqual(self.of("version")[0]["product"], "1.0.0.1")
        strings = {r["name"]: r["text"] for r in self.of("versionstring")}
        self.assertEqual(strings["CompanyName"], identity_text("TARNWICK_MAKER"))
        self.assertEqual(strings["ProductName"], identity_text("TARNWICK_APP_NAME"))
        self.assertEqual(strings["FileVersion"], identity_text("TARNWICK_APP_VERSION"))
        self.assertEqual(strings["ProductVersion"], identity_text("TARNWICK_APP_VERSION"))
        self.assertEqual(strings["LegalCopyright"], identity_text("TARNWICK_APP_COPYRIGHT"))
        self.assertEqual(strings["OriginalFilename"], "Tarnwick.exe")


if __name__ == "__main__":
    main()
