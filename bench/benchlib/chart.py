"""The benchmark's figure: exchanges per second against clients, one panel
per request, one line per server (matplotlib from Debian's
python3-matplotlib; drawn without a display)."""

from .report import request_label


def draw(path, servers, cells, requests, concurrencies, title):
    """Writes a PNG to path; returns False (and writes nothing) without matplotlib."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    fig, axes = plt.subplots(1, len(requests), figsize=(5.2 * len(requests), 4.2), sharey=True)
    if len(requests) == 1:
        axes = [axes]
    styles = {"reference": ("k", "--"), "tarnwick": ("tab:blue", "-")}
    # Every other server (the peers) gets a colour of its own, never tarnwick's.
    others = iter(["tab:orange", "tab:green", "tab:red", "tab:purple", "tab:brown", "tab:gray"])
    for s in servers:
        if s["kind"] not in styles and s["name"] not in styles:
            styles[s["name"]] = (next(others, None), ":")
    for ax, request in zip(axes, requests):
        for s in servers:
            xs = [c for c in concurrencies if (s["name"], request, c) in cells]
            if not xs:
                continue
            ys = [cells[(s["name"], request, c)]["exchanges_per_s"] for c in xs]
            color, line = styles.get(s["kind"]) or styles.get(s["name"], (None, ":"))
            ax.plot(xs, ys, marker="o", color=color, linestyle=line, label=s["name"])
        ax.set_title(f"request `{request_label(request)}`")
        ax.set_xlabel("clients at once")
        ax.set_xticks(concurrencies)
        ax.set_yscale("log")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("exchanges per second (log scale)")
    axes[-1].legend(loc="best", fontsize="small")
    fig.suptitle(title, fontsize="medium")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True
