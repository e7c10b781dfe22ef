"""Draws the chart of the side-by-side ratios written by the comparison benchmark.

    python3 bench/plot_ratios.py bench/results/ratios.csv bench/ratios.png
    python3 bench/plot_ratios.py --python bench/results/python-ratios.csv bench/python-ratios.png

Four panels, one bar per workload (P, L, G), with the target as a dashed line:
read-all speed against FlatGeobuf (cursor and feature handles, cfF32),
read-all speed as a share of the plain-array loop, build-and-post speed
against FlatGeobuf without index (cfF32 and cfTx24), and how many times
smaller an image in cfTx24 is than the FlatGeobuf file.

With --python, the chart of the Python benchmark (bench/python/bench_vs_peers.py):
how many times faster each of our Python paths is than each peer, one panel
per measure.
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


def plot_python(src, out):
    """One horizontal bar per (ours, peer) pair and workload, log scale, 1x marked."""
    with open(src, newline="") as f:
        rows = list(csv.DictReader(f))
    panels = [
        ("build", "build: times faster than"),
        ("read", "read all (fields and vertices): times faster than"),
        ("geoms", "read every geometry (no fields): times faster than"),
        ("fields", "read all fields of P, feature by feature"),
        ("column", "read the id column of P"),
    ]
    targets = {"fields": 5, "column": 100, "geoms": 20}
    panels = [(m, t) for m, t in panels if any(r["measure"] == m for r in rows)]
    heights = [sum(1 for r in rows if r["measure"] == m) for m, _ in panels]
    fig, axes = plt.subplots(
        len(panels),
        1,
        figsize=(9, 1.2 + 0.19 * sum(heights) + 0.6 * len(panels)),
        gridspec_kw={"height_ratios": [h + 2 for h in heights]},
    )
    for ax, (measure, title) in zip(axes, panels):
        mine = [r for r in rows if r["measure"] == measure]
        labels = [f"{r['workload']}  {r['ours']} / {r['peer']}" for r in mine]
        values = [float(r["ratio"]) for r in mine]
        colours = ["tab:blue" if v >= 1 else "tab:red" for v in values]
        ax.barh(range(len(values)), values, color=colours)
        for y, v in enumerate(values):
            ax.annotate(f"{v:.2g}", (v, y), xytext=(3, 0), textcoords="offset points", va="center", fontsize=6)
        ax.set_yticks(range(len(values)), labels, fontsize=6)
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.set_xlim(min(values + [1.0]) / 1.5, max(values + [targets.get(measure, 1.0)]) * 2.5)
        ax.axvline(1, color="grey", linewidth=0.8)
        if measure in targets:
            ax.axvline(targets[measure], color="black", linestyle="dashed", linewidth=1)
        ax.set_title(title, fontsize=9)
        ax.xaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
        ax.tick_params(axis="x", labelsize=7)
    fig.suptitle(
        "norldb4py against pyogrio, GDAL's Python bindings and GeoParquet\n"
        "times faster, one run (red: slower; dashed: target)",
        fontsize=10,
    )
    # Room at the top for the two lines of the title (0.6 inch).
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.6 / fig.get_figheight()))
    fig.savefig(out, dpi=110)


def main():
    if sys.argv[1] == "--python":
        plot_python(sys.argv[2], sys.argv[3])
        return
    src, out = sys.argv[1], sys.argv[2]
    r = load(src)

    def get(measure, ours, peer, w, invert=False):
        v = r.get((measure, w, ours, peer), 0.0)
        return (1.0 / v if v > 0 else 0.0) if invert else v

    fig, axes = plt.subplots(2, 2, figsize=(10, 7))
    panel(
        axes[0][0],
        "read all: times faster than GDAL FlatGeobuf",
        [
            (how, [get("read", f"{how}:cfF32", "fgb", w) for w in WORKLOADS])
            for how in ("norl-cursor", "norl-handles", "norl-batch")
        ],
        [30, 8, 8],
        "speed ratio (log)",
    )
    panel(
        axes[0][1],
        "read all: share of the plain-array loop",
        [
            (how, [get("read", f"{how}:cfF32", "plain", w) for w in WORKLOADS])
            for how in ("norl-cursor", "norl-handles", "norl-batch")
        ],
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
