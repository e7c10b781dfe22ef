"""set_geometry_parts: line strings and polygons from NumPy arrays, stored as
the same geometry given as WKB is stored, and clear errors for anything else."""

import struct

import numpy as np
import pytest
from conftest import new_layer, post_to_bytes
from norldb4py import core


def wkb(geometry_type, parts):
    """WKB of a line string, a multi-line-string or a polygon."""

    def ring(points):
        return struct.pack("<I", len(points)) + b"".join(struct.pack("<dd", *p) for p in points)

    if geometry_type == core.gtPolygon:
        return struct.pack("<BII", 1, 3, len(parts)) + b"".join(ring(p) for p in parts)
    if len(parts) == 1:
        return struct.pack("<BI", 1, 2) + ring(parts[0])
    return struct.pack("<BII", 1, 5, len(parts)) + b"".join(struct.pack("<BI", 1, 2) + ring(p) for p in parts)


def image(geometry_type, parts, through, on_database):
    b, layer = new_layer(geometry=(geometry_type, core.cfTx24, True))
    layer.set_extent(0, 0, 100, 100)
    target = b if on_database else layer
    target.add_feature_begin()
    if through == "wkb":
        target.set_geometry_wkb(wkb(geometry_type, parts))
    else:
        points = np.array([p for part in parts for p in part], dtype=np.float64).reshape(-1, 2)
        if through == "flat":
            points = points.reshape(-1)
        target.set_geometry_parts(points, np.array([len(p) for p in parts], dtype=np.uint32))
    target.add_feature_end()
    return post_to_bytes(b)


LINES = [[(1, 2), (3, 4), (50.5, 60.25)], [(7, 7), (8, 9)]]
RING = [(10, 10), (90, 10), (90, 90), (10, 10)]
HOLE = [(20, 20), (30, 20), (30, 30), (20, 20)]


@pytest.mark.parametrize(
    "geometry_type, parts",
    [
        (core.gtLineString, LINES[:1]),
        (core.gtLineString, LINES),
        (core.gtPolygon, [RING]),
        (core.gtPolygon, [RING, HOLE]),
    ],
    ids=["line", "two lines", "polygon", "polygon with a hole"],
)
@pytest.mark.parametrize("through", ["n by 2", "flat"])
@pytest.mark.parametrize("on_database", [False, True], ids=["layer", "database"])
def test_parts_store_what_the_same_wkb_stores(geometry_type, parts, through, on_database):
    assert image(geometry_type, parts, through, on_database) == image(geometry_type, parts, "wkb", on_database)


POINTS_MESSAGE = "points must be a C-contiguous numpy float64 array of shape (n, 2) or (2n,)"
LENGTHS_MESSAGE = "part_lengths must be a C-contiguous numpy uint32 array"
GOOD_POINTS = np.zeros((4, 2))
GOOD_LENGTHS = np.array([4], dtype=np.uint32)


@pytest.mark.parametrize(
    "points, lengths, error, message",
    [
        ([(0.0, 0.0)], GOOD_LENGTHS, TypeError, POINTS_MESSAGE),
        (np.zeros((4, 2), dtype=np.float32), GOOD_LENGTHS, TypeError, POINTS_MESSAGE),
        (np.zeros((4, 3)), GOOD_LENGTHS, TypeError, POINTS_MESSAGE),
        (np.zeros(7), GOOD_LENGTHS, TypeError, POINTS_MESSAGE),
        (np.zeros((4, 4))[:, :2], GOOD_LENGTHS, TypeError, POINTS_MESSAGE),
        (np.zeros((4, 2)).astype(">f8"), GOOD_LENGTHS, TypeError, POINTS_MESSAGE),
        (None, GOOD_LENGTHS, TypeError, POINTS_MESSAGE),
        (GOOD_POINTS, [4], TypeError, LENGTHS_MESSAGE),
        (GOOD_POINTS, np.array([4], dtype=np.int64), TypeError, LENGTHS_MESSAGE),
        (GOOD_POINTS, np.array([4, 0, 4], dtype=np.uint32)[::2], TypeError, LENGTHS_MESSAGE),
        (GOOD_POINTS, None, TypeError, LENGTHS_MESSAGE),
        (
            GOOD_POINTS,
            np.array([3, 2], dtype=np.uint32),
            ValueError,
            "part_lengths add up to more vertices than points holds",
        ),
        (
            GOOD_POINTS,
            np.array([2**32 - 1, 2], dtype=np.uint32),
            ValueError,
            "part_lengths add up to more vertices than points holds",
        ),
    ],
    ids=[
        "list",
        "float32",
        "three columns",
        "odd length",
        "strided",
        "big-endian",
        "None points",
        "list lengths",
        "int64 lengths",
        "strided lengths",
        "None lengths",
        "too few points",
        "wrapping sum",
    ],
)
def test_other_arguments_raise_clear_errors(points, lengths, error, message):
    b, layer = new_layer(geometry=(core.gtLineString, core.cfF32))
    for target in (b, layer):
        target.add_feature_begin()
        with pytest.raises(error) as e:
            target.set_geometry_parts(points, lengths)
        assert str(e.value) == message
        target.add_feature_end()


def test_empty_arrays_leave_the_feature_empty():
    b, layer = new_layer(geometry=(core.gtPolygon, core.cfF32))
    layer.add_feature_begin()
    layer.set_geometry_parts(np.zeros((0, 2)), np.zeros(0, dtype=np.uint32))
    layer.add_feature_end()
    empty_b, empty = new_layer(geometry=(core.gtPolygon, core.cfF32))
    empty.add_feature_begin()
    empty.add_feature_end()
    assert post_to_bytes(b) == post_to_bytes(empty_b)
