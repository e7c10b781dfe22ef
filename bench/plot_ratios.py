"""Draws the chart of the side-by-side ratios written by the comparison benchmark.

    python3 bench/plot_ratios.py bench/results/ratios.csv bench/ratios.png

Four panels, one bar per workload (P, L, G), with the target as a dashed line:
read-all speed against FlatGeobuf (cursor and feature handles, cfF32),
read-all speed as a share of the plain-array loop, build-and-post speed
against FlatGeobuf without index (cfF32 and cfTx24), and how many times
smaller an image in cfTx24 is than the FlatGeobuf file.
"""

import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker  # noqa: E402

WORKLOADS = ["P", "L", "G"]


def load(path):
    ratios = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            key = (row["measure"], row["workload"], row["ours"], row["peer"])
            ratios[key] = float(row["ratio"])
    return ratios


def panel(ax, title, series, targets, ylabel, log=True):
    width = 0.8 / len(series)
    for i, (label, values) in enumerate(series):
        xs = [w + (i - (len(series) - 1) / 2) * width for w in range(len(WORKLOADS))]
        bars = ax.bar(xs, values, width, label=label)
        for bar, v in zip(bars, values):
            if v > 0:
                text = f"{v:.0%}" if not log else f"{v:.1f}"
                ax.annotate(text, (bar.get_x() + bar.get_width() / 2, v), ha="center", va="bottom", fontsize=7)
    for w, t in enumerate(targets):
        ax.hlines(t, w - 0.45, w + 0.45, colors="black", linestyles="dashed", linewidth=1)
    ax.set_xticks(range(len(WORKLOADS)), WORKLOADS)
    ax.set_title(title, fontsize=10)
    ax.set_ylabel(ylabel, fontsize=8)
    if log:
        ax.set_yscale("log")
        # Bars start at a ratio of 1 (as fast or as large as the peer).
        ax.set_ylim(bottom=1, top=max([t for t in targets] + [v for _, vs in series for v in vs]) * 1.6)
        ax.yaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
        ax.axhline(1, color="grey", linewidth=0.5)
    ax.legend(fontsize=7)


def main():
    src, out = sys.argv[1], sys.argv[2]
    r = load(src)

    def get(measure, ours, peer, w, invert=False):
        v = r.get((measure, w, ours, peer), 0.0)
        return (1.0 / v if v > 0 else 0.0) if invert else v

    fig, axes = plt.subplots(2, 2, figsize=(10, 7))
    panel(
        axes[0][0],
        "read all: times faster than GDAL FlatGeobuf",
        [(how, [get("read", f"{how}:cfF32", "fgb", w) for w in WORKLOADS]) for how in ("norl-cursor", "norl-handles")],
        [30, 8, 8],
        "speed ratio (log)",
    )
    panel(
        axes[0][1],
        "read all: share of the plain-array loop",
        [(how, [get("read", f"{how}:cfF32", "plain", w) for w in WORKLOADS]) for how in ("norl-cursor", "norl-handles")],
        [0.30, 0.40, 0.40],
        "fraction of the plain loop's speed",
        log=False,
    )
    panel(
        axes[1][0],
        "build and post: times faster than GDAL FlatGeobuf (no index)",
        [(f, [get("build", f"norl-post:{f}", "fgb", w) for w in WORKLOADS]) for f in ("cfF32", "cfTx24")],
        [5, 5, 5],
        "speed ratio (log)",
    )
    panel(
        axes[1][1],
        "size: times smaller than FlatGeobuf (cfTx24)",
        [("norl:cfTx24", [get("size", "norl:cfTx24", "fgb", w, invert=True) for w in WORKLOADS])],
        [5, 2.5, 2.5],
        "FlatGeobuf bytes / our bytes (log)",
    )
    fig.suptitle("norldb against GDAL/OGR, ratios from one run (dashed: targets)", fontsize=11)
    fig.tight_layout()
    fig.savefig(out, dpi=110)


if __name__ == "__main__":
    main()
