"""Harness of the Windows program's end-to-end tests.

The tests run on Linux and drive the real Tarnwick.exe under Wine on the X
display of the run (Xvfb under scripts/test-windows):

  Wine        starts Windows programs in the test prefix
  Driver      one windriver.exe per test, in "serve" mode: it finds the tray
              window and dialogs, reads and clicks them, and reads and writes
              Wine's registry
  Program     one Tarnwick.exe process, started and ended by the test (by
              its pid); it serves Finger on port 79
  finger_*    Finger clients: raw loopback sockets and the Debian client
  grab        pictures of the X display (ImageMagick's import)

Every wait is bounded and ends as soon as its condition holds; nothing
asserts how long anything took.
"""
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import psutil

FINGER_PORT = 79
SETTINGS_KEY = "HKCU\\Software\\Brisavel\\Tarnwick"
SWITCHES = ("MachineName", "UserName", "LocalDate", "UTCDate", "HitCount")
BANNER = b"Brisavel Tarnwick version 1.0.0.1\r\n"

# Message numbers and ids the tests send or look for.
WM_CLOSE = 0x10
WM_ENDSESSION = 0x16
WM_COMMAND = 0x111
WM_SYSCOMMAND = 0x112
SC_CLOSE = 0xF060
SC_KEYMENU = 0xF100
TRAY_NOTIFY = 1569
WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_RBUTTONUP = 0x201, 0x202, 0x203, 0x205
IDM_ABOUT, IDM_DETAILS, IDM_CANCEL, IDM_SHUTDOWN = 1000, 1025, 1026, 1027
STATUS_OK, STATUS_CANCEL = 1001, 1002
TOTAL_LABEL, LAST_LABEL = 1028, 1029
BOX_MACHINE, BOX_USER, BOX_LOCAL, BOX_UTC, BOX_HITS = 1019, 1018, 1020, 1021, 1023
ABOUT_OK, ABOUT_LINK, ABOUT_ICON = 1008, 1000, 1004
ABOUT_CAPTION = "Brisavel :: Tarnwick"


def wait_until(condition, timeout=20.0, interval=0.05):
    """Polls condition until it returns a true value or timeout seconds pass;
    returns the last value."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= end:
            return value
        time.sleep(interval)


def ensure_display():
    """Runs the test program again under xvfb-run when there is no display."""
    if os.environ.get("DISPLAY"):
        return
    if os.environ.get("TARNWICK_UI_NO_XVFB"):
        raise RuntimeError("no X display: run under xvfb-run (scripts/test-windows)")
    os.environ["TARNWICK_UI_NO_XVFB"] = "1"
    os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                           sys.executable] + sys.argv)


WINE_ENV = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                        "wine-env")


def wine_env(base=None):
    """base (os.environ by default) with what scripts/wine-env sets: the
    prefix, the loader (TARNWICK_WINE) and quiet logs, unless base sets them."""
    text = subprocess.run(["sh", "-c", '. "$1" && env -0', "wine-env", WINE_ENV],
                          env=dict(os.environ if base is None else base),
                          stdout=subprocess.PIPE, check=True, timeout=60).stdout
    return dict(item.split("=", 1) for item in text.decode().split("\0") if "=" in item)


class Wine:
    """Runs Windows programs in the test prefix (scripts/setup prepares it)."""

    def __init__(self):
        self.env = wine_env()
        self.env["WINEDEBUG"] = "-all"
        self.env.pop("TARNWICK_UI_NO_XVFB", None)
        self.loader = self.env["TARNWICK_WINE"]

    def popen(self, args, extra_env=None, **kwargs):
        """extra_env: variables to set; a value None takes a variable away."""
        env = dict(self.env)
        for name, value in (extra_env or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return subprocess.Popen([self.loader] + list(args), env=env, **kwargs)

    @staticmethod
    def path(unix_path):
        """The Windows form (drive Z:) of a Unix path."""
        return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def unescape(text):
    """Undoes windriver's escapes of CR, LF, TAB and backslash."""
    return re.sub(r"\\(.)", lambda m: {"r": "\r", "n": "\n", "t": "\t"}.get(m.group(1), m.group(1)),
                  text)


def parse_record(line):
    """'word key=value ... text=rest of line' as a dict; 'kind' is the word."""
    record = {}
    if line.startswith("text="):
        record["text"] = unescape(line[5:])
        line = ""
    elif " text=" in line:
        line, _, text = line.partition(" text=")
        record["text"] = unescape(text)
    for token in line.split():
        if "=" in token:
            key, _, value = token.partition("=")
            record[key] = value
        else:
            record["kind"] = token
    return record


class Driver:
    """One windriver.exe in serve mode: a verb per line, answers on stdout."""

    def __init__(self, wine, exe):
        self.wine = wine
        self.exe = exe
        # What windriver says on stderr (Wine's own words if it dies) is kept
        # for the message of a test that loses it.
        self.errors = tempfile.TemporaryFile()
        self.process = wine.popen([exe, "serve"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=self.errors)
        self.buffer = b""

    def ended(self, words):
        """The error for a windriver that is gone: its exit code and last words."""
        self.errors.seek(0)
        said = self.errors.read().decode("latin-1", "replace")[-2000:]
        return RuntimeError("windriver ended (exit code %s) while running: %s\n%s"
                            % (self.process.poll(), " ".join(words), said))

    def run(self, *args, timeout=60.0):
        """Runs one verb; returns (rc, records)."""
        words = []
        for arg in args:
            text = str(arg)
            if not text or any(c in text for c in ' \t"'):
                text = '"' + text.replace('"', '\\"') + '"'
            words.append(text)
        try:
            self.process.stdin.write((" ".join(words) + "\n").encode("latin-1"))
            self.process.stdin.flush()
        except BrokenPipeError:
            self.process.wait(timeout=30)
            raise self.ended(words) from None
        lines = []
        end = time.monotonic() + timeout
        while True:
            while b"\n" in self.buffer:
                raw, _, self.buffer = self.buffer.partition(b"\n")
                line = raw.decode("latin-1").rstrip("\r")
                match = re.fullmatch(r"<<rc=(\d+)>>", line)
                if match:
                    return int(match.group(1)), [parse_record(l) for l in lines]
                lines.append(line)
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("windriver did not answer: %s" % " ".join(words))
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    self.process.wait(timeout=30)
                    raise self.ended(words)
                self.buffer += chunk

    def first(self, *args, kind=None, **kwargs):
        """The first record (of the given kind) of a verb's output; {} when none."""
        _, records = self.run(*args, **kwargs)
        for record in records:
            if kind is None or record.get("kind") == kind:
                return record
        return {}

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=30)
        self.process.stdout.close()
        self.errors.close()

    # -- convenience -------------------------------------------------------

    def tray(self):
        return self.first("find-tray", kind="tray")

    def dialogs(self, *filters):
        _, records = self.run("find-dialog", *filters)
        return [r for r in records if r.get("kind") == "dialog"]

    def status_dialogs(self):
        return self.dialogs("--control", STATUS_OK, "--caption", "Tarnwick")

    def about_boxes(self):
        return self.dialogs("--caption", ABOUT_CAPTION, "--control", ABOUT_LINK)

    def message_boxes(self, caption="Tarnwick"):
        """[{"box": record, "caption", "text", "buttons": [(id, text)], "icon"}]"""
        _, records = self.run("message-boxes", *([caption] if caption is not None else []))
        boxes = []
        for record in records:
            kind = record.get("kind")
            if kind == "msgbox":
                boxes.append({"box": record, "caption": record.get("text"), "text": None,
                              "buttons": [], "icon": False})
            elif not boxes:
                continue
            elif kind == "message":
                boxes[-1]["text"] = record["text"]
            elif kind == "button":
                boxes[-1]["buttons"].append((int(record["id"]), record["text"]))
            elif kind == "icon":
                boxes[-1]["icon"] = True
        return boxes

    def controls(self, window):
        """{id: record} of a dialog's controls (id -1 ones under negative keys)."""
        _, records = self.run("dialog-info", window)
        result = {}
        anonymous = 0
        for record in records:
            if record.get("kind") != "control":
                continue
            cid = int(record["id"])
            if cid == 65535:
                anonymous -= 1
                cid = anonymous
            result[cid] = record
        return result

    def window(self, window):
        return self.first("dialog-info", window, kind="window")

    def text(self, window, control):
        return self.controls(window).get(control, {}).get("text")

    def focus(self, window):
        return self.first("focus", window)

    def menu_windows(self):
        _, records = self.run("menu-window")
        return [r for r in records if r.get("kind") == "menu"]

    def icon_registered(self, window="tray"):
        return self.first("notify-query", window).get("icon") == "1"

    def screen(self):
        return {k: v for k, v in self.first("screen").items()}

    # registry

    def reg_get(self, name, key=SETTINGS_KEY):
        """None when missing; (type, data) otherwise."""
        record = self.first("reg", key, "get", name)
        if record.get("value") != "present":
            return None
        if record.get("type") == "dword":
            return ("dword", int(record["data"]))
        if record.get("type") == "sz":
            return ("sz", record.get("text"))
        return (record.get("type"), None)

    def reg_key_exists(self, key=SETTINGS_KEY):
        return self.first("reg", key, "exists").get("exists") == "1"


class Program:
    """One Tarnwick.exe process, started and ended by a test."""

    def __init__(self, wine, exe, extra_env=None):
        # What Wine says on stderr (its own words when the program cannot
        # start or dies) is kept for the message of a test that loses it.
        self.errors = tempfile.TemporaryFile()
        self.process = wine.popen([exe], extra_env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=self.errors)
        self.pid = self.process.pid

    def said(self):
        """The end of what the program and Wine wrote on stderr."""
        self.errors.seek(0)
        return self.errors.read().decode("latin-1", "replace")[-2000:]

    def running(self):
        return self.process.poll() is None

    def wait(self, timeout=60.0):
        """The exit code, or None when the program is still running."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=60)


# -- Finger clients ------------------------------------------------------------

def port_listening(port=FINGER_PORT):
    """True when some socket listens on TCP port (any address). Read from the
    kernel's table (psutil), so looking does not count as a connection."""
    return any(c.status == psutil.CONN_LISTEN and c.laddr and c.laddr.port == port
               for c in psutil.net_connections(kind="tcp"))


def finger_raw(request=b"\r\n", port=FINGER_PORT, timeout=30.0, host="127.0.0.1"):
    """Sends request on a fresh connection to host; everything read up to the close."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(request)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def finger_client(*args, timeout=60.0):
    """Runs the Debian finger client; (exit code, output)."""
    result = subprocess.run(["finger"] + list(args), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=timeout)
    return result.returncode, result.stdout


def closed_without_answer(sock):
    """True when the peer closes the connection (FIN or reset) sending nothing."""
    try:
        return sock.recv(1024) == b""
    except ConnectionResetError:
        return True


def answer_lines(answer):
    """An answer's lines; every one must end in CR LF."""
    assert answer.endswith(b"\r\n"), answer
    return answer[:-2].split(b"\r\n")


# -- Pictures of the display ---------------------------------------------------

def grab(x, y, w, h, path=None):
    """The display's pixels in a rectangle: (width, height, rgb bytes); saves
    a PNG too when path is given."""
    geometry = "%dx%d+%d+%d" % (w, h, x, y)
    data = subprocess.run(["import", "-window", "root", "-crop", geometry, "-depth", "8", "ppm:-"],
                          stdout=subprocess.PIPE, check=True, timeout=60).stdout
    if path:
        subprocess.run(["convert", "ppm:-", path], input=data, check=True, timeout=60)
    match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    width, height = int(match.group(1)), int(match.group(2))
    return width, height, data[match.end():]


def x_window_icon(title, x, y, w, h):
    """The _NET_WM_ICON images (a list of (width, height, [ARGB ints])) of
    the X window that shows the Windows window titled title at client
    rectangle x, y, w, h; None when there is no such X window."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], stdout=subprocess.PIPE,
                          text=True, check=True, timeout=60).stdout
    pattern = re.compile(r'^\s*(0x[0-9a-f]+) "%s":.*?\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s'
                         % re.escape(title))
    for line in tree.splitlines():
        match = pattern.match(line)
        if match and tuple(int(v) for v in match.group(2, 3, 4, 5)) == (w, h, x, y):
            text = subprocess.run(["xprop", "-id", match.group(1), "-notype", "32c",
                                   "_NET_WM_ICON"], stdout=subprocess.PIPE, text=True,
                                  check=True, timeout=60).stdout
            if "=" not in text:
                return []
            values = [int(v) for v in text.split("=", 1)[1].replace("\n", " ").split(",")]
            images = []
            while len(values) >= 2:
                iw, ih = values[0], values[1]
                images.append((iw, ih, values[2:2 + iw * ih]))
                values = values[2 + iw * ih:]
            return images
    return None


def drawn_icon(size):
    """Icon 101's image of the given size as tools/resgen draws it, as ARGB."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "resgen"))
    import resgen
    return [(a << 24) | (r << 16) | (g << 8) | b for row in resgen.render_icon(size)
            for (b, g, r, a) in row]


def x_cursor():
    """The cursor the X display shows now: (width, height, hot x, hot y,
    [ARGB ints]), read with the XFixes extension."""
    import ctypes

    class CursorImage(ctypes.Structure):
        _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                    ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                    ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                    ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                    ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]

    x11 = ctypes.CDLL("libX11.so.6")
    xfixes = ctypes.CDLL("libXfixes.so.3")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(CursorImage)
    xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
    if not display:
        raise RuntimeError("cannot open the X display")
    try:
        pointer = xfixes.XFixesGetCursorImage(display)
        image = pointer.contents
        pixels = [image.pixels[i] & 0xFFFFFFFF for i in range(image.width * image.height)]
        result = (image.width, image.height, image.xhot, image.yhot, pixels)
        x11.XFree(pointer)
        return result
    finally:
        x11.XCloseDisplay(display)


def drawn_hand_cursor():
    """Cursor 100 as tools/resgen draws it: (32, 32, 0, 0, [ARGB ints])."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "resgen"))
    import resgen
    pixels = []
    for row in resgen.draw_hand():
        for index in row:
            if index is None:
                pixels.append(0)
            else:
                r, g, b = resgen.PALETTE[index]
                pixels.append(0xFF000000 | (r << 16) | (g << 8) | b)
    return (resgen.CURSOR_SIZE, resgen.CURSOR_SIZE, 0, 0, pixels)


def identity_text(name):
    """A text of res/identity.h, e.g. identity_text("TARNWICK_APP_COPYRIGHT")."""
    path = os.path.join(os.path.dirname(__file__), "..", "..", "res", "identity.h")
    with open(path) as f:
        match = re.search(r'#define %s "((?:[^"\\]|\\.)*)"' % name, f.read())
    return match.group(1).replace("\\\\", "\\")


def count_colour(pixels, rgb):
    _, _, data = pixels
    target = bytes(rgb)
    return sum(1 for i in range(0, len(data), 3) if data[i:i + 3] == target)


def rect_of(record):
    return int(record["x"]), int(record["y"]), int(record["w"]), int(record["h"])


def handle(record):
    return record["hwnd"]


# -- The test case base ---------------------------------------------------------

class TarnwickTestCase(unittest.TestCase):
    """Each test gets a driver, a saved copy of the settings key, and port 79
    free; at its end every program it started is ended (Shutdown first, then
    by pid), the key is restored and port 79 is free again."""

    tarnwick_exe = os.environ.get("TARNWICK_EXE", "")
    windriver_exe = os.environ.get("WINDRIVER_EXE", "")
    # The same program with a start-up step made to fail (tests/ui/program_faults.cpp).
    faults_exe = os.environ.get("TARNWICK_FAULTS_EXE", "")

    @classmethod
    def setUpClass(cls):
        ensure_display()
        for path in (cls.tarnwick_exe, cls.windriver_exe):
            if not os.path.isfile(path):
                raise RuntimeError("missing program %r: set TARNWICK_EXE and WINDRIVER_EXE"
                                   % path)
        cls.wine = Wine()

    def setUp(self):
        self.programs = []
        self.driver = Driver(self.wine, self.windriver_exe)
        self.addCleanup(self.driver.close)
        self.assertEqual(self.driver.tray(), {}, "a Tarnwick is already running")
        # Port 79 is shared with other developers' tests on rare occasions.
        self.assertTrue(wait_until(lambda: not port_listening(), timeout=120),
                        "port 79 is busy")
        self.saved_settings = self.save_settings()
        self.addCleanup(self.restore_settings)
        self.addCleanup(self.end_programs)

    # settings key

    def save_settings(self):
        if not self.driver.reg_key_exists():
            return None
        return {name: self.driver.reg_get(name) for name in SWITCHES}

    def restore_settings(self):
        self.driver.run("reg", SETTINGS_KEY, "delete-key")
        if self.saved_settings is None:
            return
        self.driver.run("reg", SETTINGS_KEY, "create")
        for name, value in self.saved_settings.items():
            if value is not None and value[0] == "dword":
                self.driver.run("reg", SETTINGS_KEY, "set", name, "dword", value[1])

    def set_settings(self, values):
        """Replaces the key: values maps switch names to numbers; a name left
        out is missing; None deletes the whole key."""
        self.driver.run("reg", SETTINGS_KEY, "delete-key")
        if values is None:
            return
        rc, _ = self.driver.run("reg", SETTINGS_KEY, "create")
        self.assertEqual(rc, 0)
        for name, number in values.items():
            rc, _ = self.driver.run("reg", SETTINGS_KEY, "set", name, "dword", number)
            self.assertEqual(rc, 0)

    def stored_settings(self):
        return {name: self.driver.reg_get(name) for name in SWITCHES}

    # programs

    def start_program(self, wait_serving=True, exe=None, extra_env=None):
        """Starts Tarnwick.exe (or exe, with extra_env); with wait_serving,
        returns once its tray window exists and port 79 listens. Another
        developer's test may take port 79 for a while: when this program then
        reports the busy port, its box is dismissed and it is started again
        once the port is free."""
        for _ in range(5):
            program = Program(self.wine, exe or self.tarnwick_exe, extra_env)
            self.programs.append(program)
            if not wait_serving:
                return program
            up = wait_until(lambda: self.driver.tray() or self.driver.message_boxes()
                            or not program.running(), timeout=60)
            boxes = self.driver.message_boxes()
            if up and program.running() and not boxes:
                self.assertTrue(wait_until(port_listening, timeout=60), "port 79 is not served")
                return program
            if not (boxes and "Bind failed" in (boxes[0]["text"] or "")):
                self.fail("Tarnwick did not come up: exit code %s, message boxes %s\n%s"
                          % (program.process.poll(), self.driver.message_boxes(caption=None),
                             program.said()))
            self.driver.run("click", handle(boxes[0]["box"]), 1)
            program.wait(timeout=60)
            self.assertTrue(wait_until(lambda: not port_listening(), timeout=300),
                            "port 79 stays busy")
        self.fail("Tarnwick could not get port 79")

    def shutdown(self, program):
        """Chooses Shutdown in the tray menu; the program's exit code."""
        rc, _ = self.driver.run("post", "tray", WM_COMMAND, IDM_SHUTDOWN, 0)
        self.assertEqual(rc, 0)
        return program.wait(timeout=120)

    def end_programs(self):
        for program in self.programs:
            if program.running() and self.driver.tray():
                self.driver.run("post", "tray", WM_COMMAND, IDM_SHUTDOWN, 0)
                program.wait(timeout=60)
            program.kill()
        wait_until(lambda: not port_listening(), timeout=60)

    # dialogs

    def open_status_dialog(self, how=("post", "tray", WM_COMMAND, IDM_DETAILS, 0)):
        self.driver.run(*how)
        dialogs = wait_until(self.driver.status_dialogs, timeout=30)
        self.assertEqual(len(dialogs), 1, dialogs)
        return handle(dialogs[0])

    def wait_closed(self, window, timeout=30):
        rc, _ = self.driver.run("wait-gone", window, int(timeout * 1000),
                                timeout=timeout + 30)
        return rc == 0


def main():
    ensure_display()
    unittest.main(verbosity=2)
