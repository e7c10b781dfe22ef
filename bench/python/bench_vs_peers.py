"""norldb from Python against pyogrio (FlatGeobuf, GeoPackage), GDAL's own
Python bindings and pyarrow GeoParquet, on the workloads P, L and G of the C++
side-by-side benchmark (bench/python/workload.py makes the same arrays).

Everything runs in one process; the report is made of ratios between figures
of this run (times faster: the peer's time over ours).

build, from the workload's arrays (prepared beforehand) to a finished image or
file:
  norl-calls    one feature at a time: add_feature_begin, set_geometry_wkb,
                three set_field, add_feature_end; then post_into_buffer into a
                NumPy array of byte_length() bytes (also timed alone: norl-post)
  norl-dicts    push_many_from_dicts_fc over lists of 10,000 dicts (fields
                only: the dict path sets no geometry), P only
  norl-columns  a table layer from NumPy columns (set_numeric_column_bulk,
                set_string_column_bulk; fields only: geometries have no column
                setter), P only
  norl-block    truncate, the column setters for the three fields
                (set_numeric_column_bulk, set_string_column_bulk, the conversions
                included), one set_geometries from the ragged arrays
                shapely.to_ragged_array gave beforehand, post_into_buffer
  norl-block-shapely  the same with shapely.to_ragged_array of the geometries timed too
  fgb, gpkg     pyogrio.write_dataframe from a GeoDataFrame (FlatGeobuf
                without its spatial index, GeoPackage)
  fgb-arrow     pyogrio.write_arrow of an Arrow table with a WKB column
  parquet       pyarrow.parquet.write_table of a table with a WKB geometry
                column and the 'geo' metadata
read all: open, read id, height and name of every feature and every vertex
(summed), from a file or image already in the page cache:
  norl-calls        the layer cursor, a call per field and fetchGeometry
  norl-fields-into  a feature handle per feature, get_fields_into for id and
                    height, the name's string view, fetchGeometry
  norl-batch        P only: the layer's batch reads, a block of rows per call:
                    get_fields_into for id and height, get_strings for the
                    names, get_points_into
  norl-as-array     P only: whole columns as NumPy arrays over the image
  osgeo-fgb         GDAL's Python bindings, FlatGeobuf feature by feature
  {fgb,gpkg}-dataframe / {fgb,gpkg}-arrow   pyogrio read_dataframe / read_arrow
  parquet           pyarrow.parquet.read_table (geometry left as WKB)
The vertices of lines and polygons come out of a GeometryUtils with
get_points_array, one array per feature.
geoms: every geometry of the layer, no fields:
  norl-geometries   get_geometries of the whole layer: coords and offsets as NumPy arrays
  norl-shapely      the same and shapely.from_ragged_array
  {fgb,gpkg}-wkb    pyogrio.read_arrow of the geometry column alone and shapely.from_wkb
  parquet-wkb       pyarrow.parquet.read_table of the geometry column and shapely.from_wkb
The block builds (with the peers' writes) and the geoms reads run in rounds,
ours and the peers' in turn: each figure is the median of the rounds
(--rounds), with the median CPU time, the best round and the load average.
fields of P (id, height, name, no geometry): norl-fields-into and norl-batch
against osgeo-fgb.
column of P (id): norl-as-array against osgeo-fgb feature by feature.

Usage: python bench/python/bench_vs_peers.py [--scale S] [--workloads PLG]
       [--rounds N] [--cpp-results bench/results/results.md] [--out bench/results]
"""

import argparse
import csv
import datetime
import math
import os
import platform
import re
import shutil
import statistics
import struct
import sys
import tempfile
import time

import numpy as np
import shapely

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import workload as wl  # noqa: E402
from norldb4py import core  # noqa: E402

ID, HEIGHT, NAME = 0, 1, 2
CHUNK = 10000
BLOCK = 65536  # rows per call of the batch reads
GTYPE = {"P": "gtPoint", "L": "gtLineString", "G": "gtPolygon"}


def timed(function, *args, **kwargs):
    """The median wall time of as many calls as fit in about a second (at
    most five, one for a call slower than that) and the last call's result:
    a single short pass on a shared machine is mostly noise."""
    times = []
    while True:
        t0 = time.perf_counter()
        result = function(*args, **kwargs)
        times.append(time.perf_counter() - t0)
        if len(times) >= 5 or sum(times) >= 1.0:
            return statistics.median(times), result


def interleaved(calls, rounds):
    """Every call of `calls` (name -> function) once per round, in turn, for
    `rounds` rounds: name -> (median wall time, median CPU time of the
    process, best wall time, last result), and the load average (1 minute)
    before and after. Taking turns spreads what the other jobs of a shared
    machine take over ours and the peers' alike; the CPU time leaves out the
    time they hold the core."""
    times = {name: [] for name in calls}
    results = {}
    load = os.getloadavg()[0]
    for _ in range(rounds):
        for name, call in calls.items():
            results[name] = None  # the last round's result goes before the next is made
            t0, c0 = time.perf_counter(), time.process_time()
            results[name] = call()
            times[name].append((time.perf_counter() - t0, time.process_time() - c0))
    figures = {
        n: (statistics.median(w for w, _ in t), statistics.median(c for _, c in t), min(w for w, _ in t), results[n])
        for n, t in times.items()
    }
    return figures, (load, os.getloadavg()[0])


# ---------------------------------------------------------------- inputs


def wkb_list(w):
    """One WKB per feature (little endian, 2D)."""
    out = []
    pf, vf, xy = w.part_first.tolist(), w.vertex_first.tolist(), w.xy
    if w.name == "P":
        return [struct.pack("<BIdd", 1, 1, xy[2 * i], xy[2 * i + 1]) for i in range(w.feature_count)]
    for i in range(w.feature_count):
        if w.name == "L":
            a, b = vf[pf[i]], vf[pf[i] + 1]
            out.append(struct.pack("<BII", 1, 2, b - a) + xy[2 * a : 2 * b].tobytes())
        else:
            rings = [struct.pack("<BII", 1, 3, pf[i + 1] - pf[i])]
            for k in range(pf[i], pf[i + 1]):
                a, b = vf[k], vf[k + 1]
                rings.append(struct.pack("<I", b - a) + xy[2 * a : 2 * b].tobytes())
            out.append(b"".join(rings))
    return out


def geo_frame(w, wkbs):
    import geopandas
    import shapely

    return geopandas.GeoDataFrame(
        {"id": w.ids.astype(np.int64), "height": w.heights, "name": np.array(w.names, dtype=object)[w.name_of]},
        geometry=shapely.from_wkb(np.array(wkbs, dtype=object)),
        crs="EPSG:4326",
    )


# ---------------------------------------------------------------- our builds


def begin_layer(b, geometry_type):
    layer = b.create_layer_begin("w")
    layer.set_geometry_type(geometry_type, core.cfF32)
    layer.set_extent(-180, -90, 180, 90)
    layer.add_field("id", core.ftU32)
    layer.add_field("height", core.ftU16n, 0.0, 100.0)
    layer.add_field("name", core.ftSTR)
    return layer


def build_calls(w, wkbs, names, string_column=False):
    b = core.KyDatabaseBuild()
    layer = begin_layer(b, getattr(core, GTYPE[w.name]))
    if string_column:
        # No rows yet: the text field becomes a string column (one entry per
        # row, readable with as_array) instead of indices into the string table.
        b.truncate("w", 0)
    begin, end, wkb, set_field = layer.add_feature_begin, layer.add_feature_end, layer.set_geometry_wkb, layer.set_field
    heights = w.heights.tolist()
    for i in range(w.feature_count):
        begin()
        wkb(wkbs[i])
        set_field(ID, i)
        set_field(HEIGHT, heights[i])
        set_field(NAME, names[i])
        end()
    return b


def post(b):
    """The image in a new NumPy byte array: bytearray(n) would write n zeros
    first, which post_into_buffer overwrites anyway (about 15 ms of a 35 MB
    image; NumPy also asks for huge pages, which fault in faster)."""
    image = np.empty(b.byte_length(), np.uint8)
    b.post_into_buffer(image)
    return image


def build_dicts(chunks):
    b = core.KyDatabaseBuild()
    layer = begin_layer(b, core.gtPoint)
    keys = (["id", "height"], np.array([ID, HEIGHT], np.uint32), ["name"], np.array([NAME], np.uint32))
    counter = np.zeros(1, np.int64)
    for rows in chunks:
        layer.push_many_from_dicts_fc(*keys, counter, rows)
    return b


def name_column(names, name_of):
    """Offsets and bytes of the names column: the pool as an Arrow string
    array, its names taken in row order by pyarrow (about 2 ms for 200,000
    rows; a padded byte matrix masked in NumPy took 10-12 ms). An Arrow
    string array's offsets and bytes are what set_string_column_bulk takes."""
    import pyarrow as pa

    taken = pa.array(names, pa.string()).take(pa.array(name_of))
    _, offsets, data = taken.buffers()
    offsets = np.frombuffer(offsets, np.int32)[taken.offset : taken.offset + len(taken) + 1]
    first = int(offsets[0])
    return (offsets - first).astype(np.uint32), np.frombuffer(data, np.uint8)[first : offsets[-1]]


def set_field_columns(layer, w):
    """The three fields of a truncated layer from the workload's arrays, conversions included."""
    layer.set_numeric_column_bulk(ID, w.ids)
    layer.set_numeric_column_bulk(HEIGHT, np.rint(w.heights * (65535.0 / 100.0)).astype(np.uint16))
    layer.set_string_column_bulk(NAME, *name_column(w.names, w.name_of))


def build_columns(w):
    """A table layer of the three fields from the workload's arrays, conversions included."""
    b = core.KyDatabaseBuild()
    layer = begin_layer(b, core.gtNone)
    layer._set_table_buffer_materialized(False)
    b.truncate("w", w.feature_count)
    set_field_columns(layer, w)
    return b


def build_block(w, ragged=None, geometries=None):
    """The posted image of a layer made of whole columns: truncate, the
    fields' column setters and one set_geometries, from the ragged arrays of
    shapely.to_ragged_array (made beforehand, or from `geometries` here)."""
    b = core.KyDatabaseBuild()
    layer = begin_layer(b, getattr(core, GTYPE[w.name]))
    b.truncate("w", w.feature_count)
    set_field_columns(layer, w)
    layer.set_geometries(*(shapely.to_ragged_array(geometries) if ragged is None else ragged))
    return post(b)


# ---------------------------------------------------------------- our reads


def sum_geometry(g, kind):
    if kind == "P":
        p = g.point
        return p.x + p.y
    # Every vertex of the line or polygon in one array, not a proxy per vertex.
    return float(g.get_points_array().sum())


def read_calls(db, kind):
    layer = db.get_layer(0)
    layer.rewind()
    g = core.GeometryUtils()
    total = [0, 0.0, 0, 0.0]
    while layer.next():
        total[0] += layer.get_field_as_int(ID)
        total[1] += layer.get_field_as_float(HEIGHT)
        total[2] += len(layer.get_field_as_string_view(NAME).to_bytes())
        layer.fetchGeometry(g)
        total[3] += sum_geometry(g, kind)
    return total


def read_fields_into(db, kind, geometry=True):
    """id, height and name of every feature through feature handles, and its
    vertices unless geometry is False."""
    layer = db.get_layer(0)
    g = core.GeometryUtils()
    field_ids = np.array([ID, HEIGHT], dtype=np.uint32)
    values = np.empty(2)
    total = [0, 0.0, 0, 0.0]
    for i in range(layer.get_feature_count()):
        f = layer.tryGetFeature(i)
        f.get_fields_into(field_ids, values)
        total[0] += int(values[0])
        total[1] += float(values[1])
        total[2] += len(f.get_field_as_string_view(NAME).to_bytes())
        if geometry:
            f.fetchGeometry(g)
            total[3] += sum_geometry(g, kind)
    return total


def read_batch(db, kind, geometry=True):
    """id, height and name of every feature through the layer's batch reads, a
    block of rows per call: get_fields_into, get_strings and, unless geometry
    is False, get_points_into (P only)."""
    layer = db.get_layer(0)
    count = layer.get_feature_count()
    field_ids = np.array([ID, HEIGHT], dtype=np.uint32)
    values = np.empty((BLOCK, 2))
    points = np.empty((BLOCK, 2))
    total = [0, 0.0, 0, 0.0]
    first = 0
    while first < count:
        rows = layer.get_fields_into(field_ids, values, first)
        total[0] += int(values[:rows, 0].sum())
        total[1] += float(values[:rows, 1].sum())
        total[2] += len("".join(layer.get_strings(NAME, first, rows)).encode())
        if geometry:
            layer.get_points_into(points, first)
            total[3] += float(points[:rows].sum())
        first += rows
    return total


def row_columns(db):
    """id and height of every row as NumPy arrays over the image (the row table, no copy)."""
    layer = db.get_layer(0)
    count = layer.get_feature_count()
    base = db.buffer().as_array(np.uint8)
    first = layer.tryGetFeature(0)
    row_start = core.get_swig_ptr_as_long(first.get_address()) - base.ctypes.data
    rows = np.ndarray(
        (count,),
        dtype=np.dtype(
            {
                "names": ["id", "height"],
                "formats": ["<u4", "<u2"],
                "offsets": [layer.get_field_offset(ID), layer.get_field_offset(HEIGHT)],
                "itemsize": layer.get_feature_byte_size(),
            }
        ),
        buffer=base,
        offset=row_start,
    )
    return layer, first, rows


def read_as_array(db, kind):
    layer, first, rows = row_columns(db)
    count = layer.get_feature_count()
    _, _, low, high = layer.get_field_defn(HEIGHT)
    heights = low + rows["height"] * ((high - low) / 65535.0)
    offsets = layer.get_string_column_offsets(NAME).as_array(np.uint32)
    # One float32 x, y per point, in row order, from the first row's point on.
    base = db.buffer().as_array(np.uint8)
    at = int(first.get_geometry_like_chunk().pdata) - base.ctypes.data
    points = np.ndarray((2 * count,), dtype="<f4", buffer=base, offset=at)
    return [
        int(rows["id"].sum(dtype=np.uint64)),
        float(heights.sum()),
        int(offsets[-1] - offsets[0]),
        float(points.sum(dtype=np.float64)),
    ]


def read_geometries(db):
    """Every geometry of the layer as NumPy arrays: (geometry_type, coords, offsets)."""
    return db.get_layer(0).get_geometries()


def read_shapely(db):
    return shapely.from_ragged_array(*db.get_layer(0).get_geometries())


def check_geometries(w, ragged, name):
    """The ragged arrays of a whole layer against the workload's: the same
    offsets, every vertex within float32 rounding."""
    kind, coords, offsets = ragged
    n = w.feature_count
    rows = np.arange(n + 1)
    expected = {"P": (0, ()), "L": (5, (w.vertex_first, rows)), "G": (6, (w.vertex_first, w.part_first, rows))}
    want_kind, want_offsets = expected[w.name]
    assert kind == want_kind and len(offsets) == len(want_offsets), (name, kind, len(offsets))
    for got, want in zip(offsets, want_offsets):
        assert np.array_equal(got, want), name
    assert coords.shape == (w.vertex_count, 2), (name, coords.shape)
    assert np.allclose(coords, w.xy.reshape(-1, 2), rtol=0, atol=1e-4), name


def read_id_as_array(db):
    _, _, rows = row_columns(db)
    return int(rows["id"].sum(dtype=np.uint64))


# ---------------------------------------------------------------- peers


def osgeo_read(path, kind):
    from osgeo import ogr

    ds = ogr.Open(path)
    layer = ds.GetLayer(0)
    total = [0, 0.0, 0, 0.0]
    for f in layer:
        total[0] += f.GetFieldAsInteger64(0)
        total[1] += f.GetFieldAsDouble(1)
        total[2] += len(f.GetFieldAsString(2).encode())
        g = f.GetGeometryRef()
        if kind == "P":
            total[3] += g.GetX() + g.GetY()
        elif kind == "L":
            total[3] += sum(x + y for x, y in g.GetPoints())
        else:
            for r in range(g.GetGeometryCount()):
                total[3] += sum(x + y for x, y in g.GetGeometryRef(r).GetPoints())
    ds = None
    return total


def osgeo_fields(path):
    from osgeo import ogr

    ds = ogr.Open(path)
    total = [0, 0.0, 0]
    for f in ds.GetLayer(0):
        total[0] += f.GetFieldAsInteger64(0)
        total[1] += f.GetFieldAsDouble(1)
        total[2] += len(f.GetFieldAsString(2).encode())
    ds = None
    return total


def osgeo_read_id(path):
    from osgeo import ogr

    ds = ogr.Open(path)
    s = 0
    for f in ds.GetLayer(0):
        s += f.GetFieldAsInteger64(0)
    ds = None
    return s


def wkb_table(w, wkbs):
    """The workload as an Arrow table with a WKB geometry column, for pyogrio.write_arrow."""
    import pyarrow as pa

    return pa.table(
        {
            "id": pa.array(w.ids.astype(np.int64)),
            "height": pa.array(w.heights),
            "name": pa.array(np.array(w.names, dtype=object)[w.name_of]),
            "geometry": pa.array(wkbs, type=pa.binary()),
        }
    )


def arrow_write(table, path, kind):
    import pyogrio

    pyogrio.write_arrow(
        table,
        path,
        driver="FlatGeobuf",
        layer="w",
        geometry_name="geometry",
        geometry_type={"P": "Point", "L": "LineString", "G": "Polygon"}[kind],
        crs="EPSG:4326",
        SPATIAL_INDEX="NO",
    )


def arrow_wkb_read(path):
    """The geometry column alone through pyogrio.read_arrow, decoded by shapely."""
    import pyogrio

    meta, table = pyogrio.read_arrow(path, columns=[])
    return shapely.from_wkb(table.column(meta["geometry_name"] or "wkb_geometry").to_numpy())


def parquet_wkb_read(path):
    import pyarrow.parquet as pq

    return shapely.from_wkb(pq.read_table(path, columns=["geometry"]).column("geometry").to_numpy())


def parquet_write(frame, path):
    import json

    import pyarrow as pa
    import pyarrow.parquet as pq
    import shapely

    geometry_type = {"Point": "Point", "LineString": "LineString", "Polygon": "Polygon"}
    kinds = sorted(set(frame.geometry.geom_type))
    table = pa.table(
        {
            "id": pa.array(frame["id"].to_numpy()),
            "height": pa.array(frame["height"].to_numpy()),
            "name": pa.array(frame["name"].to_numpy()),
            "geometry": pa.array(shapely.to_wkb(frame.geometry.values._data), type=pa.binary()),
        }
    )
    geo = {
        "version": "1.0.0",
        "primary_column": "geometry",
        "columns": {"geometry": {"encoding": "WKB", "geometry_types": [geometry_type[k] for k in kinds], "crs": None}},
    }
    table = table.replace_schema_metadata({b"geo": json.dumps(geo).encode()})
    pq.write_table(table, path)


# ---------------------------------------------------------------- the run


class Report:
    def __init__(self):
        self.rows = []  # (measure, workload, name, seconds, unit count)
        self.ratios = []  # (measure, workload, ours, peer, ratio)
        self.loads = []  # (measure, workload, load average before, after)
        self.cpu = {}  # (measure, workload, name) -> CPU seconds, for the interleaved rounds
        self.best = {}  # (measure, workload, name) -> the best round's wall seconds

    def add(self, measure, kind, name, seconds, units, cpu=None, best=None):
        self.rows.append((measure, kind, name, seconds, units))
        if cpu is not None:
            self.cpu[(measure, kind, name)] = cpu
            self.best[(measure, kind, name)] = best
        print(
            "  %-6s %s %-18s %9.3f s  %8.2f M/s%s"
            % (measure, kind, name, seconds, units / seconds / 1e6, "" if cpu is None else "  (CPU %.3f s)" % cpu),
            flush=True,
        )

    def seconds(self, measure, kind, name):
        for m, k, n, s, _ in self.rows:
            if (m, k, n) == (measure, kind, name):
                return s
        return None


def cpp_seconds(path, benchmark, scale=1.0):
    """A figure of the C++ benchmark's table (such as build/P/norl-post:cfF32),
    in seconds (times scale for a run on a share of the workload)."""
    if not path or not os.path.exists(path):
        return None
    pattern = re.compile(r"^\| %s \| ([0-9.]+) \|" % re.escape(benchmark))
    with open(path) as f:
        for line in f:
            m = pattern.match(line)
            if m:
                return float(m.group(1)) / 1000.0 * scale
    return None


def build_rounds(w, wkbs, paths, work, rounds):
    """The builds from whole columns and the peers' writes, in turn (interleaved's figures and load)."""
    import pyogrio

    kind = w.name
    frame = geo_frame(w, wkbs)
    geometries = frame.geometry.values._data
    ragged = shapely.to_ragged_array(geometries)
    table = wkb_table(w, wkbs)
    arrow_path = os.path.join(work, "%s-arrow.fgb" % kind)
    try:
        return interleaved(
            {
                "norl-block": lambda: build_block(w, ragged),
                "norl-block-shapely": lambda: build_block(w, geometries=geometries),
                "fgb": lambda: pyogrio.write_dataframe(
                    frame, paths["fgb"], driver="FlatGeobuf", layer="w", SPATIAL_INDEX="NO"
                ),
                "fgb-arrow": lambda: arrow_write(table, arrow_path, kind),
                "gpkg": lambda: pyogrio.write_dataframe(frame, paths["gpkg"], driver="GPKG", layer="w"),
                "parquet": lambda: parquet_write(frame, paths["parquet"]),
            },
            rounds,
        )
    finally:
        if os.path.exists(arrow_path):
            os.remove(arrow_path)


def run_workload(kind, scale, report, sizes, work, check, rounds):
    import pyarrow.parquet as pq
    import pyogrio

    w = wl.make(kind)
    if check:
        h = w.checksum()
        print("%s: checksum %016x (%s)" % (kind, h, "ok" if h == wl.CHECKSUM[kind] else "MISMATCH"), flush=True)
        if h != wl.CHECKSUM[kind]:
            raise SystemExit("workload %s differs from the C++ generator's" % kind)
    if scale < 1.0:
        w = shrink(w, max(4, int(w.feature_count * scale)))
    n, vertices = w.feature_count, w.vertex_count
    units = n if kind == "P" else vertices
    print("%s: %d features, %d vertices" % (kind, n, vertices), flush=True)
    wkbs = wkb_list(w)
    names = [w.names[j] for j in w.name_of.tolist()]

    # Builds.
    seconds, builder = timed(build_calls, w, wkbs, names)
    post_seconds, image = timed(post, builder)
    report.add("build", kind, "norl-calls", seconds + post_seconds, units)
    report.add("build", kind, "norl-post", post_seconds, units)
    sizes[(kind, "norl:cfF32")] = len(image) / n
    if kind == "P":
        rows = [{"id": i, "height": h, "name": s} for i, h, s in zip(range(n), w.heights.tolist(), names)]
        chunks = [rows[i : i + CHUNK] for i in range(0, n, CHUNK)]
        seconds, b = timed(build_dicts, chunks)
        seconds += timed(post, b)[0]
        report.add("build", kind, "norl-dicts", seconds, units)
        del rows, chunks
        seconds, b = timed(build_columns, w)
        seconds += timed(post, b)[0]
        report.add("build", kind, "norl-columns", seconds, units)
    paths = {p: os.path.join(work, "%s.%s" % (kind, p)) for p in ("fgb", "gpkg", "parquet")}
    figures, load = build_rounds(w, wkbs, paths, work, rounds)
    for name, (seconds, cpu, best, _) in figures.items():
        report.add("build", kind, name, seconds, units, cpu, best)
    report.loads.append(("build", kind, *load))
    block_image = figures["norl-block"][3]
    del figures
    for p, path in paths.items():
        sizes[(kind, p)] = os.path.getsize(path) / n

    # Reads: every file once before timing, so all come from the page cache.
    for path in paths.values():
        with open(path, "rb") as f:
            f.read()
    if kind == "P":
        # The same layer with its names as a string column, so that as_array
        # reads them too; every route below reads this image.
        image = post(build_calls(w, wkbs, names, string_column=True))
        sizes[(kind, "norl:cfF32+column")] = len(image) / n
    db = core.KyDatabase.load_xbuffer(image)
    db.this.acquire()  # freed by Python with the last object taken from it
    expect_id = n * (n - 1) // 2
    readers = [("norl-calls", read_calls), ("norl-fields-into", read_fields_into)]
    if kind == "P":
        readers += [("norl-batch", read_batch), ("norl-as-array", read_as_array)]
    first_total = None
    for name, read in readers:
        seconds, total = timed(read, db, kind)
        assert total[0] == expect_id, (name, total)
        first_total = first_total or total
        check_totals(name, total, first_total)
        report.add("read", kind, name, seconds, units)
    seconds, total = timed(osgeo_read, paths["fgb"], kind)
    assert total[0] == expect_id
    report.add("read", kind, "osgeo-fgb", seconds, units)
    for p in ("fgb", "gpkg"):
        seconds, _ = timed(pyogrio.read_dataframe, paths[p])
        report.add("read", kind, p + "-dataframe", seconds, units)
        seconds, _ = timed(pyogrio.read_arrow, paths[p])
        report.add("read", kind, p + "-arrow", seconds, units)
    seconds, _ = timed(pq.read_table, paths["parquet"])
    report.add("read", kind, "parquet", seconds, units)

    # Every geometry, no fields: whole-layer arrays against the peers' WKB
    # decoded by shapely, in turn. The block-built image holds the same.
    check_geometries(w, read_geometries(db), "norl-geometries")
    block_db = core.KyDatabase.load_xbuffer(block_image)
    block_db.this.acquire()
    block = read_geometries(block_db)
    check_geometries(w, block, "norl-block")
    assert all(np.array_equal(a, b) for a, b in zip(block[2], read_geometries(db)[2]))
    assert np.array_equal(block[1], read_geometries(db)[1]), "norl-block and norl-calls store other vertices"
    del block, block_db, block_image
    figures, load = interleaved(
        {
            "norl-geometries": lambda: read_geometries(db),
            "norl-shapely": lambda: read_shapely(db),
            "fgb-wkb": lambda: arrow_wkb_read(paths["fgb"]),
            "gpkg-wkb": lambda: arrow_wkb_read(paths["gpkg"]),
            "parquet-wkb": lambda: parquet_wkb_read(paths["parquet"]),
        },
        rounds,
    )
    for name, (seconds, cpu, best, result) in figures.items():
        if name != "norl-geometries":
            assert len(result) == n, (name, len(result))
        report.add("geoms", kind, name, seconds, units, cpu, best)
    report.loads.append(("geoms", kind, *load))
    del figures
    if kind == "P":
        seconds, per_feature = timed(read_fields_into, db, kind, False)
        assert per_feature[0] == expect_id
        report.add("fields", kind, "norl-fields-into", seconds, units)
        seconds, total = timed(read_batch, db, kind, False)
        check_totals("norl-batch", total, per_feature)
        report.add("fields", kind, "norl-batch", seconds, units)
        seconds, total = timed(osgeo_fields, paths["fgb"])
        assert total[0] == expect_id
        report.add("fields", kind, "osgeo-fgb", seconds, units)
        seconds, total = timed(read_id_as_array, db)
        assert total == expect_id
        report.add("column", kind, "norl-as-array", seconds, units)
        seconds, total = timed(osgeo_read_id, paths["fgb"])
        assert total == expect_id
        report.add("column", kind, "osgeo-fgb", seconds, units)


def check_totals(name, total, expected):
    """The same id and name totals, and the same sums of heights and vertices
    up to the rounding of additions made in another order."""
    assert total[0] == expected[0] and total[2] == expected[2], (name, total, expected)
    for got, want in zip(total[1::2], expected[1::2]):
        assert math.isclose(got, want, rel_tol=1e-9, abs_tol=1e-2), (name, total, expected)


def shrink(w, n):
    """The first n features of a workload (for quick runs while developing)."""
    pf = w.part_first[: n + 1]
    vf = w.vertex_first[: int(pf[-1]) + 1]
    return wl.Workload(w.name, w.ids[:n], w.heights[:n], w.name_of[:n], pf, vf, w.xy[: 2 * int(vf[-1])])


OURS = {
    "build": ["norl-calls", "norl-columns", "norl-dicts", "norl-block", "norl-block-shapely"],
    "read": ["norl-calls", "norl-fields-into", "norl-batch", "norl-as-array"],
    "geoms": ["norl-geometries", "norl-shapely"],
    "fields": ["norl-fields-into", "norl-batch"],
    "column": ["norl-as-array"],
}
PEERS = {
    "build": ["fgb", "fgb-arrow", "gpkg", "parquet"],
    "read": ["osgeo-fgb", "fgb-dataframe", "fgb-arrow", "gpkg-dataframe", "gpkg-arrow", "parquet"],
    "geoms": ["fgb-wkb", "gpkg-wkb", "parquet-wkb"],
    "fields": ["osgeo-fgb"],
    "column": ["osgeo-fgb"],
}


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d cores, Python %s" % (cpu, os.cpu_count() or 0, platform.python_version())


def versions():
    import pyarrow
    import pyogrio
    from osgeo import gdal

    return "pyogrio %s (GDAL %s), GDAL Python bindings %s, pyarrow %s, NumPy %s" % (
        pyogrio.__version__,
        pyogrio.__gdal_version_string__,
        gdal.__version__,
        pyarrow.__version__,
        np.__version__,
    )


def geometry_targets(report, kinds, cpp_results, scale):
    """The targets of the whole-layer geometry calls on L and G: (label, figure, met or None)."""
    targets = []

    def against_peer(label, measure, k, ours, peers, target):
        """A peer target, met on the medians of wall time (the figures of the
        ratio tables), with the ratio of the CPU times and of the best rounds
        beside it (the faster of `peers` by each)."""

        def ratio(clock):
            mine, peer = clock(ours), min(clock(p) for p in peers)
            return peer / mine, mine, peer

        wall, cpu, best = (
            ratio(lambda n: report.seconds(measure, k, n)),
            ratio(lambda n: report.cpu[(measure, k, n)]),
            ratio(lambda n: report.best[(measure, k, n)]),
        )
        targets.append(
            (
                label,
                "%.1fx (%.1f ms against %.1f ms); CPU %.1fx, best rounds %.1fx"
                % (wall[0], wall[1] * 1e3, wall[2] * 1e3, cpu[0], best[0]),
                wall[0] >= target,
            )
        )

    for k in (k for k in "LG" if k in kinds):
        against_peer(
            "read every geometry of %s with get_geometries >= 20x pyogrio.read_arrow FlatGeobuf + shapely.from_wkb" % k,
            "geoms",
            k,
            "norl-geometries",
            ["fgb-wkb"],
            20.0,
        )
        cpp = cpp_seconds(cpp_results, "read/%s/norl-arrays:cfF32" % k, scale)
        ours = report.cpu[("geoms", k, "norl-geometries")]
        targets.append(
            (
                "(the same) >= 40%% of the speed of the C++ whole-layer read (read/%s/norl-arrays:cfF32), "
                "CPU time" % k,
                "%.0f%% (%.1f ms against %.1f ms)" % (cpp / ours * 100, ours * 1e3, cpp * 1e3)
                if cpp
                else "no C++ figure",
                cpp / ours >= 0.4 if cpp else None,
            )
        )
        against_peer(
            "build %s from ragged arrays (truncate, column setters, set_geometries, post) >= 5x pyogrio "
            "writing FlatGeobuf (the faster of write_dataframe and write_arrow)" % k,
            "build",
            k,
            "norl-block",
            ["fgb", "fgb-arrow"],
            5.0,
        )
        cpp = cpp_seconds(cpp_results, "build/%s/norl-block-post:cfF32" % k, scale)
        block = report.cpu[("build", k, "norl-block")]
        targets.append(
            (
                "(the same) within 2x of the C++ block build (build/%s/norl-block-post:cfF32), CPU time" % k,
                "%.2fx (%.1f ms against %.1f ms)" % (block / cpp, block * 1e3, cpp * 1e3) if cpp else "no C++ figure",
                block / cpp <= 2.0 if cpp else None,
            )
        )
    return targets


def write_results(report, sizes, kinds, cpp_results, out, scale, rounds):
    lines = ["Run of %s on %s; %s." % (datetime.date.today().isoformat(), machine(), versions()), ""]
    lines += [
        "### Absolute figures",
        "",
        "Wall time: the median of up to five passes, as many as fit in about a second; for the builds "
        "from the workload's arrays (norl-block, the peers) and the geometry reads (geoms) the median of "
        "%d rounds, ours and the peers' in turn, with the median CPU time of the process (the C++ "
        "benchmark's figures are CPU time) and the best round's wall time beside it. Load average "
        "(1 minute) before and after those rounds: %s."
        % (rounds, ", ".join("%s %s %.1f-%.1f" % row for row in report.loads)),
        "",
        "| measure | workload | how | seconds | CPU seconds | best round | M features/s (P) or M vertices/s (L, G) |",
        "|---|---|---|---:|---:|---:|---:|",
    ]
    for m, k, n, s, u in report.rows:
        cpu, best = report.cpu.get((m, k, n)), report.best.get((m, k, n))
        lines.append(
            "| %s | %s | %s | %.3f | %s | %s | %.2f |"
            % (m, k, n, s, "" if cpu is None else "%.3f" % cpu, "" if best is None else "%.3f" % best, u / s / 1e6)
        )
    lines += ["", "### Ratios (times faster: the peer's time over ours)", ""]
    ratio_rows = []
    for m in ("build", "read", "geoms", "fields", "column"):
        for k in kinds:
            for o in OURS[m]:
                so = report.seconds(m, k, o)
                if so is None:
                    continue
                for p in PEERS[m]:
                    sp = report.seconds(m, k, p)
                    if sp is not None:
                        ratio_rows.append((m, k, o, p, sp / so))
    lines += ["| measure | workload | ours | peer | times faster |", "|---|---|---|---|---:|"]
    lines += ["| %s | %s | %s | %s | %.1f |" % r for r in ratio_rows]
    lines += [
        "",
        "### Bytes per feature",
        "",
        "| workload | norl cfF32 | FlatGeobuf | GeoPackage | GeoParquet |",
        "|---|---:|---:|---:|---:|",
    ]
    for k in kinds:
        lines.append(
            "| %s | %.1f | %.1f | %.1f | %.1f |"
            % (k, *(sizes[(k, p)] for p in ("norl:cfF32", "fgb", "gpkg", "parquet")))
        )

    targets = []
    cpp = cpp_seconds(cpp_results, "build/P/norl-post:cfF32", scale)
    columns = report.seconds("build", "P", "norl-columns")
    if cpp and columns:
        targets.append(
            (
                "column build of P within 2x of the C++ builder (build and postToBuffer, cfF32)",
                "%.2fx (%.0f ms against %.0f ms)" % (columns / cpp, columns * 1e3, cpp * 1e3),
                columns / cpp <= 2.0,
            )
        )
    for measure, ours, label in (
        (
            "fields",
            "norl-batch",
            "read all fields of P with get_fields_into (the layer's, a block of rows per "
            "call, names by get_strings) >= 5x GDAL Python bindings, FlatGeobuf, feature "
            "by feature",
        ),
        ("read", "norl-batch", "(the same with the points read too, get_points_into)"),
        (
            "fields",
            "norl-fields-into",
            "(the same per feature: a feature handle, its get_fields_into, the name's " "string view)",
        ),
        ("read", "norl-fields-into", "(the same per feature with the point read too)"),
    ):
        fi, og = report.seconds(measure, "P", ours), report.seconds(measure, "P", "osgeo-fgb")
        if fi and og:
            targets.append((label, "%.1fx" % (og / fi), og / fi >= 5.0))
    ca, co = report.seconds("column", "P", "norl-as-array"), report.seconds("column", "P", "osgeo-fgb")
    if ca and co:
        targets.append(
            (
                "read the id column of P through as_array >= 100x GDAL Python bindings, FlatGeobuf",
                "%.0fx" % (co / ca),
                co / ca >= 100.0,
            )
        )
    targets += geometry_targets(report, kinds, cpp_results, scale)
    lines += ["", "### Targets", "", "| target | measured | met |", "|---|---:|---|"]
    lines += ["| %s | %s | %s |" % (t, v, "-" if ok is None else "yes" if ok else "no") for t, v, ok in targets]
    text = "\n".join(lines) + "\n"
    print()
    print(text)
    if out:
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "python.md"), "w") as f:
            f.write(text)
        with open(os.path.join(out, "python-ratios.csv"), "w", newline="") as f:
            writer = csv.writer(f)
            writer.writerow(["measure", "workload", "ours", "peer", "unit", "ratio"])
            for m, k, o, p, r in ratio_rows:
                writer.writerow([m, k, o, p, "speed x", "%g" % r])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--scale", type=float, default=1.0, help="share of each workload's features (develop with 0.05)"
    )
    parser.add_argument("--workloads", default="PLG")
    parser.add_argument(
        "--cpp-results",
        default="bench/results/results.md",
        help="the C++ benchmark's table, for the C++ builder's time",
    )
    parser.add_argument("--out", default=None, help="directory for python.md and python-ratios.csv")
    parser.add_argument("--no-check", action="store_true", help="skip the checksums (about 15 s)")
    parser.add_argument(
        "--rounds",
        type=int,
        default=5,
        help="rounds of the block builds and geometry reads, ours and the peers' in turn",
    )
    args = parser.parse_args()
    report, sizes = Report(), {}
    work = tempfile.mkdtemp(prefix="norldb-pybench-")
    try:
        for kind in args.workloads:
            run_workload(kind, args.scale, report, sizes, work, not args.no_check, args.rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    write_results(report, sizes, args.workloads, args.cpp_results, args.out, args.scale, args.rounds)


if __name__ == "__main__":
    main()
