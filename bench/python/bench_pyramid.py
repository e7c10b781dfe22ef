"""The tile pyramid on Dask (norldb4py.tiles.cut with a client): throughput on
one and two workers, peak memory per worker against the number of
partitions, and identical tiles against the single-process cutter.

1. A synthetic source of --features features, half lines (workload L: 20
   vertices in a 1-degree box) and half polygons (workload G: 32-vertex rings
   of radius 0.2-0.35 degrees, every fourth with a hole) over the whole world,
   made by bench/python/workload.py and written as one image of two layers
   (f32 coordinates; id u32, height f32, name str). It is cut into levels 0
   to --levels on a LocalCluster of each number of --workers (one thread
   each) with each number of --partitions: wall time, features per second,
   tiles and bytes written, and the peak resident memory of every worker
   process (VmHWM, a fresh cluster per run). Target: 2 workers >= 1.7x
   the throughput of 1.
2. The Natural Earth countries and cities (demo/fetch-natural-earth.sh) cut
   into levels 0 to 5 by the single-process cutter (tiles.cut without a
   client, one partition), tile by tile from whole layers (tiles.assign and
   tiles.build_tile) and on a LocalCluster of two workers with four
   partitions: every tile compared byte for byte.

One command, to re-run on a quiet machine:

    python bench/python/bench_pyramid.py                    # 5 M features, levels 0-5
    python bench/python/bench_pyramid.py --features 500000  # a smaller source
    python bench/python/bench_pyramid.py --out bench/results   # also writes pyramid.md

Needs norldb4py with its extras [geo] and [dask], on Linux (peak RSS is
VmHWM of /proc/self/status). Prints a Markdown report. Since a shared machine may give a
second process little, the report also gives the parallel ceiling of the
moment: two processes spinning a Python loop against one.
"""

from __future__ import annotations

import argparse
import logging
import os
import platform
import resource
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import norldb4py  # noqa: E402
import workload as wl  # noqa: E402
from norldb4py import _build, _geometry, core, tiles  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
NATURAL_EARTH = Path(os.environ.get("NORLDB_NATURAL_EARTH", ROOT / "build" / "natural-earth"))


# ------------------------------------------------------------------ sources


def _workload(kind: str, count: int):
    """The first `count` features of a workload (the generator draws per feature, so a
    larger count extends the same sequence)."""
    saved = wl.COUNT[kind]
    wl.COUNT[kind] = count
    try:
        return wl.make(kind)
    finally:
        wl.COUNT[kind] = saved


def _layer(name: str, w, kind: int) -> _build.LayerData:
    n = w.feature_count
    xy = w.xy.reshape(-1, 2)
    parts = w.part_first.astype(np.int64)
    vertices = w.vertex_first.astype(np.int64)
    if kind == core.gtLineString:
        ragged = (_geometry.MULTILINESTRING, xy, (vertices, parts))
    else:
        # One polygon per feature: its rings are the feature's parts.
        ragged = (_geometry.MULTIPOLYGON, xy, (vertices, parts, np.arange(n + 1, dtype=np.int64)))
    data = _build.LayerData(name, n, kind=kind, coordinate_format=core.cfF32, extent=_build.extent_of(xy))
    data.ragged = ragged
    names = np.array(w.names, dtype=object)[w.name_of]
    import pyarrow as pa

    data.fields = [
        _build.FieldData("id", core.ftU32, w.ids.astype(np.uint32)),
        _build.FieldData("height", core.ftF32, w.heights.astype(np.float32)),
        _build.FieldData("name", core.ftSTR, _build.utf8_column(pa.array(names, pa.large_string()))),
    ]
    return data


def synthetic_image(path: Path, features: int) -> None:
    lines = _workload("L", features // 2)
    polygons = _workload("G", features - features // 2)
    image = _build.build_image(
        [_layer("lines", lines, core.gtLineString), _layer("polygons", polygons, core.gtPolygon)]
    )
    path.write_bytes(image)


def natural_earth_image(path: Path) -> bool:
    countries = NATURAL_EARTH / "naturalearth_lowres" / "naturalearth_lowres.shp"
    cities = NATURAL_EARTH / "naturalearth_cities" / "naturalearth_cities.shp"
    if not countries.exists():
        return False
    import pyogrio

    frames = {"countries": pyogrio.read_dataframe(countries), "cities": pyogrio.read_dataframe(cities)}
    norldb4py.write_dataframes(frames, path, coords="tx24")
    return True


# ------------------------------------------------------------------ runs


def _peak_rss() -> int:
    """This process's peak resident memory in bytes: VmHWM, which starts afresh with the
    process image (ru_maxrss would carry the parent's peak across fork and exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _warm_up() -> int:
    """A worker's peak RSS once it has imported what the cut uses: the floor under every
    figure of the table."""
    import pandas  # noqa: F401
    import pyarrow  # noqa: F401
    import shapely  # noqa: F401
    from norldb4py import _pyramid_sources  # noqa: F401

    return _peak_rss()


def _spin(n: int) -> float:
    start = time.perf_counter()
    x = 0
    for i in range(n):
        x += i
    return time.perf_counter() - start


def parallel_ceiling(n: int = 20_000_000) -> float:
    """How much more a second process gets done right now: the throughput of two
    processes spinning the same pure-Python loop over that of one. 2.0 on an idle machine
    of two cores; a shared machine gives less."""
    from concurrent.futures import ProcessPoolExecutor

    with ProcessPoolExecutor(2) as pool:
        pool.submit(_spin, 1000).result()
        one = pool.submit(_spin, n).result()
        both = [f.result() for f in [pool.submit(_spin, n), pool.submit(_spin, n)]]
    return 2 * one / max(both)


def cut_on_cluster(source, out: Path, levels: int, workers: int, partitions: int):
    """(seconds, tiles written, peak RSS of each worker, their RSS before the cut) of one
    cut on a fresh LocalCluster."""
    import distributed

    with (
        distributed.LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=":0",
            silence_logs=logging.ERROR,
            memory_limit=0,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        client.wait_for_workers(workers)
        floor = max(client.run(_warm_up).values())
        start = time.perf_counter()
        written = tiles.cut(source, out, levels, partitions=partitions, client=client)
        seconds = time.perf_counter() - start
        peaks = sorted(client.run(_peak_rss).values())
    return seconds, written, peaks, floor


def same_tiles(a: Path, b: Path) -> tuple[int, int]:
    """(tiles compared, tiles that differ) of two pyramids, their lists included."""
    listed = (a / "tiles.txt").read_text()
    paths = [line.split()[-1] for line in listed.splitlines()[1:]]
    differ = int(listed != (b / "tiles.txt").read_text())
    differ += sum((a / p).read_bytes() != (b / p).read_bytes() for p in paths)
    return len(paths), differ


def tile_by_tile(source: Path, out: Path, levels: int) -> None:
    """The pyramid cut one tile at a time from whole layers in memory (tiles.assign and
    tiles.build_tile over tiles.partition): the definition the partitioned cut follows."""
    with norldb4py.open(source) as db:
        layers = [tiles.SourceLayer.read(db, i) for i in range(len(db))]
        e = np.array([layer.extent for layer in db.layers if layer.geometry_type])
    extent = (e[:, 0].min(), e[:, 1].min(), e[:, 2].max(), e[:, 3].max())
    grid = tiles.Grid(tuple(float(v) for v in extent), levels)
    lines = ["# level time minx miny maxx maxy path"]
    for tile in tiles.partition(extent, levels):
        members = tiles.assign(layers, tile, grid)
        if sum(len(rows) for rows, _ in members) == 0:
            continue
        (out / str(tile.level)).mkdir(parents=True, exist_ok=True)
        (out / tile.path).write_bytes(tiles.build_tile(layers, members, tile))
        b = tile.box
        lines.append(f"{tile.level} {0.0!r} {b[0]!r} {b[1]!r} {b[2]!r} {b[3]!r} {tile.path}")
    (out / "tiles.txt").write_text("\n".join(lines) + "\n")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--features", type=int, default=5_000_000, help="features of the synthetic source")
    parser.add_argument("--levels", type=int, default=5, help="finest level (at least 5 for the target)")
    parser.add_argument("--workers", default="1,2", help="numbers of workers, comma-separated")
    parser.add_argument("--partitions", default="4,16", help="numbers of partitions, comma-separated")
    parser.add_argument("--out", default=None, help="directory for pyramid.md")
    parser.add_argument("--work", default=None, help="scratch directory (a temporary one by default)")
    args = parser.parse_args()
    workers = [int(w) for w in args.workers.split(",")]
    partitions = [int(p) for p in args.partitions.split(",")]
    work = Path(args.work or tempfile.mkdtemp(prefix="bench_pyramid_"))
    work.mkdir(parents=True, exist_ok=True)
    report = [
        "# Tile pyramid on Dask",
        "",
        f"Machine: {os.cpu_count()} cores, {platform.machine()}, Python {platform.python_version()}; "
        f"load average at start {os.getloadavg()[0]:.2f}. Command: `python bench/python/bench_pyramid.py "
        f"--features {args.features} --levels {args.levels} --workers {args.workers} --partitions {args.partitions}`.",
        "",
    ]
    try:
        ceiling_before = parallel_ceiling()
        source = work / "synthetic.norldb"
        start = time.perf_counter()
        synthetic_image(source, args.features)
        made = time.perf_counter() - start
        report += [
            f"Synthetic source: {args.features:,} features (half lines, half polygons), "
            f"{source.stat().st_size / 1e6:,.1f} MB image, made in {made:.1f} s; levels 0-{args.levels}.",
            "",
            "| workers | partitions | features per partition | seconds | features/s | tiles | MB written "
            "| peak RSS per worker (MB) | RSS before the cut (MB) |",
            "|---:|---:|---:|---:|---:|---:|---:|---|---:|",
        ]
        rates = {}
        for p in partitions:
            for w in workers:
                out = work / f"tiles_{w}_{p}"
                seconds, written, peaks, floor = cut_on_cluster(source, out, args.levels, w, p)
                rates[(w, p)] = args.features / seconds
                nbytes = sum(t.nbytes for t in written)
                report.append(
                    f"| {w} | {p} | {args.features // p:,} | {seconds:.1f} | {rates[(w, p)]:,.0f} | {len(written):,} "
                    f"| {nbytes / 1e6:,.1f} | {', '.join(f'{x / 1e6:,.0f}' for x in peaks)} | {floor / 1e6:,.0f} |"
                )
                print(report[-1], flush=True)
        report.append("")
        runs = sorted(rates)
        first = work / f"tiles_{runs[0][0]}_{runs[0][1]}"
        differ = sum(same_tiles(first, work / f"tiles_{w}_{p}")[1] for w, p in runs[1:])
        report.append(f"Tiles of every run against the first: {'identical' if differ == 0 else f'{differ} differ'}.")
        if 1 in workers and 2 in workers:
            report.append(
                f"Parallel ceiling of the machine during the run (two processes spinning a Python loop over one): "
                f"{ceiling_before:.2f}x before, {parallel_ceiling():.2f}x after."
            )
            for p in partitions:
                report.append(
                    f"Throughput of 2 workers over 1, {p} partitions: {rates[(2, p)] / rates[(1, p)]:.2f}x (target >= 1.7x)."
                )
        report.append("")
        for p in partitions:
            shutil.rmtree(work / f"tiles_{workers[0]}_{p}", ignore_errors=True)

        ne = work / "natural_earth.norldb"
        if natural_earth_image(ne):
            here, whole, dask_out = work / "ne_here", work / "ne_whole", work / "ne_dask"
            tiles.cut(ne, here, 5)
            tile_by_tile(ne, whole, 5)
            cut_on_cluster(ne, dask_out, 5, 2, 4)  # (a fresh cluster: the timing is not the point)
            n, d1 = same_tiles(here, dask_out)
            _, d2 = same_tiles(here, whole)
            report.append(
                f"Natural Earth (countries and cities, levels 0-5, {n} tiles): single-process cutter against "
                f"2 workers and 4 partitions: {'identical' if d1 == 0 else f'{d1} differ'}; against the cut tile "
                f"by tile from whole layers: {'identical' if d2 == 0 else f'{d2} differ'}."
            )
        else:
            report.append("Natural Earth: not found (run demo/fetch-natural-earth.sh).")
    finally:
        if args.work is None:
            shutil.rmtree(work, ignore_errors=True)
    text = "\n".join(report) + "\n"
    print(text)
    if args.out:
        Path(args.out, "pyramid.md").write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
