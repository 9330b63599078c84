"""What a server process costs: CPU time and memory, read with psutil."""

import psutil


def cpu_seconds(pid):
    """User + system time of the process and of its children it has reaped,
    in seconds. A super-server's forked handlers are counted once they have
    ended and been waited for."""
    t = psutil.Process(pid).cpu_times()
    return t.user + t.system + t.children_user + t.children_system


def tree_runtime_ns(pid):
    """Time on the CPU, in nanoseconds, of every live thread of the process
    and of its live descendants, keyed by thread id. Read from each thread's
    schedstat (psutil's thread times count whole clock ticks only), precise
    enough to tell an idle process from one that ticks."""
    seen = {}
    try:
        root = psutil.Process(pid)
        processes = [root] + root.children(recursive=True)
    except psutil.Error:
        return seen
    for process in processes:
        try:
            threads = process.threads()
        except psutil.Error:
            continue
        for thread in threads:
            try:
                with open(f"/proc/{process.pid}/task/{thread.id}/schedstat") as f:
                    seen[thread.id] = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    return seen


def runtime_delta_ns(before, after):
    """CPU time used between two tree_runtime_ns samples by the threads seen
    in the second (a thread born in between counts from zero)."""
    return sum(ns - before.get(tid, 0) for tid, ns in after.items())


def rss_kb(pid):
    """The process's resident memory now, in kB, or None when it is gone."""
    try:
        return psutil.Process(pid).memory_info().rss // 1024
    except psutil.Error:
        return None


def peak_rss_kb(pid):
    """The process's peak resident memory (VmHWM), in kB, or None. psutil
    has no peak figure on Linux, so it is read from /proc/<pid>/status."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def is_listening(port):
    """True when a TCP socket listens on port (any address)."""
    return any(c.status == psutil.CONN_LISTEN and c.laddr and c.laddr.port == port
               for c in psutil.net_connections(kind="tcp"))
