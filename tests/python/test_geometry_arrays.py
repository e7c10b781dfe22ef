"""Whole blocks of geometry as shapely's ragged arrays: KyLayerTableBuild.
set_geometries stores what the per-feature calls store, KyLayerTable.
get_geometries gives back what went in (shapely.from_ragged_array takes it
as it is), the row-array reads give what the range reads give, and
rows_in_box agrees with a brute-force scan."""

import numpy as np
import pytest
from conftest import load_built, post_to_bytes
from norldb4py import core

shapely = pytest.importorskip("shapely")

EXTENT = (-200.0, -100.0, 200.0, 100.0)
FORMATS = [core.cfF32, core.cfF64, core.cfTx16, core.cfTx24, core.cfTx32]
POINT, LINESTRING, POLYGON, MULTILINESTRING, MULTIPOLYGON = 0, 1, 3, 5, 6
LAYER_TYPE = {POINT: core.gtPoint, MULTILINESTRING: core.gtLineString, MULTIPOLYGON: core.gtPolygon}


def ring(x, y, r, n=5):
    """A closed square-ish ring around (x, y)."""
    pts = [(x + r * np.cos(a), y + r * np.sin(a)) for a in np.linspace(0, 2 * np.pi, n, endpoint=False)]
    return pts + [pts[0]]


def sample(kind):
    """Geometries of every shape a layer of `kind` stores: multi-part, holes,
    empty geometries, the ends of the extent."""
    if kind == POINT:
        return [shapely.Point(1.5, -2.25), shapely.Point(-199.0, 99.0), shapely.Point(0, 0), shapely.Point(7, 8)]
    if kind == MULTILINESTRING:
        return [
            shapely.MultiLineString([[(0, 0), (1, 1.5)], [(2, 2), (3, 3), (4.25, -4)]]),
            shapely.MultiLineString([]),
            shapely.MultiLineString([[(-199, -99), (199, 99)]]),
            shapely.MultiLineString([[(5, 5), (6, 6)]]),
        ]
    outer, hole = ring(0, 0, 10, 8), ring(1, 1, 2)[::-1]
    return [
        shapely.MultiPolygon([shapely.Polygon(outer, [hole])]),
        shapely.MultiPolygon(
            [shapely.Polygon(ring(50, 50, 5)), shapely.Polygon(ring(-50, -50, 5), [ring(-50, -50, 1)])]
        ),
        shapely.MultiPolygon([]),
        shapely.MultiPolygon([shapely.Polygon(ring(150, 80, 3))]),
    ]


def builder(kind, fmt, boxes=True, rows=None):
    b = core.KyDatabaseBuild()
    layer = b.create_layer_begin("g")
    layer.set_geometry_type(LAYER_TYPE[kind], fmt, boxes)
    layer.set_extent(*EXTENT)
    layer.add_field("id", core.ftU32)
    if rows is not None:
        b.truncate("g", rows)
        layer.set_numeric_column_bulk(0, np.arange(rows, dtype=np.uint32))
    return b, layer


def per_feature(kind, fmt, geoms, boxes=True):
    """The image the per-feature calls make: WKB per feature."""
    b, layer = builder(kind, fmt, boxes)
    for i, g in enumerate(geoms):
        layer.add_feature_begin()
        layer.set_field(0, i)
        if not g.is_empty:
            layer.set_geometry_wkb(shapely.to_wkb(g))
        layer.add_feature_end()
    b.truncate("g", len(geoms))
    return post_to_bytes(b)


def block(kind, fmt, geoms, boxes=True, pieces=1):
    """The same through truncate and set_geometries, in `pieces` blocks."""
    b, layer = builder(kind, fmt, boxes, rows=len(geoms))
    step = -(-len(geoms) // pieces)
    for first in range(0, len(geoms), step):
        assert layer.set_geometries(*shapely.to_ragged_array(geoms[first : first + step]), first_row=first) == len(
            geoms[first : first + step]
        )
    return post_to_bytes(b)


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("kind", [POINT, MULTILINESTRING, MULTIPOLYGON])
def test_block_image_equals_per_feature_image(kind, fmt):
    geoms = sample(kind)
    if kind == POINT:
        expected = per_feature(kind, fmt, geoms, boxes=False)
        assert block(kind, fmt, geoms, boxes=False) == expected
        return
    for boxes in (False, True):
        expected = per_feature(kind, fmt, geoms, boxes)
        assert block(kind, fmt, geoms, boxes) == expected
        assert block(kind, fmt, geoms, boxes, pieces=3) == expected


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("kind", [POINT, MULTILINESTRING, MULTIPOLYGON])
def test_round_trip_through_shapely(kind, fmt):
    geoms = sample(kind)
    b, layer = builder(kind, fmt, rows=len(geoms))
    layer.set_geometries(*shapely.to_ragged_array(geoms))
    db = load_built(b)
    read = db.get_layer(0)
    assert read.get_coordinate_format() == fmt
    assert read.has_feature_boxes() == (kind != POINT)
    geometry_type, coords, offsets = read.get_geometries()
    assert geometry_type == kind and coords.dtype == np.float64 and coords.shape[1] == 2
    assert all(o.dtype == np.int64 for o in offsets)
    back = shapely.from_ragged_array(geometry_type, coords, offsets)
    # Within a quantum on each axis (codes are truncated): the diagonal of one.
    quantum = 0 if fmt == core.cfF64 else 1.5 * 400 / 65535 if fmt == core.cfTx16 else 1e-4
    assert len(back) == len(geoms)
    for got, want in zip(back, geoms):
        assert got.is_empty == want.is_empty
        assert shapely.equals_exact(got, want, tolerance=quantum), (got, want)


@pytest.mark.parametrize("kind", [LINESTRING, POLYGON])
def test_single_types_fill_the_multi_layer(kind):
    geoms = [shapely.LineString([(0, 0), (1, 1)]), shapely.LineString([(2, 2), (3, 4), (5, 6)])]
    if kind == POLYGON:
        geoms = [shapely.Polygon(ring(0, 0, 5), [ring(0, 0, 1)]), shapely.Polygon(ring(20, 20, 3))]
    multi = MULTILINESTRING if kind == LINESTRING else MULTIPOLYGON
    b, layer = builder(multi, core.cfF64, rows=2)
    assert layer.set_geometries(*shapely.to_ragged_array(geoms)) == 2
    assert post_to_bytes(b) == per_feature(multi, core.cfF64, geoms)
    back = shapely.from_ragged_array(*load_built(b).get_layer(0).get_geometries())
    # Read back as the multi type of one part each.
    assert all(len(g.geoms) == 1 and shapely.equals_exact(g.geoms[0], w) for g, w in zip(back, geoms))


def test_row_ranges_at_the_ends_and_row_arrays():
    geoms = sample(MULTIPOLYGON) * 3
    b, layer = builder(MULTIPOLYGON, core.cfF64, rows=len(geoms))
    layer.set_geometries(*shapely.to_ragged_array(geoms))
    read = load_built(b).get_layer(0)
    n = len(geoms)
    whole = shapely.from_ragged_array(*read.get_geometries())
    for first, count in ((0, 1), (n - 1, 1), (n - 3, None), (n - 2, 100), (n, 5), (0, 0)):
        part = shapely.from_ragged_array(*read.get_geometries(first_row=first, count=count))
        assert list(part) == list(whole[first : first + (n if count is None else count)])
    rows = np.array([n - 1, 0, 5, 5, 2], np.uint32)
    picked = shapely.from_ragged_array(*read.get_geometries(rows=rows))
    assert list(picked) == list(whole[rows])
    assert read.get_fields_as_doubles(np.array([0], np.uint32), rows=rows)[:, 0].tolist() == rows.tolist()
    assert read.get_strings(0, rows=[1, 2]) == [None, None]
    with pytest.raises(IndexError, match="row 12 is out of range for a layer of 12 features"):
        read.get_geometries(rows=[0, n])
    with pytest.raises(IndexError):
        read.get_fields_as_doubles(np.array([0], np.uint32), rows=np.array([-1]))
    with pytest.raises(TypeError):
        read.get_points(rows=np.array([0.5]))


def test_missing_geometries_and_point_rows():
    b, layer = builder(POINT, core.cfF32, rows=3)
    layer.set_geometries(POINT, np.array([[1.0, 2.0], [np.nan, np.nan], [3.0, 4.0]]), ())
    read = load_built(b).get_layer(0)
    t, coords, offsets, missing = read.get_geometries(with_missing=True)
    assert (t, offsets, missing.tolist()) == (POINT, (), [False, False, False])
    assert np.isnan(coords[1]).all() and coords[2].tolist() == [3.0, 4.0]
    assert read.get_points(rows=[2, 0]).tolist() == [[3.0, 4.0], [1.0, 2.0]]


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((MULTILINESTRING, np.zeros((2, 2), np.float32), (np.array([0, 2]), np.array([0, 1]))), TypeError, "float64"),
        ((MULTILINESTRING, np.zeros((2, 3)), (np.array([0, 2]), np.array([0, 1]))), ValueError, r"\(n, 2\)"),
        ((MULTILINESTRING, np.zeros((2, 2)), (np.array([0.0, 2.0]), np.array([0, 1]))), TypeError, "integer"),
        ((MULTILINESTRING, np.zeros((2, 2)), (np.array([0, 2]),)), ValueError, "takes 2 offset arrays"),
        ((MULTILINESTRING, np.zeros((3, 2)), (np.array([0, 2, 1, 3]), np.array([0, 3]))), ValueError, "decreases"),
        ((MULTILINESTRING, np.zeros((2, 2)), (np.array([0, 3]), np.array([0, 1]))), ValueError, "runs past"),
        ((MULTILINESTRING, np.zeros((2, 2)), (np.array([0, 2]), np.array([0, 2]))), ValueError, "runs past"),
        ((MULTILINESTRING, np.zeros((4, 2)), (np.array([0, 1, 2, 3, 4]), np.arange(5))), ValueError, "past the"),
        (
            (MULTILINESTRING, np.zeros((2, 2)), (np.array([0, 2**63], np.uint64), np.array([0, 1]))),
            ValueError,
            "past the int64 range",
        ),
        ((4, np.zeros((2, 2)), (np.array([0, 2]),)), ValueError, "cannot be stored"),
        ((MULTIPOLYGON, np.zeros((2, 2)), ()), ValueError, "does not fit"),
        (("lines", np.zeros((2, 2)), ()), TypeError, "geometry_type"),
    ],
)
def test_set_geometries_refusals_write_nothing(args, error, message):
    b, layer = builder(MULTILINESTRING, core.cfF32, rows=3)
    before = post_to_bytes(b)
    with pytest.raises(error, match=message):
        layer.set_geometries(*args)
    assert post_to_bytes(b) == before


@pytest.mark.parametrize(
    "layout",
    [
        lambda o: o.astype(np.uint64),
        lambda o: o.astype(">i4"),
        lambda o: np.repeat(o, 2)[::2],
        lambda o: o.tolist(),
    ],
    ids=["uint64", "big-endian", "strided", "list"],
)
def test_offsets_in_any_integer_layout(layout):
    geoms = sample(MULTIPOLYGON)
    geometry_type, coords, offsets = shapely.to_ragged_array(geoms)
    b, layer = builder(MULTIPOLYGON, core.cfF64, rows=len(geoms))
    layer.set_geometries(geometry_type, coords, tuple(layout(o) for o in offsets))
    assert post_to_bytes(b) == block(MULTIPOLYGON, core.cfF64, geoms)


def test_parts_that_do_not_fit_a_chunk_are_refused_whole():
    b, layer = builder(MULTILINESTRING, core.cfF32, rows=2)
    before = post_to_bytes(b)
    coords = np.zeros((65538, 2))
    with pytest.raises(ValueError, match="part 1 has 65536 vertices"):
        layer.set_geometries(MULTILINESTRING, coords, (np.array([0, 2, 65538]), np.array([0, 1, 2])))
    assert post_to_bytes(b) == before


def test_rows_in_box_against_brute_force():
    rng = np.random.default_rng(7)
    geoms = [
        shapely.MultiLineString([rng.uniform(-150, 150, 2) + rng.uniform(-5, 5, (4, 2))])
        if i % 9
        else shapely.MultiLineString([])
        for i in range(300)
    ]
    for exact in (False, True):
        b, layer = builder(MULTILINESTRING, core.cfTx24, boxes=True, rows=len(geoms))
        layer.set_geometries(*shapely.to_ragged_array(geoms))
        read = load_built(b).get_layer(0)
        bounds = shapely.from_ragged_array(*read.get_geometries())
        for box in [(-20, -20, 30, 10), (-200, -100, 200, 100), (5, 5, 4, 6), (0, 0, 0, 0)]:
            got = read.rows_in_box(*box, exact=exact)
            assert got.dtype == np.uint32
            xmin, ymin, xmax, ymax = shapely.bounds(bounds).T
            hit = ~np.isnan(xmin) & (xmin <= box[2]) & (xmax >= box[0]) & (ymin <= box[3]) & (ymax >= box[1])
            expected = np.flatnonzero(hit)
            if exact:
                assert got.tolist() == expected.tolist()
            else:
                # The 16-bit boxes are conservative: a superset.
                assert set(expected.tolist()) <= set(got.tolist())


def test_layers_without_geometry_to_decode():
    b = core.KyDatabaseBuild()
    layer = b.create_layer_begin("t")
    layer.set_geometry_type(core.gtNone, core.cfF32)
    layer.add_field("a", core.ftU8)
    b.truncate("t", 2)
    read = load_built(b).get_layer(0)
    with pytest.raises(ValueError, match="no points, line strings or polygons"):
        read.get_geometries()
    assert read.rows_in_box(-1, -1, 1, 1).tolist() == []
