"""What a server process costs, read from /proc: CPU time and peak memory."""

import os

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _stat_fields(pid):
    """Fields of /proc/<pid>/stat after the command name (field 3 onwards)."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()


def cpu_seconds(pid):
    """User + system time of the process and of its children it has reaped
    (utime, stime, cutime, cstime), in seconds. A super-server's forked
    handlers are counted once they have ended and been waited for."""
    fields = _stat_fields(pid)
    # fields[0] is field 3 (state): utime is field 14, cstime field 17.
    ticks = sum(int(fields[i]) for i in (11, 12, 13, 14))
    return ticks / CLOCK_TICKS


def _children(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if int(_stat_fields(entry)[1]) == pid:
                kids.append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    return kids


def tree_runtime_ns(pid):
    """Time on the CPU, in nanoseconds, of every live thread of the process
    and of its live descendants (from /proc/<tid>/schedstat), keyed by
    thread id. Precise enough to tell an idle process from one that ticks."""
    seen = {}
    stack = [pid]
    while stack:
        p = stack.pop()
        try:
            for tid in os.listdir(f"/proc/{p}/task"):
                try:
                    with open(f"/proc/{p}/task/{tid}/schedstat") as f:
                        seen[int(tid)] = int(f.read().split()[0])
                except (OSError, ValueError, IndexError):
                    pass
        except OSError:
            continue
        stack.extend(_children(p))
    return seen


def runtime_delta_ns(before, after):
    """CPU time used between two tree_runtime_ns samples by the threads seen
    in the second (a thread born in between counts from zero)."""
    return sum(ns - before.get(tid, 0) for tid, ns in after.items())


def status_kb(pid, key):
    """A kB field of /proc/<pid>/status (VmHWM, VmRSS), or None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def is_listening(port):
    """True when a socket listens on 127.0.0.1:port (or any address)."""
    want = f":{port:04X}"
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if cols[3] == "0A" and cols[1].endswith(want):
                        return True
        except OSError:
            pass
    return False
