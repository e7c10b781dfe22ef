"""The Pythonic layer (norldb4py.open, read_dataframe, read_arrow,
write_dataframe) against its peers, on the workloads P, L and G of the other
benchmarks (bench/python/workload.py makes the same arrays).

Everything runs in one process; each figure is the best of at least three
calls; the report is made of ratios between figures of this run (times
faster: the peer's time over ours), against the targets:

  read_dataframe  >= 3x the fastest of pyogrio.read_dataframe (FlatGeobuf,
                  GeoPackage; use_arrow) and geopandas.read_parquet
  read_arrow      >= 5x pyogrio.read_arrow (FlatGeobuf) + GeoArrow conversion
                  of its WKB (shapely.from_wkb, shapely.to_ragged_array)
  write_dataframe >= 3x the fastest of GeoDataFrame.to_file (FlatGeobuf) and
                  to_parquet
  open            norldb4py.open(path) of a 1 GiB image under a millisecond,
                  as fast as the open of the workload's image

and, for the box (10, 20)-(46, 38) (1% of the workloads' area):

  read_arrow(bbox)      >= 5x pyogrio.read_arrow(bbox) of a FlatGeobuf with
                        its spatial index + GeoArrow conversion; against
                        geopandas.read_parquet(bbox) of a GeoParquet file with
                        its covering bbox column, the ratio only
                        (and the same read on an open Database, whose
                        reader built the layer's index on an earlier query)
  read_dataframe(bbox)  against pyogrio.read_dataframe(bbox) (FlatGeobuf with
                        its index), the ratio only

Our side writes coordinates as f32 (the format the other benchmarks use);
the frames hold id (int64), height (float64), name (str) and the geometry.
The peers' box selects features whose geometry meets the box (GDAL tests the
geometry where its envelope is not inside); ours those whose bounds meet it:
the row counts are in the report.

Usage: python bench/python/bench_pythonic.py [--scale S] [--workloads PLG] [--out DIR]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import norldb4py  # noqa: E402
import workload as wl  # noqa: E402
from norldb4py import core  # noqa: E402

GIB = 1 << 30
# 1% of the workloads' area (360 x 180 degrees).
BOX = (10.0, 20.0, 46.0, 38.0)


def timed(function, *args, **kwargs):
    """The best wall time of at least three calls (more while they fit in about a second, at
    most nine) and the last call's result. The best, not the median: the machine is shared,
    and what others run there only ever adds time."""
    times = []
    while True:
        t0 = time.perf_counter()
        result = function(*args, **kwargs)
        times.append(time.perf_counter() - t0)
        if len(times) >= 9 or (len(times) >= 3 and sum(times) >= 1.0):
            return min(times), result


def frame_of(w, scale):
    """The workload as a GeoDataFrame (the first `scale` share of its features)."""
    import geopandas
    import shapely

    n = max(1, int(w.feature_count * scale))
    xy = w.xy.reshape(-1, 2)
    if w.name == "P":
        geometries = shapely.points(xy[:n])
    elif w.name == "L":
        geometries = shapely.from_ragged_array(shapely.GeometryType.LINESTRING, xy, (w.vertex_first.astype(np.int64),))[
            :n
        ]
    else:
        offsets = (w.vertex_first.astype(np.int64), w.part_first.astype(np.int64))
        geometries = shapely.from_ragged_array(shapely.GeometryType.POLYGON, xy, offsets)[:n]
    names = np.array(w.names, dtype=object)[w.name_of[:n]]
    import pandas as pd

    return geopandas.GeoDataFrame(
        {"id": w.ids[:n].astype(np.int64), "height": w.heights[:n], "name": pd.Series(names, dtype="str")},
        geometry=geometries,
        crs="EPSG:4326",
    )


def open_and_close(path):
    norldb4py.open(path).close()


def arrow_peer(path, **kwargs):
    import pyogrio
    import shapely

    _, table = pyogrio.read_arrow(path, **kwargs)
    geometries = shapely.from_wkb(table.column("wkb_geometry" if "wkb_geometry" in table.column_names else "geometry"))
    return table, shapely.to_ragged_array(geometries)


def run(kinds, scale, work, report):
    import geopandas
    import pyogrio

    for kind in kinds:
        w = wl.make(kind)
        frame = frame_of(w, scale)
        n = len(frame)
        print(f"{kind}: {n} features", flush=True)
        fgb, gpkg, parquet, image_path = (
            os.path.join(work, f"{kind}.{ext}") for ext in ("fgb", "gpkg", "parquet", "norldb")
        )

        t_write, image = timed(norldb4py.write_dataframe, frame, None, "w", coords="f32", boxes=False)
        with open(image_path, "wb") as f:
            f.write(image)
        t_fgb_write, _ = timed(frame.to_file, fgb, driver="FlatGeobuf", SPATIAL_INDEX="NO")
        t_parquet_write, _ = timed(frame.to_parquet, parquet)
        frame.to_file(gpkg, driver="GPKG")
        report.add("write", kind, "norldb write_dataframe", t_write, n)
        report.add("write", kind, "to_file FlatGeobuf", t_fgb_write, n)
        report.add("write", kind, "to_parquet", t_parquet_write, n)
        report.target("write_dataframe >= 3x the fastest peer", kind, t_write, min(t_fgb_write, t_parquet_write), 3.0)

        t_read, back = timed(norldb4py.read_dataframe, image_path)
        assert len(back) == n
        t_fgb, _ = timed(pyogrio.read_dataframe, fgb, use_arrow=True)
        t_gpkg, _ = timed(pyogrio.read_dataframe, gpkg, use_arrow=True)
        t_parquet, _ = timed(geopandas.read_parquet, parquet)
        report.add("read_dataframe", kind, "norldb read_dataframe", t_read, n)
        report.add("read_dataframe", kind, "pyogrio FlatGeobuf", t_fgb, n)
        report.add("read_dataframe", kind, "pyogrio GeoPackage", t_gpkg, n)
        report.add("read_dataframe", kind, "read_parquet", t_parquet, n)
        report.target("read_dataframe >= 3x the fastest peer", kind, t_read, min(t_fgb, t_gpkg, t_parquet), 3.0)

        t_arrow, _ = timed(norldb4py.read_arrow, image_path)
        t_arrow_peer, _ = timed(arrow_peer, fgb)
        report.add("read_arrow", kind, "norldb read_arrow", t_arrow, n)
        report.add("read_arrow", kind, "pyogrio read_arrow + GeoArrow", t_arrow_peer, n)
        report.target("read_arrow >= 5x pyogrio.read_arrow + GeoArrow", kind, t_arrow, t_arrow_peer, 5.0)

        t_open, _ = timed(open_and_close, image_path)
        report.add("open", kind, f"norldb4py.open ({os.path.getsize(image_path):,} bytes)", t_open, 1)

        # The box: a FlatGeobuf with its spatial index and a GeoParquet file with its
        # covering bbox column, written for this alone.
        indexed, covered = os.path.join(work, f"{kind}.indexed.fgb"), os.path.join(work, f"{kind}.bbox.parquet")
        frame.to_file(indexed, driver="FlatGeobuf", SPATIAL_INDEX="YES")
        frame.to_parquet(covered, write_covering_bbox=True)
        t_arrow_box, ours = timed(norldb4py.read_arrow, image_path, bbox=BOX)
        t_fgb_box, (theirs, _) = timed(arrow_peer, indexed, bbox=BOX)
        t_parquet_box, parquet_rows = timed(geopandas.read_parquet, covered, bbox=BOX)
        rows = f"{ours.num_rows} rows; FlatGeobuf {theirs.num_rows}, GeoParquet {len(parquet_rows)}"
        report.add("read_arrow bbox", kind, f"norldb read_arrow ({rows})", t_arrow_box, ours.num_rows)
        report.add("read_arrow bbox", kind, "pyogrio read_arrow FlatGeobuf + GeoArrow", t_fgb_box, theirs.num_rows)
        report.add("read_arrow bbox", kind, "read_parquet GeoParquet", t_parquet_box, len(parquet_rows))
        report.target("read_arrow(bbox) >= 5x pyogrio.read_arrow(bbox) FlatGeobuf", kind, t_arrow_box, t_fgb_box, 5.0)
        report.target("read_arrow(bbox) against read_parquet(bbox)", kind, t_arrow_box, t_parquet_box, None)
        # A reader builds a layer's index on its first query and keeps it while open.
        with norldb4py.open(image_path) as db:
            norldb4py.read_arrow(db, bbox=BOX)
            t_open_box, _ = timed(norldb4py.read_arrow, db, bbox=BOX)
        report.add(
            "read_arrow bbox", kind, "norldb read_arrow, on an open Database (index built)", t_open_box, ours.num_rows
        )
        report.target("read_arrow(bbox) on an open Database >= 5x pyogrio", kind, t_open_box, t_fgb_box, 5.0)
        t_frame_box, _ = timed(norldb4py.read_dataframe, image_path, bbox=BOX)
        t_fgb_frame_box, _ = timed(pyogrio.read_dataframe, indexed, bbox=BOX, use_arrow=True)
        report.add("read_dataframe bbox", kind, "norldb read_dataframe", t_frame_box, ours.num_rows)
        report.add("read_dataframe bbox", kind, "pyogrio read_dataframe FlatGeobuf", t_fgb_frame_box, theirs.num_rows)
        report.target(
            "read_dataframe(bbox) against pyogrio.read_dataframe(bbox)", kind, t_frame_box, t_fgb_frame_box, None
        )

    # A 1 GiB image: the last workload's layer and a table of zero rows after it.
    path = os.path.join(work, "big.norldb")
    with norldb4py.open(image_path) as db:
        last = norldb4py.read_dataframe(db)
    b = core.KyDatabaseBuild()
    table = b.create_layer_begin("zeros")
    table.set_geometry_type(core.gtNone, core.cfF32)
    table.add_field("v", core.ftF64)
    table._set_table_buffer_materialized(False)
    b.truncate("zeros", (GIB - os.path.getsize(image_path)) // 8)
    big = bytearray(b.byte_length())
    b.post_into_buffer(big)
    with open(path, "wb") as f:
        f.write(big)
    del big, b, last
    t_big, _ = timed(open_and_close, path)
    report.add("open", "-", f"norldb4py.open ({os.path.getsize(path):,} bytes)", t_big, 1)
    report.targets.append(("open of a 1 GiB image under a millisecond", "-", f"{t_big * 1e3:.3f} ms", t_big < 1e-3))


class Report:
    def __init__(self):
        self.rows, self.targets = [], []

    def add(self, measure, kind, name, seconds, units):
        self.rows.append((measure, kind, name, seconds, units))
        print(f"  {measure:<15} {kind} {name:<40} {seconds * 1e3:10.2f} ms", flush=True)

    def target(self, label, kind, ours, peer, wanted):
        """A ratio against a peer: met or not for a wanted ratio, shown only for None."""
        ratio = peer / ours
        self.targets.append((label, kind, f"{ratio:.2f}x", None if wanted is None else ratio >= wanted))

    def text(self):
        lines = ["| measure | workload | who | ms |", "|---|---|---|---:|"]
        lines += [f"| {m} | {k} | {n} | {s * 1e3:.2f} |" for m, k, n, s, _ in self.rows]
        lines += ["", "| target | workload | measured | met |", "|---|---|---:|---|"]
        met = {True: "yes", False: "no", None: "-"}
        lines += [f"| {t} | {k} | {v} | {met[ok]} |" for t, k, v, ok in self.targets]
        return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=1.0, help="share of each workload's features")
    parser.add_argument("--workloads", default="PLG")
    parser.add_argument("--out", default=None, help="directory for pythonic.md")
    args = parser.parse_args()
    report = Report()
    work = tempfile.mkdtemp(prefix="norldb-pythonic-")
    try:
        run(args.workloads, args.scale, work, report)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    text = report.text()
    print()
    print(text)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "pythonic.md"), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
