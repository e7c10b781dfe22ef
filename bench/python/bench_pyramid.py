"""The tile pyramid on Dask (norldb4py.tiles.cut with a client): throughput on
one and two workers, peak memory per worker against the number of
partitions, and identical tiles against the single-process cutter.

1. Throughput. A synthetic source of --features features (default 5 M), half
   lines (workload L: 20 vertices in a 1-degree box) and half polygons
   (workload G: 32-vertex rings of radius 0.2-0.35 degrees, every fourth with
   a hole) over the whole world, made by bench/python/workload.py and written
   as one image of two layers (f32 coordinates; id u32, height f32, name str).
   It is cut into levels 0 to --levels in --partitions partitions on a fresh
   LocalCluster of each number of --workers (one thread each), the runs of
   1 and 2 workers interleaved and repeated --repeat times, so that both see
   the same machine; the best run of each counts. Per run: wall time,
   features per second, the CPU seconds of the workers (their sum changes
   little with the load of the machine: it says what the cut costs, the wall
   time what the machine gave), tiles and bytes written, peak resident memory
   of every worker process (VmHWM) and the load average. Target: 2 workers
   >= 1.7x the throughput of 1.
2. Memory per worker. A source of --memory-features features (default 1 M)
   cut on one worker in each number of --memory-partitions (default 4 and
   16): the peak follows the partition's size, not the source's (compare
   with section 1, whose source is five times larger).
3. The Natural Earth countries and cities (demo/fetch-natural-earth.sh) cut
   into levels 0 to 5 by the single-process cutter (tiles.cut without a
   client, one partition), tile by tile from whole layers (tiles.assign and
   tiles.build_tile) and on a LocalCluster of two workers with four
   partitions: every tile compared byte for byte.

One command, to re-run on a quiet machine:

    python bench/python/bench_pyramid.py --out bench/results   # writes pyramid.md too
    python bench/python/bench_pyramid.py --features 500000 --repeat 1 --memory-partitions ""  # a quick look

The sources are made once and kept in --work (build/bench-pyramid), so a
second run starts cutting at once. Needs norldb4py with its extras [geo] and
[dask], on Linux (peak RSS is VmHWM of /proc/self/status). Prints a Markdown
report. Since a shared machine may give a second process little, the report
also gives the parallel ceiling of the moment before every round: two
processes spinning a Python loop against one.
"""

from __future__ import annotations

import argparse
import logging
import os
import platform
import resource
import shutil
import sys
import time
from dataclasses import dataclass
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


def _cpu_seconds() -> float:
    """CPU time of this process so far (every thread)."""
    return time.process_time()


@dataclass
class Run:
    """One cut on a fresh LocalCluster."""

    workers: int
    partitions: int
    seconds: float
    written: list
    peaks: list[int]  # peak RSS of each worker
    floor: int  # a worker's RSS before the cut
    cpu: float  # CPU seconds of all workers during the cut
    load: tuple[float, float]  # load average (1 minute) before and after

    def rate(self, features: int) -> float:
        return features / self.seconds


def cut_on_cluster(source, out: Path, levels: int, workers: int, partitions: int) -> Run:
    """One cut on a fresh LocalCluster: its time, tiles, peak RSS and CPU time per worker."""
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
        load = os.getloadavg()[0]
        cpu = sum(client.run(_cpu_seconds).values())
        start = time.perf_counter()
        written = tiles.cut(source, out, levels, partitions=partitions, client=client)
        seconds = time.perf_counter() - start
        cpu = sum(client.run(_cpu_seconds).values()) - cpu
        peaks = sorted(client.run(_peak_rss).values())
    return Run(workers, partitions, seconds, written, peaks, floor, cpu, (load, os.getloadavg()[0]))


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


TABLE = [
    "| workers | partitions | features per partition | seconds | features/s | worker CPU s | features per CPU s "
    "| tiles | MB written | peak RSS per worker (MB) | load before, after |",
    "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|",
]


def row(run: Run, features: int) -> str:
    return (
        f"| {run.workers} | {run.partitions} | {features // run.partitions:,} | {run.seconds:.1f} "
        f"| {run.rate(features):,.0f} | {run.cpu:.1f} | {features / run.cpu:,.0f} | {len(run.written):,} "
        f"| {sum(t.nbytes for t in run.written) / 1e6:,.1f} | {', '.join(f'{x / 1e6:,.0f}' for x in run.peaks)} "
        f"| {run.load[0]:.1f}, {run.load[1]:.1f} |"
    )


def source_image(work: Path, features: int) -> tuple[Path, str]:
    """The synthetic source of `features` features in the work folder, made once and kept
    there for the next run; (path, how it came)."""
    path = work / f"synthetic_{features}.norldb"
    if path.exists():
        return path, "kept from an earlier run"
    start = time.perf_counter()
    partial = path.with_suffix(".partial")
    synthetic_image(partial, features)
    partial.rename(path)
    return path, f"made in {time.perf_counter() - start:.1f} s"


def throughput(args, work: Path, report: list[str]) -> None:
    """Section 1: the workers' runs, interleaved and repeated, the best of each kept."""
    source, how = source_image(work, args.features)
    report += [
        "## Throughput",
        "",
        f"Synthetic source: {args.features:,} features (half lines, half polygons), "
        f"{source.stat().st_size / 1e6:,.1f} MB image ({how}); levels 0-{args.levels}; "
        f"{args.repeat} round(s) of {', '.join(map(str, args.workers))} workers, interleaved.",
        "",
        *TABLE,
    ]
    best: dict[int, Run] = {}
    ceilings = []
    first = None
    for _ in range(args.repeat):
        ceilings.append(parallel_ceiling())
        for w in args.workers:
            out = work / f"tiles_{w}"
            shutil.rmtree(out, ignore_errors=True)
            run = cut_on_cluster(source, out, args.levels, w, args.partitions)
            report.append(row(run, args.features))
            print(report[-1], flush=True)
            if first is None:
                first = out.with_name("tiles_first")
                shutil.rmtree(first, ignore_errors=True)
                out.rename(first)
            else:
                _, differ = same_tiles(first, out)
                if differ:
                    report.append(f"**{differ} tiles differ from the first run's.**")
                shutil.rmtree(out, ignore_errors=True)
            if w not in best or run.seconds < best[w].seconds:
                best[w] = run
    ceilings.append(parallel_ceiling())
    shutil.rmtree(first, ignore_errors=True)
    report += [
        "",
        "Tiles of every run against the first: "
        + ("identical." if not any("differ" in line for line in report) else "see above."),
        "Parallel ceiling of the machine (two processes spinning a Python loop over one), before each round "
        f"and after the last: {', '.join(f'{c:.2f}x' for c in ceilings)}.",
    ]
    if 1 in best:
        for w in sorted(best):
            if w > 1:
                report.append(
                    f"Throughput of {w} workers over 1 (best runs): "
                    f"{best[1].seconds / best[w].seconds:.2f}x (target for 2: >= 1.7x); CPU seconds of the "
                    f"workers {best[1].cpu:.0f} and {best[w].cpu:.0f}."
                )
    report.append("")


def memory(args, work: Path, report: list[str]) -> None:
    """Section 2: peak RSS of one worker for each number of partitions of one source."""
    source, how = source_image(work, args.memory_features)
    report += [
        "## Memory per worker",
        "",
        f"Synthetic source: {args.memory_features:,} features ({how}), one worker, levels 0-{args.levels}.",
        "",
        *TABLE,
    ]
    for p in args.memory_partitions:
        out = work / "tiles_memory"
        shutil.rmtree(out, ignore_errors=True)
        report.append(row(cut_on_cluster(source, out, args.levels, 1, p), args.memory_features))
        print(report[-1], flush=True)
        shutil.rmtree(out, ignore_errors=True)
    report.append("")


def natural_earth(work: Path, report: list[str]) -> None:
    """Section 3: the Natural Earth pyramid by the single-process cutter, tile by tile and
    on two workers, compared tile by tile."""
    ne = work / "natural_earth.norldb"
    if not natural_earth_image(ne):
        report.append("Natural Earth: not found (run demo/fetch-natural-earth.sh).")
        return
    here, whole, dask_out = work / "ne_here", work / "ne_whole", work / "ne_dask"
    for folder in (here, whole, dask_out):
        shutil.rmtree(folder, ignore_errors=True)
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
    for folder in (here, whole, dask_out):
        shutil.rmtree(folder, ignore_errors=True)


def _numbers(text: str) -> list[int]:
    return [int(v) for v in text.split(",") if v]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--features", type=int, default=5_000_000, help="features of the throughput source")
    parser.add_argument("--levels", type=int, default=5, help="finest level (at least 5 for the target)")
    parser.add_argument("--workers", type=_numbers, default=[1, 2], help="numbers of workers, comma-separated")
    parser.add_argument("--partitions", type=int, default=64, help="partitions of the throughput source")
    parser.add_argument("--repeat", type=int, default=2, help="rounds of the throughput runs (the best counts)")
    parser.add_argument("--memory-features", type=int, default=1_000_000, help="features of the memory source")
    parser.add_argument(
        "--memory-partitions", type=_numbers, default=[4, 16], help="partitions of the memory runs (none: skip)"
    )
    parser.add_argument("--out", default=None, help="directory for pyramid.md")
    parser.add_argument(
        "--work",
        default=str(ROOT / "build" / "bench-pyramid"),
        help="scratch directory; the sources are kept there for the next run (default build/bench-pyramid)",
    )
    args = parser.parse_args()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    command = " ".join(["python bench/python/bench_pyramid.py", *sys.argv[1:]])
    report = [
        "# Tile pyramid on Dask",
        "",
        f"Machine: {os.cpu_count()} cores, {platform.machine()}, Python {platform.python_version()}; "
        f"load average at start {' '.join(f'{v:.2f}' for v in os.getloadavg())}. Command: `{command}`.",
        "",
    ]
    throughput(args, work, report)
    if args.memory_partitions:
        memory(args, work, report)
    natural_earth(work, report)
    text = "\n".join(report) + "\n"
    print(text)
    if args.out:
        Path(args.out, "pyramid.md").write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
