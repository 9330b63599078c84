"""Starting and stopping the servers under test, each on its own loopback
port, each stopped by its own pid."""

import os
import signal
import socket
import subprocess
import time

from . import procstat


def free_port():
    """A port that was free on 127.0.0.1 a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerError(Exception):
    pass


class Server:
    """One server process. kind: "reference", "tarnwick" or "peer"."""

    def __init__(self, name, kind, argv, port, log_path, env=None):
        self.name = name
        self.kind = kind
        self.argv = argv
        self.port = port
        self.log_path = log_path
        self.env = env
        self.proc = None

    @property
    def pid(self):
        return self.proc.pid

    def start(self, ready_timeout=15.0):
        log = open(self.log_path, "w")
        # Its own session: a Ctrl+C at the terminal reaches only this script,
        # which then stops every server itself.
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, env=self.env,
                                     start_new_session=True)
        log.close()
        # Ready once its socket listens; checked in the kernel's table so the check itself
        # makes no connection (which would count as a hit).
        deadline = time.monotonic() + ready_timeout
        while not procstat.is_listening(self.port):
            if self.proc.poll() is not None:
                raise ServerError(f"{self.name} exited with {self.proc.returncode}; "
                                  f"see {self.log_path}")
            if time.monotonic() > deadline:
                raise ServerError(f"{self.name} does not listen on port {self.port} "
                                  f"after {ready_timeout:.0f} s; see {self.log_path}")
            time.sleep(0.02)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, grace=5.0):
        """SIGTERM, then SIGKILL after grace seconds; only this pid."""
        if not self.alive():
            return
        try:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=grace)
        except ProcessLookupError:
            pass
