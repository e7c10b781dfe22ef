"""A whole image built from Python by every path, posted by every route, loaded
both ways and read back; and the same image built by the C++ builder alone
(reference_image.cpp), which must be byte for byte equal."""

import os
import shutil
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest
from conftest import utf8_view
from norldb4py import core

HERE = Path(__file__).resolve().parent
INCLUDE = HERE.parent.parent / "library" / "include"

ROAD_POINTS = [[(0, 0), (10, 0), (10, 10)], [(20, 20), (30, 25)], [(40, 40), (50, 50), (60, 40), (70, 50)]]


def wkb_point(x, y):
    return struct.pack("<BIdd", 1, 1, x, y)


def wkb_line_string(points):
    return struct.pack("<BII", 1, 2, len(points)) + b"".join(struct.pack("<dd", *p) for p in points)


def build_roads(b):
    """Features one by one on the layer builder, with references (also to a
    feature not added yet), lists and later patches."""
    roads = b.create_layer_begin("roads")
    roads.set_geometry_type(core.gtLineString, core.cfTx24, True)
    roads.set_extent(0, 0, 100, 100)
    roads.add_field("speed", core.ftU16n, 0.0, 200.0)
    roads.add_field("name", core.ftSTR)
    roads.add_field("label", core.ftWSTR)
    roads.add_field("next", core.ftREF)
    roads.add_field("lanes", core.ftI32)
    roads.add_list_field("links", core.ftREF)
    roads.add_list_field("heights", core.ftF32)

    roads.add_feature_begin()
    roads.set_geometry_wkt("LINESTRING(0 0, 10 0, 10 10)")
    roads.set_field(0, 50.5)
    roads.set_field(1, "main")
    roads.set_field_wstring(2, "Stra\u00dfe")
    roads.set_field(3, roads.create_feature_ref(1))
    roads.set_field(4, 2)
    roads.set_field_list_refs(5, core.KyFeatureRef.make(1, 0), 1)
    roads.set_field_list_numeric(6, np.array([1.5, 2.5, 3.5], np.float32))
    roads.add_feature_end()

    roads.add_feature_begin()
    roads.set_geometry_wkb(wkb_line_string(ROAD_POINTS[1]))
    roads.set_field(0, 120)
    roads.set_field(1, "side")
    roads.set_field(2, None)
    roads.set_field(3, core.KyFeatureRef.make(0, 0))
    roads.set_field(4, -1)
    roads.set_field_list_numeric(6, b"")
    roads.add_feature_end()

    roads.add_feature_begin()
    roads.set_geometry_wkt("MULTILINESTRING((40 40, 50 50), (60 40, 70 50))")
    roads.set_field(0, 199.9)
    roads.set_field(1, "main")
    roads.set_field_wstring(2, "\u00e9t\u00e9")
    roads.set_field(4, 7)
    roads.set_field_list_refs(5, core.KyFeatureRef.make(1, 1), 1)
    roads.add_feature_end()

    roads.update_feature_ref(2, 3, roads.create_feature_ref())
    roads.update_list_ref_at(0, 5, 0, core.KyFeatureRef.make(1, 2))
    b.create_layer_end()


PLACE_KEYS = (["pop", "height", "code"], np.array([0, 1, 3], np.uint32), ["name"], np.array([2], np.uint32))


def build_places(b):
    """The database builder's defaults and forwarding calls, then the
    dictionary pushes."""
    b.set_geometry_type(core.gtPoint)
    b.set_extent(-10, -10, 10, 10)
    places = b.create_layer_begin("places")
    b.add_field("pop", core.ftU32)
    b.add_field("height", core.ftF32)
    b.add_field("name", core.ftSTR)
    b.add_field("code", core.ftU8n, 0.0, 10.0)

    b.add_feature_begin()
    b.set_geometry_wkt("POINT(1 2)")
    b.set_field(0, 1200)
    b.set_field(1, 3.25)
    b.set_field(2, "north")
    b.set_field(3, 5)
    b.add_feature_end()

    b.add_feature_begin()
    b.set_geometry_wkb(memoryview(wkb_point(3, 4)))
    b.set_field(0, 3000000000)
    b.set_field_cstring(2, "west")
    b.add_feature_end()

    counter = np.zeros(1, np.int64)
    places.push_from_dict({"pop": 30, "height": 1.5, "name": "south", "code": 7.5}, *PLACE_KEYS)
    places.push_from_dict_fc(*PLACE_KEYS, counter, {"pop": None, "name": None})
    places.push_many_from_dicts_fc(
        *PLACE_KEYS, counter, [{"pop": True, "height": 2, "name": "north"}, {"code": 10, "name": "east"}]
    )
    assert counter[0] == 3
    b.create_layer_end()


def build_table(b):
    """A table of four rows filled a column at a time from NumPy arrays,
    buffers and a sequence."""
    table = b.create_layer_begin("table")
    table.set_geometry_type(core.gtNone, core.cfF32)
    for name, field_type in (
        ("id", core.ftU32),
        ("score", core.ftU16n),
        ("weight", core.ftF64),
        ("code", core.ftSTR),
        ("note", core.ftSTR),
    ):
        table.add_field(name, field_type)
    table._set_table_buffer_materialized(False)
    b.create_layer_end()
    b.truncate("table", 4)
    table.set_numeric_column_bulk(0, np.array([10, 20, 30, 40], np.uint32))
    table.set_numeric_column_bulk(1, np.array([0, 100, 65535, 7], np.uint16))
    table.set_numeric_column_bulk(2, np.array([0.5, -1.0, 2.25, 1e300]))
    table.set_string_column_bulk(3, np.array([0, 1, 1, 3, 6], np.uint32), b"abcdef")
    table.set_string_column_from_sequence(4, iter(["x", None, "yz", "\u00e9"]))


def build_notes(b):
    """Raw chunks, a string column that features fill one entry at a time,
    and a one-row column from a single view."""
    notes = b.create_layer_begin("notes")
    notes.set_geometry_type(core.gtAny, core.cfF32)
    notes.enable_st32()
    notes.add_field("text", core.ftSTR)
    notes.add_field("n", core.ftU8)
    b.truncate("notes", 0)

    notes.add_feature_begin()
    notes.set_geometry_raw(bytearray(b"\x01\x02\x03"))
    notes.set_field_string_view(0, "hello", 3)
    notes.set_field(1, 9)
    notes.add_feature_end()

    notes.add_feature_begin()
    notes.set_geometry_raw()
    notes.set_field(0, "world")
    notes.set_field(1, 300)
    notes.add_feature_end()
    b.create_layer_end()

    single = b.create_layer_begin("single")
    single.set_geometry_type(core.gtNone, core.cfF32)
    single.add_field("text", core.ftSTR)
    b.create_layer_end()
    b.truncate("single", 1)
    single.setStringColumnFromViews(0, utf8_view("abc"), 1)


def build_image():
    b = core.KyDatabaseBuild()
    build_roads(b)
    build_places(b)
    build_table(b)
    build_notes(b)
    return b


# ---- posting routes ----------------------------------------------------------


def post_memory_stream(b, tmp_path):
    stream = core.KyMemoryStream()
    b.post(stream)
    return stream.get_bytes()


def post_fixed_stream(b, tmp_path):
    buffer = bytearray(b.byte_length())
    stream = core.FixedBufferWriteStream(buffer)
    b.post(stream)
    assert stream.bytesWritten() == len(buffer) and not stream.overflowed()
    return bytes(buffer)


def post_save(b, tmp_path):
    path = tmp_path / "posted.norldb"
    b.save(str(path))
    return path.read_bytes()


def post_into_buffer(b, tmp_path):
    buffer = bytearray(b.byte_length() + 3)
    assert b.post_into_buffer(buffer) == b.byte_length()
    return bytes(buffer[: b.byte_length()])


def post_final_backing(b, tmp_path):
    allocation = b.post_to_final_backing(core.KyHeapFinalBackingResource())
    assert allocation.committed()
    return allocation.to_bytes()


ROUTES = [post_memory_stream, post_fixed_stream, post_save, post_into_buffer, post_final_backing]


@pytest.fixture(scope="module")
def python_builder():
    return build_image()


@pytest.fixture(scope="module")
def python_image(python_builder, tmp_path_factory):
    return post_memory_stream(python_builder, tmp_path_factory.mktemp("image"))


@pytest.mark.parametrize("route", ROUTES, ids=lambda r: r.__name__)
def test_every_route_posts_the_same_image(route, python_builder, python_image, tmp_path):
    assert len(python_image) == python_builder.byte_length()
    assert route(python_builder, tmp_path) == python_image


@pytest.fixture(scope="module")
def cpp_image(tmp_path_factory):
    """The image of reference_image.cpp, compiled against the headers of this
    source tree and the libnorldb installed with the package."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not compiler:
        pytest.skip("no C++ compiler to build the reference image with")
    library_dir = Path(core.__file__).resolve().parent
    library = sorted(library_dir.glob("libnorldb.so*"))[0]
    work = tmp_path_factory.mktemp("reference")
    program = work / "reference_image"
    subprocess.run(
        [
            compiler,
            "-std=c++17",
            "-O1",
            "-I",
            str(INCLUDE),
            str(HERE / "reference_image.cpp"),
            str(library),
            "-Wl,-rpath," + str(library_dir),
            "-o",
            str(program),
        ],
        check=True,
    )
    image = work / "reference.norldb"
    subprocess.run([str(program), str(image)], check=True, stdout=subprocess.DEVNULL)
    return image.read_bytes()


@pytest.mark.parametrize("route", ROUTES, ids=lambda r: r.__name__)
def test_image_equals_the_cpp_builders(route, python_builder, cpp_image, tmp_path):
    posted = route(python_builder, tmp_path)
    assert len(posted) == len(cpp_image)
    assert posted == cpp_image


# ---- reading back -------------------------------------------------------------


def points_of(layer_or_feature):
    g = core.GeometryUtils()
    layer_or_feature.fetchGeometry(g)
    return [(g.get_point_at(i).x, g.get_point_at(i).y) for i in range(g.np())]


def rows(layer, read):
    layer.rewind()
    out = []
    while layer.next():
        out.append(read(layer))
    return out


def ref_of(ref):
    return (ref.ilayer, ref.decodeIFeature())


def read_roads(layer):
    return rows(
        layer,
        lambda r: (
            round(r.get_field_as_float(0), 2),
            r.get_field_as_string(1),
            r.get_field_as_wstring(2),
            ref_of(r.get_field_as_ref(3)),
            r.get_field_as_int(4),
            [(round(x, 3), round(y, 3)) for x, y in points_of(r)],
        ),
    )


def read_road_lists(db):
    layer = db.get_layer(0)
    out = []
    for i in range(layer.get_feature_count()):
        f = layer.tryGetFeature(i)
        links = [ref_of(f.get_field_list_ref_at(5, j)) for j in range(f.get_field_list_size(5))]
        out.append((links, f.get_field_as_list_view(6).as_array(np.float32).tolist()))
    return out


def read_places(layer):
    def point(r):
        g = core.GeometryUtils()
        r.fetchGeometry(g)
        # Pushed features have no geometry: their point is stored as NaN.
        return None if g.point.x != g.point.x else (g.point.x, g.point.y)

    return rows(
        layer,
        lambda r: (
            r.get_field_as_float(0),
            r.get_field_as_float(1),
            r.get_field_as_string(2),
            round(r.get_field_as_float(3), 2),
            point(r),
        ),
    )


def text_of(r, field):
    return r.get_field_as_string_view(field).to_bytes().decode()


def read_back(db):
    assert db.get_layer_count() == 5
    return {
        "roads": read_roads(db.get_layer(0)),
        "lists": read_road_lists(db),
        "places": read_places(db.get_layer(1)),
        # score is an ftU16n over 0..1, read back as its 16-bit code.
        "table": rows(
            db.get_layer(2),
            lambda r: (
                r.get_field_as_int(0),
                round(r.get_field_as_float(1) * 65535),
                r.get_field_as_float(2),
                text_of(r, 3),
                text_of(r, 4),
            ),
        ),
        "notes": rows(
            db.get_layer(3), lambda r: (text_of(r, 0), r.get_field_as_int(1), r.get_geometry_like_chunk().to_bytes())
        ),
        "single": rows(db.get_layer(4), lambda r: text_of(r, 0)),
    }


EXPECTED = {
    "roads": [
        (50.5, "main", "Stra\u00dfe", (0, 1), 2, ROAD_POINTS[0]),
        (120.0, "side", "", (0, 0), -1, ROAD_POINTS[1]),
        (199.9, "main", "\u00e9t\u00e9", (0, 2), 7, ROAD_POINTS[2]),
    ],
    "lists": [([(1, 2)], [1.5, 2.5, 3.5]), ([], []), ([(1, 1)], [])],
    # code is an ftU8n over 0..10: 5 stores 127, 7.5 stores 191.
    "places": [
        (1200, 3.25, "north", 4.98, (1.0, 2.0)),
        (3000000000, 0.0, "west", 0.0, (3.0, 4.0)),
        (30, 1.5, "south", 7.49, None),
        (0, 0.0, "", 0.0, None),
        (1, 2.0, "north", 0.0, None),
        (0, 0.0, "east", 10.0, None),
    ],
    "table": [
        (10, 0, 0.5, "a", "x"),
        (20, 100, -1.0, "", ""),
        (30, 65535, 2.25, "bc", "yz"),
        (40, 7, 1e300, "def", "\u00e9"),
    ],
    "notes": [("hel", 9, b"\x01\x02\x03"), ("world", 44, b"")],
    "single": ["abc"],
}


def test_load_from_file_and_read_back(python_image, tmp_path):
    path = tmp_path / "image.norldb"
    path.write_bytes(python_image)
    db = core.KyDatabase.load(str(path))
    db.this.acquire()
    assert read_back(db) == EXPECTED


@pytest.mark.parametrize("make_buffer", [bytes, bytearray], ids=["bytes", "bytearray"])
def test_load_from_buffer_and_read_back(python_image, make_buffer):
    db = core.KyDatabase.load_xbuffer(make_buffer(python_image))
    db.this.acquire()
    assert read_back(db) == EXPECTED


def test_load_from_final_backing_view(python_builder):
    allocation = python_builder.post_to_final_backing(core.KyHeapFinalBackingResource())
    db = core.KyDatabase.load_xbuffer(allocation._readonly_buffer())
    db.this.acquire()
    del allocation  # the database's view keeps the block
    assert read_back(db) == EXPECTED
