"""What the package tests share: the identity texts, bounded waits and a
look at the kernel's table of listening sockets."""
import os
import re
import time

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def identity_text(name):
    """A text of res/identity.h, e.g. identity_text("TARNWICK_APP_VERSION")."""
    with open(os.path.join(TOP, "res", "identity.h")) as f:
        match = re.search(r'#define %s "((?:[^"\\]|\\.)*)"' % name, f.read())
    return match.group(1).replace("\\\\", "\\")


def wait_until(condition, timeout=30.0, interval=0.05):
    """Polls condition until it returns a true value or timeout seconds pass;
    returns the last value."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= end:
            return value
        time.sleep(interval)


def port_listening(port):
    """True when some socket listens on TCP port (any address)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    fields = row.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except FileNotFoundError:
            continue
    return False
