"""Batch reads of a layer (get_fields_into, get_fields_as_doubles, get_points,
get_points_into, get_strings) and GeometryUtils.get_points_array give what
the per-feature calls give, for every range of rows, and refuse arguments of
the wrong type."""

import numpy as np
import pytest
from conftest import post_to_bytes
from norldb4py import core

ID, HEIGHT, NAME, LEVEL, RATIO, SHADE = range(6)
COUNT = 40
# Every field, an id past the last field and the text field (NaN as a number).
FIELDS = np.array([ID, HEIGHT, LEVEL, RATIO, SHADE, 99, NAME], np.uint32)


def build_points():
    """A point layer in 24-bit coordinates with quantised fields and names in a
    string table of 32-bit indexes; a line layer with the same fields."""
    b = core.KyDatabaseBuild()
    for name, geometry_type in (("points", core.gtPoint), ("lines", core.gtLineString)):
        layer = b.create_layer_begin(name)
        layer.enable_st32()
        layer.set_geometry_type(geometry_type, core.cfTx24)
        layer.set_extent(-180, -90, 180, 90)
        layer.add_field("id", core.ftU32)
        layer.add_field("height", core.ftU16n, 0.0, 100.0)
        layer.add_field("name", core.ftSTR)
        layer.add_field("level", core.ftI32)
        layer.add_field("ratio", core.ftF32)
        layer.add_field("shade", core.ftU8n, -1.0, 1.0)
        for i in range(COUNT):
            layer.add_feature_begin()
            x, y = -179.5 + 8.9 * i, 89.0 - 4.4 * i
            if geometry_type == core.gtPoint:
                layer.set_geometry_wkt("POINT(%r %r)" % (x, y))
            else:
                layer.set_geometry_wkt("LINESTRING(%r %r, %r %r, 0 0)" % (x, y, y, x / 2))
            for field, value in (
                (ID, 1000 * i),
                (HEIGHT, i * 2.513),
                (NAME, "n\u00e9%d" % (i % 7)),
                (LEVEL, -3 * i),
                (RATIO, i / 7),
                (SHADE, i / 40 - 0.5),
            ):
                layer.set_field(field, value)
            layer.add_feature_end()
        b.create_layer_end()
    return post_to_bytes(b)


@pytest.fixture(scope="module")
def db():
    """A database over the image held in bytes (batch reads only read),
    destroyed with its Python object."""
    database = core.KyDatabase.load_xbuffer(build_points())
    assert database is not None
    database.this.acquire()
    return database


def feature_rows(layer, rows, fields=FIELDS):
    out = np.empty((len(rows), len(fields)))
    for r, row in enumerate(rows):
        layer.tryGetFeature(row).get_fields_into(fields, out[r])
    return out


def feature_points(layer, rows):
    g = core.GeometryUtils()
    out = []
    for row in rows:
        layer.tryGetFeature(row).fetchGeometry(g)
        out.append((g.point.x, g.point.y))
    return np.array(out, dtype=np.float64).reshape(-1, 2)


def feature_texts(layer, field, rows):
    texts = []
    for row in rows:
        view = layer.tryGetFeature(row).get_field_as_string_view(field)
        texts.append(None if view.pdata is None else view.to_bytes().decode("utf-8", "surrogateescape"))
    return texts


# first row, count, the rows read
RANGES = [
    (0, None, range(COUNT)),
    (0, 5, range(5)),
    (17, 1, range(17, 18)),
    (COUNT - 3, 10, range(COUNT - 3, COUNT)),
    (COUNT - 1, None, range(COUNT - 1, COUNT)),
    (COUNT, None, range(0)),
    (5, 0, range(0)),
    (2**32 - 1, 2**32 - 1, range(0)),
    # NumPy integers stand for ints.
    (np.uint32(17), np.int64(1), range(17, 18)),
    (np.int64(COUNT - 3), np.uint8(10), range(COUNT - 3, COUNT)),
]


@pytest.mark.parametrize("first, count, rows", RANGES)
def test_ranges_give_what_the_features_give(db, first, count, rows):
    for layer in (db.get_layer(0), db.get_layer(1)):
        values = layer.get_fields_as_doubles(FIELDS, first, count)
        assert values.shape == (len(rows), len(FIELDS)) and values.dtype == np.float64
        np.testing.assert_array_equal(values, feature_rows(layer, rows))
        assert layer.get_strings(NAME, first, count) == feature_texts(layer, NAME, rows)
    points = db.get_layer(0).get_points(first_row=first, count=count)
    np.testing.assert_array_equal(points, feature_points(db.get_layer(0), rows))
    assert db.get_layer(1).get_points(first, count).shape == (0, 2)


def test_fields_into_fills_whole_rows_up_to_the_end(db):
    layer = db.get_layer(0)
    expected = feature_rows(layer, range(COUNT))
    # The id past the last field reads 0, the text field NaN.
    assert (expected[:, 5] == 0.0).all() and np.isnan(expected[:, 6]).all()
    # Rows read in blocks into one array are the whole table.
    block = np.empty((16, len(FIELDS)))
    got = []
    first = 0
    while (n := layer.get_fields_into(FIELDS, block, first)) > 0:
        got.append(block[:n].copy())
        first += n
    np.testing.assert_array_equal(np.concatenate(got), expected)
    # A flat array holds out.size // len(field_ids) rows; what lies past the
    # rows written stays as it was.
    out = np.full(3 * len(FIELDS) + 2, -7.0)
    assert layer.get_fields_into(FIELDS, out, first_row=COUNT - 2) == 2
    np.testing.assert_array_equal(out[: 2 * len(FIELDS)].reshape(2, -1), expected[-2:])
    assert (out[2 * len(FIELDS) :] == -7.0).all()
    assert layer.get_fields_into(FIELDS, out, COUNT) == 0
    assert layer.get_fields_into(np.array([], np.uint32), out) == 0
    assert layer.get_fields_as_doubles(np.array([], np.uint32)).shape == (COUNT, 0)


def test_one_row_equals_the_feature_fields_into(db):
    layer = db.get_layer(0)
    for row in (0, 9, COUNT - 1):
        ours, theirs = np.empty(len(FIELDS)), np.empty(len(FIELDS))
        assert layer.get_fields_into(FIELDS, ours, row) == 1
        layer.tryGetFeature(row).get_fields_into(FIELDS, theirs)
        np.testing.assert_array_equal(ours, theirs)


def test_points_into(db):
    points = db.get_layer(0)
    out = np.full((5, 2), -1.0)
    assert points.get_points_into(out, COUNT - 3) == 3
    np.testing.assert_array_equal(out[:3], feature_points(points, range(COUNT - 3, COUNT)))
    assert (out[3:] == -1.0).all()
    assert db.get_layer(1).get_points_into(out) == 0


def test_strings_of_columns_and_of_fields_without_text(sample_db):
    table, roads = sample_db.get_layer(3), sample_db.get_layer(0)
    assert table.get_strings(0) == feature_texts(table, 0, range(1)) == ["abc"]
    # A wide text, a number and an id past the last field have no UTF-8 text.
    for field in (1, 2, 4, 99):
        assert roads.get_strings(field) == feature_texts(roads, field, range(3))
    assert roads.get_strings(2) == [None] * 3


def test_points_array_is_a_copy_of_the_vertices(sample_db):
    g = core.GeometryUtils()
    assert g.get_points_array().shape == (0, 2)
    sample_db.get_layer(2).tryGetFeature(0).fetchGeometry(g)
    expected = [(g.get_point_at(i).x, g.get_point_at(i).y) for i in range(g.np())]
    array = g.get_points_array()
    np.testing.assert_array_equal(array, np.array(expected))
    array[0, 0] = 1e9
    assert g.get_point_at(0).x == expected[0][0]


@pytest.mark.parametrize(
    "call",
    [
        lambda l: l.get_fields_into([0, 1], np.empty(4)),
        lambda l: l.get_fields_into(np.array([0, 1], np.int64), np.empty(4)),
        lambda l: l.get_fields_into(np.arange(4, dtype=np.uint32)[::2], np.empty(4)),
        lambda l: l.get_fields_into(np.array([0], np.uint32), np.empty(4, np.float32)),
        lambda l: l.get_fields_into(np.array([0], np.uint32), np.empty((4, 2)).T),
        lambda l: l.get_fields_into(np.array([0], np.uint32), bytearray(32)),
        lambda l: l.get_fields_into(np.array([0], np.uint32), np.empty(4), "0"),
        lambda l: l.get_fields_as_doubles(None),
        lambda l: l.get_fields_as_doubles(np.array([0], np.uint32), 0, 1.5),
        lambda l: l.get_points(None),
        lambda l: l.get_points(0, "all"),
        lambda l: l.get_points(0, np.float32(2)),
        lambda l: l.get_points_into([0.0, 0.0]),
        lambda l: l.get_strings("name"),
        lambda l: l.get_strings(NAME, 0, 2.0),
    ],
)
def test_wrong_argument_types_raise_type_error(db, call):
    with pytest.raises(TypeError):
        call(db.get_layer(0))


def test_read_only_output_is_refused(db):
    out = np.zeros(4)
    out.flags.writeable = False
    with pytest.raises(TypeError, match="writable"):
        db.get_layer(0).get_fields_into(np.array([ID], np.uint32), out)
    with pytest.raises(TypeError, match="writable"):
        db.get_layer(0).get_points_into(out)
    with pytest.raises(TypeError, match="field_ids must be a numpy uint32 array"):
        db.get_layer(0).get_fields_as_doubles(np.zeros(1))


@pytest.mark.parametrize(
    "call",
    [
        lambda l: l.get_fields_as_doubles(FIELDS, -1),
        lambda l: l.get_fields_into(FIELDS, np.empty(8), 2**32),
        lambda l: l.get_points(0, -1),
        lambda l: l.get_points(0, np.int64(-1)),
        lambda l: l.get_points(np.uint64(2**32)),
        lambda l: l.get_strings(NAME, 0, 2**32),
    ],
)
def test_rows_outside_32_bits_raise_overflow_error(db, call):
    with pytest.raises(OverflowError):
        call(db.get_layer(0))


def test_a_count_beyond_the_image_is_refused_not_allocated():
    # A point layer without fields and features, its count patched to
    # 2**32 - 1: a read to the end would allocate 64 GiB for a tiny image.
    b = core.KyDatabaseBuild()
    layer = b.create_layer_begin("p")
    layer.set_geometry_type(core.gtPoint, core.cfF32)
    b.create_layer_end()
    image = bytearray(post_to_bytes(b))
    header = image.index(b"p" + bytes(63))
    image[header + 64 : header + 68] = (2**32 - 1).to_bytes(4, "little")
    db = core.KyDatabase.load_xbuffer(image)
    assert db is not None
    db.this.acquire()
    layer = db.get_layer(0)
    assert layer.get_feature_count() == 2**32 - 1
    ids = np.array([0], np.uint32)
    for call in (layer.get_points, lambda: layer.get_fields_as_doubles(ids), lambda: layer.get_strings(0)):
        with pytest.raises(ValueError, match="more than its %d-byte image can hold" % len(image)):
            call()
    # An explicit count is the caller's: a small one reads.
    assert layer.get_points(0, 3).shape == (3, 2)


def test_empty_texts_of_a_string_column_read_the_same_way():
    # A column whose every text is empty holds no bytes at all; its texts are
    # still "", as in a column where another row has text.
    def texts(values):
        b = core.KyDatabaseBuild()
        layer = b.create_layer_begin("t")
        layer.set_geometry_type(core.gtNone, core.cfF32)
        layer.add_field("s", core.ftSTR)
        b.create_layer_end()
        b.truncate("t", len(values))
        layer.set_string_column_from_sequence(0, values)
        db = core.KyDatabase.load_xbuffer(post_to_bytes(b))
        db.this.acquire()
        return db.get_layer(0).get_strings(0)

    assert texts(["", ""]) == ["", ""]
    assert texts(["", "x"]) == ["", "x"]
