"""The benchmark's table and the goals of the performance issue, as Markdown."""

import datetime
import os
import platform

CRLF_NAMES = {"\r\n": "\\r\\n", "/W alice\r\n": "/W alice\\r\\n"}


def request_label(request):
    return CRLF_NAMES.get(request, request.encode("unicode_escape").decode())


def machine_line():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load = os.getloadavg()
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return (f"{now}; {platform.node()}: Linux {platform.release()} {platform.machine()}, "
            f"{os.cpu_count()} cores ({cpu}); load average at start "
            f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")


def _ms(us):
    return f"{us / 1000:.3f}"


def _ratio(a, b):
    return f"{a / b:.2f}" if b else "-"


def _errors(e):
    if not e["total"]:
        return "0"
    kinds = [f"{k} {e[k]}" for k in ("refused", "reset", "timeout", "wrong", "empty", "other")
             if e[k]]
    return f"{e['total']} ({', '.join(kinds)})"


def _pct(x):
    return "-" if x is None else f"{x:.3f} %"


def render(settings, servers, cells, requests, concurrencies, soak=None, syscalls=None):
    """settings: dict of run facts; servers: list of dicts (name, kind, rss_kb,
    idle_pct, silent_pct, note); cells: {(name, request, C): result dict with
    fingerbench's JSON plus cpu_us_per_exchange}."""
    out = []
    out.append(f"Machine: {machine_line()}")
    out.append(f"Run: {settings}")
    out.append("")
    out.append("| server | request | C | exch/s | p50 ms | p99 ms | ×ref | ×best peer | "
               "p50 ×ref | CPU µs/exch | errors |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    ref = next((s["name"] for s in servers if s["kind"] == "reference"), None)
    peers = [s["name"] for s in servers if s["kind"] == "peer"]
    for request in requests:
        for c in concurrencies:
            ref_cell = cells.get((ref, request, c))
            best_peer = max((cells[(p, request, c)]["exchanges_per_s"] for p in peers
                             if (p, request, c) in cells), default=0)
            for s in servers:
                cell = cells.get((s["name"], request, c))
                if not cell:
                    continue
                lat = cell["latency_us"]
                rate = cell["exchanges_per_s"]
                out.append("| {} | `{}` | {} | {:.0f} | {} | {} | {} | {} | {} | {} | {} |".format(
                    s["name"], request_label(request), c, rate, _ms(lat["p50"]), _ms(lat["p99"]),
                    _ratio(rate, ref_cell["exchanges_per_s"]) if ref_cell else "-",
                    _ratio(rate, best_peer) if best_peer else "-",
                    _ratio(lat["p50"], ref_cell["latency_us"]["p50"]) if ref_cell else "-",
                    f"{cell['cpu_us_per_exchange']:.0f}" if cell.get("cpu_us_per_exchange") is not None else "-",
                    _errors(cell["errors"])))
    out.append("")
    out.append("| server | peak RSS (VmHWM) | CPU idle, no connection | CPU idle, one silent connection | note |")
    out.append("|---|---:|---:|---:|---|")
    for s in servers:
        rss = f"{s['rss_kb'] / 1024:.1f} MB" if s.get("rss_kb") else "-"
        out.append(f"| {s['name']} | {rss} | {_pct(s.get('idle_pct'))} | "
                   f"{_pct(s.get('silent_pct'))} | {s.get('note', '')} |")
    if syscalls:
        out.append("")
        out.append("| server | request | C | exchanges counted | system calls per exchange | "
                   "futex calls per exchange | most frequent per exchange |")
        out.append("|---|---|---:|---:|---:|---:|---|")
        for row in syscalls:
            r = row["result"]
            if r["per_exchange"] is None:
                continue
            top = sorted(r["calls"].items(), key=lambda kv: -kv[1])[:6]
            spread = ", ".join(f"{k} {v / r['exchanges']:.2f}" for k, v in top)
            out.append(f"| {row['server']} | `{request_label(row['request'])}` | {row['clients']} | "
                       f"{r['exchanges']} | {r['per_exchange']:.1f} | {r['futex_per_exchange']:.1f} | "
                       f"{spread} |")
    if soak:
        out.append("")
        out.append(f"Soak: {soak}")
    goals = _goals(servers, cells, ref, soak, syscalls)
    if goals:
        out.append("")
        out.append("Goals (tarnwick):")
        out.extend(goals)
    return "\n".join(out) + "\n"


def _goals(servers, cells, ref, soak, syscalls=None):
    tw = next((s for s in servers if s["kind"] == "tarnwick"), None)
    if not tw or not ref:
        return []
    lines = []

    def mark(ok):
        return "met" if ok else "NOT met"

    w = "/W alice\r\n"
    t10, r10 = cells.get((tw["name"], w, 10)), cells.get((ref, w, 10))
    if t10 and r10:
        ratio = t10["exchanges_per_s"] / r10["exchanges_per_s"] if r10["exchanges_per_s"] else 0
        clean = t10["errors"]["total"] == 0 and t10["exchanges"] > 0
        lines.append(f"- 10 clients, `/W alice\\r\\n`: {t10['exchanges_per_s']:.0f}/s = "
                     f"{ratio:.2f} × reference (goal ≥ 0.60), errors {t10['errors']['total']}: "
                     f"{mark(ratio >= 0.6 and clean)}")
    for request in ("\r\n", w):
        t1, r1 = cells.get((tw["name"], request, 1)), cells.get((ref, request, 1))
        if t1 and r1 and r1["latency_us"]["p50"]:
            ratio = t1["latency_us"]["p50"] / r1["latency_us"]["p50"]
            lines.append(f"- 1 client, `{request_label(request)}`: median "
                         f"{t1['latency_us']['p50']:.0f} µs = {ratio:.2f} × reference "
                         f"(goal ≤ 2): {mark(ratio <= 2)}")
    for row in syscalls or []:
        r = row["result"]
        if row["server"] != tw["name"] or row["clients"] != 10 or r["per_exchange"] is None:
            continue
        lines.append(f"- 10 clients under strace: {r['per_exchange']:.1f} system calls per exchange "
                     f"(goal ≤ 16): {mark(r['per_exchange'] <= 16)}; {r['futex_per_exchange']:.1f} "
                     f"futex calls (goal ≤ 6): {mark(r['futex_per_exchange'] <= 6)}")
    if tw.get("idle_pct") is not None:
        lines.append(f"- idle, no connection: {tw['idle_pct']:.4f} % of a core "
                     f"(goal: not measurable, taken as ≤ 0.01 %): {mark(tw['idle_pct'] <= 0.01)}")
    if tw.get("silent_pct") is not None:
        lines.append(f"- idle, one silent connection: {tw['silent_pct']:.3f} % of a core "
                     f"(goal < 1 %): {mark(tw['silent_pct'] < 1)}")
    if tw.get("rss_kb"):
        lines.append(f"- peak RSS under load: {tw['rss_kb'] / 1024:.1f} MB (goal < 8 MB): "
                     f"{mark(tw['rss_kb'] < 8192)}")
    return lines
