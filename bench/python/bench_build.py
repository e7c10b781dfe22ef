"""Builder throughput from Python on 1,000,000 point features.

The data has the shape of the C++ builder benchmark (BM_Build, points): a u32
id, an ftU16n height over 0..1000 and a name from a pool of 5,000. Three ways
to get it into a layer, each timed from prepared Python data to a finished
layer:

  calls    one feature at a time: add_feature_begin, set_geometry_wkb with the
           point's WKB, set_field for each field, add_feature_end
  dicts    push_many_from_dicts_fc over lists of 10,000 dicts (the pushes set
           no geometry: every point is stored empty)
  columns  truncate, then one call per column from NumPy arrays: the ids, the
           height codes (converted in NumPy), the names as a string column
           (offsets and bytes built in NumPy from the pool); a table layer,
           since geometries have no column setter. "columns+seq" is the same
           with the names given to set_string_column_from_sequence as a list
           of str. "setters" times the column calls alone, with the arrays
           prepared beforehand.

Then post_into_buffer of the "calls" image into a preallocated bytearray,
in bytes per second.

Usage: python bench/python/bench_build.py [feature count] [repeats]
"""

import random
import struct
import sys
import time

import numpy as np
from bench_vs_peers import name_column  # the names column as offsets and bytes
from norldb4py import core

ID, HEIGHT, NAME = 0, 1, 2
NAME_POOL = 5000
CHUNK = 10000


def make_input(count):
    rng = random.Random(42)
    names = ["street name %d" % (i * 7919 % 100003) for i in range(NAME_POOL)]
    xs = [rng.uniform(-180, 180) for _ in range(count)]
    ys = [rng.uniform(-90, 90) for _ in range(count)]
    heights = [rng.uniform(0, 1000) for _ in range(count)]
    name_of = [rng.randrange(NAME_POOL) for _ in range(count)]
    return names, xs, ys, heights, name_of


def begin_layer(b, geometry_type):
    layer = b.create_layer_begin("points")
    layer.set_geometry_type(geometry_type, core.cfF32)
    layer.set_extent(-180, -90, 180, 90)
    layer.add_field("id", core.ftU32)
    layer.add_field("height", core.ftU16n, 0.0, 1000.0)
    layer.add_field("name", core.ftSTR)
    return layer


def build_calls(data):
    names, wkbs, heights, name_of = data
    b = core.KyDatabaseBuild()
    layer = begin_layer(b, core.gtPoint)
    begin, end, wkb, set_field = layer.add_feature_begin, layer.add_feature_end, layer.set_geometry_wkb, layer.set_field
    for i in range(len(wkbs)):
        begin()
        wkb(wkbs[i])
        set_field(ID, i)
        set_field(HEIGHT, heights[i])
        set_field(NAME, names[name_of[i]])
        end()
    return b


def build_dicts(data):
    chunks = data
    b = core.KyDatabaseBuild()
    layer = begin_layer(b, core.gtPoint)
    keys = (["id", "height"], np.array([ID, HEIGHT], np.uint32), ["name"], np.array([NAME], np.uint32))
    counter = np.zeros(1, np.int64)
    for rows in chunks:
        layer.push_many_from_dicts_fc(*keys, counter, rows)
    return b


def build_columns(data, from_sequence=False):
    names, ids, heights, name_of = data
    codes = (heights * (65535.0 / 1000.0)).astype(np.uint16)
    if from_sequence:
        return fill_columns(ids, codes, [names[i] for i in name_of])
    return fill_columns(ids, codes, name_column(names, name_of))


def fill_columns(ids, codes, names):
    """The layer from ready columns: names as (offsets, bytes) or a list of str."""
    b = core.KyDatabaseBuild()
    layer = begin_layer(b, core.gtNone)
    layer._set_table_buffer_materialized(False)
    b.truncate("points", len(ids))
    layer.set_numeric_column_bulk(ID, ids)
    layer.set_numeric_column_bulk(HEIGHT, codes)
    if isinstance(names, list):
        layer.set_string_column_from_sequence(NAME, names)
    else:
        layer.set_string_column_bulk(NAME, *names)
    return b


def best_of(repeats, function, *args):
    best, result = None, None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function(*args)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    names, xs, ys, heights, name_of = make_input(count)
    wkbs = [struct.pack("<BIdd", 1, 1, x, y) for x, y in zip(xs, ys)]
    rows = [{"id": i, "height": heights[i], "name": names[name_of[i]]} for i in range(count)]
    chunks = [rows[i : i + CHUNK] for i in range(0, count, CHUNK)]
    columns = (names, np.arange(count, dtype=np.uint32), np.array(heights), np.array(name_of))

    ids, heights_array, name_array = columns[1:]
    prepared = (ids, (heights_array * (65535.0 / 1000.0)).astype(np.uint16), name_column(names, name_array))
    results = {}
    for label, function, args in (
        ("calls", build_calls, ((names, wkbs, heights, name_of),)),
        ("dicts", build_dicts, (chunks,)),
        ("columns", build_columns, (columns,)),
        ("columns+seq", build_columns, (columns, True)),
        ("setters", fill_columns, prepared),
    ):
        seconds, builder = best_of(repeats, function, *args)
        results[label] = builder
        print(
            "%-12s %8.3f s  %12.0f features/s  image %d bytes"
            % (label, seconds, count / seconds, builder.byte_length())
        )

    builder = results["calls"]
    destination = bytearray(builder.byte_length())
    seconds, _ = best_of(max(repeats, 5), builder.post_into_buffer, destination)
    print(
        "%-12s %8.3f s  %12.0f bytes/s (%.1f MB/s)"
        % ("post_into_buffer", seconds, len(destination) / seconds, len(destination) / seconds / 1e6)
    )


if __name__ == "__main__":
    main()
