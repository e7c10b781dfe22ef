"""Images for the reader tests, built with the builder classes of the package."""

import pytest
from norldb4py import core

# Layer "roads": field ids.
SPEED, NAME, LABEL, NEXT, LENGTH, LANES, LINKS = range(7)

ROADS = [
    # wkt, speed, name, label, next feature, length, lanes, linked place
    ("LINESTRING(0 0, 10 0, 10 10)", 10.0, "main", "Straße", 1, 20.0, 2, 0),
    ("LINESTRING(20 20, 30 25)", 20.0, "side", "", 2, 5.5, -1, 1),
    ("LINESTRING(40 40, 50 50, 60 40, 70 50)", 50.0, "main", "\u00e9t\u00e9", 0, 0.25, 7, None),
]

PLACES = [("POINT(1 2)", "north", 1200), ("POINT(3 4)", "south", 30)]

# One exterior ring of 5 points and one hole of 4 points.
AREA = "POLYGON((0 0, 10 0, 10 10, 0 10, 0 0), (2 2, 3 2, 3 3, 2 2))"


def post_to_bytes(builder):
    """The image a builder posts, as bytes."""
    stream = core.KyMemoryStream()
    builder.post(stream)
    return stream.data().to_bytes()


def load_built(builder):
    """A database over the image a builder posts now; it is destroyed with the
    returned object (keep it while its layers are used)."""
    db = core.KyDatabase.load_xbuffer(post_to_bytes(builder))
    assert db is not None
    db.this.acquire()
    return db


def new_layer(fields=(), geometry=(core.gtNone, core.cfF32), name="t"):
    """A builder with one open layer of the given geometry and (name, type)
    fields."""
    b = core.KyDatabaseBuild()
    layer = b.create_layer_begin(name)
    layer.set_geometry_type(*geometry)
    for field in fields:
        layer.add_field(*field)
    return b, layer


def utf8_view(text, length=None):
    """A utf8_view_t over a copy of the text's UTF-8 bytes."""
    view = core.utf8_view_t()
    view.data = text
    view.len = len(text.encode()) if length is None else length
    return view


def begin_layer(builder, name, geometry_type, extent, fields):
    """A new layer of coordinates in 64-bit floats with the given (name, type) fields."""
    layer = builder.create_layer_begin(name)
    layer.set_geometry_type(geometry_type, core.cfF64, geometry_type == core.gtLineString)
    layer.set_extent(*extent)
    for field_name, field_type in fields:
        layer.add_field(field_name, field_type)
    return layer


def add_feature(layer, wkt, values):
    """A feature with a geometry and the given values of the first fields."""
    layer.add_feature_begin()
    layer.set_geometry_wkt(wkt)
    for field, value in enumerate(values):
        layer.set_field(field, value)
    layer.add_feature_end()


def build_sample():
    """Four layers: roads (line strings with every kind of field), places
    (points), areas (a polygon with a hole) and table (a bulk string column)."""
    b = core.KyDatabaseBuild()

    roads = begin_layer(b, "roads", core.gtLineString, (0, 0, 100, 100), [])
    roads.add_field("speed", core.ftU8n, 0.0, 50.0)
    for field in (
        ("name", core.ftSTR),
        ("label", core.ftWSTR),
        ("next", core.ftREF),
        ("length", core.ftF64),
        ("lanes", core.ftI32),
    ):
        roads.add_field(*field)
    roads.add_list_field("links", core.ftREF)
    for wkt, speed, name, label, nxt, length, lanes, place in ROADS:
        roads.add_feature_begin()
        roads.set_geometry_wkt(wkt)
        roads.set_field(SPEED, speed)
        roads.set_field(NAME, name)
        roads.set_field_wstring(LABEL, label)
        roads.set_field(NEXT, core.KyFeatureRef.make(0, nxt))
        roads.set_field(LENGTH, length)
        roads.set_field(LANES, lanes)
        if place is not None:
            roads.set_field_list_refs(LINKS, core.KyFeatureRef.make(1, place), 1)
        roads.add_feature_end()
    b.create_layer_end()

    places = begin_layer(b, "places", core.gtPoint, (0, 0, 10, 10), [("name", core.ftSTR), ("population", core.ftU32)])
    for wkt, name, population in PLACES:
        add_feature(places, wkt, (name, population))
    b.create_layer_end()

    areas = begin_layer(b, "areas", core.gtPolygon, (0, 0, 10, 10), [("kind", core.ftU8)])
    add_feature(areas, AREA, (3,))
    b.create_layer_end()

    table = begin_layer(b, "table", core.gtNone, (0, 0, 0, 0), [("code", core.ftSTR)])
    b.create_layer_end()
    b.truncate("table", 1)
    table.setStringColumnFromViews(0, utf8_view("abc"), 1)
    return post_to_bytes(b)


@pytest.fixture(scope="session")
def sample_image():
    return build_sample()


@pytest.fixture
def sample_db(sample_image):
    """A database over a private writable copy of the sample image."""
    buffer = bytearray(sample_image)
    db = core.KyDatabase.load_xbuffer(buffer)
    assert db is not None
    yield db
    core._norldb4py.delete_KyDatabase(db)


@pytest.fixture
def readonly_db(sample_image):
    """A database over the sample image held in a bytes object."""
    db = core.KyDatabase.load_xbuffer(sample_image)
    assert db is not None
    yield db
    core._norldb4py.delete_KyDatabase(db)
