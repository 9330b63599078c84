"""What the package tests share: the identity texts, and from the Windows
tests' helpers (tests/ui/tarnwick_ui.py, which runs natively too) the bounded
waits, the look at the listening sockets and a raw Finger exchange."""
import os
import re
import sys

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "ui"))
import tarnwick_ui as ui  # noqa: E402
from tarnwick_ui import finger_raw, port_listening  # noqa: E402,F401


def identity_text(name):
    """A text of res/identity.h, e.g. identity_text("TARNWICK_APP_VERSION")."""
    with open(os.path.join(TOP, "res", "identity.h")) as f:
        match = re.search(r'#define %s "((?:[^"\\]|\\.)*)"' % name, f.read())
    return match.group(1).replace("\\\\", "\\")


def wait_until(condition, timeout=30.0):
    """tarnwick_ui's bounded wait, with the package tests' 30 s bound."""
    return ui.wait_until(condition, timeout=timeout)

