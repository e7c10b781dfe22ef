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


def build_sample():
    """Four layers: roads (line strings with every kind of field), places
    (points), areas (a polygon with a hole) and table (a bulk string column)."""
    b = core.KyDatabaseBuild()

    roads = b.create_layer_begin("roads")
    roads.set_geometry_type(core.gtLineString, core.cfF64, True)
    roads.set_extent(0, 0, 100, 100)
    roads.add_field("speed", core.ftU8n, 0.0, 50.0)
    roads.add_field("name", core.ftSTR)
    roads.add_field("label", core.ftWSTR)
    roads.add_field("next", core.ftREF)
    roads.add_field("length", core.ftF64)
    roads.add_field("lanes", core.ftI32)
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

    places = b.create_layer_begin("places")
    places.set_geometry_type(core.gtPoint, core.cfF64)
    places.set_extent(0, 0, 10, 10)
    places.add_field("name", core.ftSTR)
    places.add_field("population", core.ftU32)
    for wkt, name, population in PLACES:
        places.add_feature_begin()
        places.set_geometry_wkt(wkt)
        places.set_field(0, name)
        places.set_field(1, population)
        places.add_feature_end()
    b.create_layer_end()

    areas = b.create_layer_begin("areas")
    areas.set_geometry_type(core.gtPolygon, core.cfF64)
    areas.set_extent(0, 0, 10, 10)
    areas.add_field("kind", core.ftU8)
    areas.add_feature_begin()
    areas.set_geometry_wkt(AREA)
    areas.set_field(0, 3)
    areas.add_feature_end()
    b.create_layer_end()

    table = b.create_layer_begin("table")
    table.set_geometry_type(core.gtNone, core.cfF32)
    table.add_field("code", core.ftSTR)
    b.create_layer_end()
    b.truncate("table", 1)
    view = core.utf8_view_t()
    view.data = "abc"
    view.len = 3
    table.setStringColumnFromViews(0, view, 1)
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
