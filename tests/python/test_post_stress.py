"""Posting different builders on several threads at once, each into its own
buffer with post_into_buffer, gives the images a single-threaded post gives.

post_into_buffer lets other threads run while it writes, so the posts of
the threads overlap; the outcome is compared byte for byte and does not
depend on how they interleave.
"""

import threading

import numpy as np
from conftest import post_to_bytes
from norldb4py import core

THREADS = 4
ROUNDS = 40


def open_layer(b, name, geometry, coordinates, extent, *fields):
    """A new layer of the given geometry, coordinate format (line strings
    with boxes), extent and (name, type) fields."""
    layer = b.create_layer_begin(name)
    layer.set_geometry_type(geometry, coordinates, geometry == core.gtLineString)
    layer.set_extent(*extent)
    for field in fields:
        layer.add_field(*field)
    return layer


def points_builder():
    b = core.KyDatabaseBuild()
    layer = open_layer(
        b, "points", core.gtPoint, core.cfF64, (0, 0, 1000, 1000), ("name", core.ftSTR), ("size", core.ftU32)
    )
    for i in range(2000):
        layer.add_feature_begin()
        layer.set_geometry_wkt("POINT(%d %d)" % (i % 1000, i // 2))
        layer.set_field(0, "point %d" % (i % 37))
        layer.set_field(1, i)
        layer.add_feature_end()
    b.create_layer_end()
    return b


def lines_builder():
    b = core.KyDatabaseBuild()
    layer = open_layer(
        b, "lines", core.gtLineString, core.cfTx24, (0, 0, 100, 100), ("label", core.ftWSTR), ("next", core.ftREF)
    )
    layer.add_list_field("links", core.ftREF)
    for i in range(800):
        layer.add_feature_begin()
        layer.set_geometry_wkt("LINESTRING(%d 0, 50 %d, 99 99)" % (i % 100, i % 97))
        layer.set_field_wstring(0, "Stra\u00dfe %d" % i)
        layer.set_field(1, core.KyFeatureRef.make(0, (i + 1) % 800))
        layer.set_field_list_refs(2, core.KyFeatureRef.make(0, i // 2), 1)
        layer.add_feature_end()
    b.create_layer_end()
    return b


def polygons_builder():
    b = core.KyDatabaseBuild()
    layer = open_layer(b, "areas", core.gtPolygon, core.cfF32, (0, 0, 100, 100), ("kind", core.ftU8))
    for i in range(500):
        x = i % 90
        layer.add_feature_begin()
        layer.set_geometry_wkt(
            "POLYGON((%d 0, %d 0, %d 9, %d 0), (%d 1, %d 1, %d 2, %d 1))"
            % (x, x + 9, x + 9, x, x + 1, x + 2, x + 2, x + 1)
        )
        layer.set_field(0, i % 7)
        layer.add_feature_end()
    b.create_layer_end()
    return b


def table_builder():
    b = core.KyDatabaseBuild()
    layer = open_layer(b, "table", core.gtNone, core.cfF32, (0, 0, 0, 0), ("code", core.ftSTR), ("value", core.ftF64))
    b.create_layer_end()
    rows = 200000
    b.truncate("table", rows)
    layer.set_string_column_from_sequence(0, ["c%d" % (i % 101) for i in range(rows)])
    layer.set_numeric_column_bulk(1, np.arange(rows, dtype=np.float64) / 7)
    return b


BUILDERS = [points_builder, lines_builder, polygons_builder, table_builder]


def test_concurrent_posts_equal_single_threaded_posts():
    # The threads post builders that have not posted before, so their first
    # posts lay out the images concurrently; the expected images come from
    # twins built the same way and posted on this thread alone.
    builders = [make() for make in BUILDERS]
    expected = [post_to_bytes(make()) for make in BUILDERS]
    assert len(set(expected)) == len(expected)
    barrier = threading.Barrier(THREADS)
    mismatches = [[] for _ in range(THREADS)]
    posts = [0] * THREADS
    errors = []

    def poster(index):
        # Thread i posts builder i; every round into a new buffer, a
        # bytearray or a NumPy array in turn, with bytes to spare.
        builder = builders[index % len(builders)]
        image = expected[index % len(expected)]
        try:
            for round_ in range(ROUNDS):
                size = len(image)
                target = bytearray(b"\xa5" * (size + 3)) if round_ % 2 == 0 else np.full(size + 3, 0xA5, np.uint8)
                barrier.wait(timeout=60)
                written = builder.post_into_buffer(target)
                posted = bytes(target)
                posts[index] += 1
                if written != size or posted[:size] != image or posted[size:] != b"\xa5" * 3:
                    mismatches[index].append(round_)
        except Exception as e:  # reported below; a thread must not die silently
            errors.append(e)
            barrier.abort()

    threads = [threading.Thread(target=poster, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert posts == [ROUNDS] * THREADS
    assert mismatches == [[]] * THREADS
