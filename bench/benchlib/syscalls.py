"""System calls per exchange: a server started under `strace -f -c`, a
bounded number of exchanges at a given number of clients, and strace's
summary divided by the exchanges. A count does not move with the machine's
noise as a time does, so it is the figure to compare across runs."""

import json
import os
import shutil
import signal
import subprocess

from . import servers


def available():
    return shutil.which("strace") is not None


def _children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def parse_summary(text):
    """{syscall: calls} from the table `strace -c` writes."""
    calls = {}
    for line in text.splitlines():
        parts = line.split()
        # % time, seconds, usecs/call, calls, [errors,] syscall
        if len(parts) < 5 or not parts[0].replace(".", "", 1).isdigit():
            continue
        name = parts[-1]
        if name == "total":
            continue
        try:
            calls[name] = calls.get(name, 0) + int(parts[3])
        except ValueError:
            continue
    return calls


def count(name, argv, port, env, work, bench_argv, exchanges, timeout_s=300):
    """Runs argv (a server listening on port) under strace -f -c, then
    bench_argv (a fingerbench run of `exchanges` exchanges). Returns a dict:
    exchanges (right ones), calls (per syscall, whole run), per_exchange,
    futex_per_exchange. The start-up and shut-down of the server are in the
    totals; over thousands of exchanges they weigh a few hundredths."""
    out = os.path.join(work, f"strace-{name}.txt")
    log_path = os.path.join(work, f"strace-{name}.log")
    traced = servers.Server(name, name, ["strace", "-f", "-c", "-o", out, *argv], port,
                            log_path, env)
    traced.start(ready_timeout=30.0)
    try:
        r = subprocess.run(bench_argv, capture_output=True, text=True, timeout=timeout_s)
    finally:
        # The server itself is stopped (by its own pid, strace's child);
        # strace writes its summary once the server has ended.
        for pid in _children(traced.pid):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            traced.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            traced.stop(grace=10.0)
    result = json.loads(r.stdout)
    with open(out) as f:
        calls = parse_summary(f.read())
    right = result["exchanges"]
    total = sum(calls.values())
    futex = calls.get("futex", 0)
    return {"exchanges": right, "errors": result["errors"]["total"], "calls": calls,
            "per_exchange": total / right if right else None,
            "futex_per_exchange": futex / right if right else None}


def describe(name, clients, result):
    """One Markdown line for the table's notes."""
    if result["per_exchange"] is None:
        return f"- {name}: no right exchange under strace"
    top = sorted(result["calls"].items(), key=lambda kv: -kv[1])[:8]
    spread = ", ".join(f"{k} {v / result['exchanges']:.2f}" for k, v in top)
    return (f"- {name}, {clients} clients, {result['exchanges']} exchanges under "
            f"`strace -f -c`: {result['per_exchange']:.1f} system calls per exchange, "
            f"{result['futex_per_exchange']:.1f} of them futex (errors "
            f"{result['errors']}; most frequent per exchange: {spread})")
