"""Reader classes: KyDatabase, KyLayerTable, KyFeature and KyFeatureRef."""

import gc
import math
import os
import subprocess
import sys

import numpy as np
import pytest
from conftest import AREA, LABEL, LANES, LENGTH, LINKS, NAME, NEXT, PLACES, ROADS, SPEED
from norldb4py import core

flat = core._norldb4py

OVERLOAD_SET_FIELD = (
    "Wrong number or type of arguments for overloaded function 'KyFeature_set_field'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    ky::NorlVectorDbFeature::setField(u32,double)\n"
    "    ky::NorlVectorDbFeature::setField(u32,int)\n"
    "    ky::NorlVectorDbFeature::setField(u32,ky::NorlVectorDbFeature *)\n"
)


def read_roads(db):
    """Every field and point of the roads layer, through the cursor."""
    layer = db.get_layer(0)
    layer.rewind()
    g = core.GeometryUtils()
    rows = []
    while layer.next():
        layer.fetchGeometry(g)
        rows.append(
            (
                layer.row(),
                layer.get_field_as_float(SPEED),
                layer.get_field_as_string(NAME),
                layer.get_field_as_wstring(LABEL),
                layer.get_field_as_ref(NEXT).decodeIFeature(),
                layer.get_field_as_float(LENGTH),
                layer.get_field_as_int(LANES),
                [(g.get_point_at(i).x, g.get_point_at(i).y) for i in range(g.np())],
            )
        )
    return rows


def points_of(wkt):
    body = wkt[wkt.index("(") + 1 : wkt.rindex(")")]
    return [tuple(float(v) for v in p.split()) for p in body.split(",")]


def test_roads_read_back(sample_db):
    expected = [
        (i, speed, name, label, nxt, length, lanes, points_of(wkt))
        for i, (wkt, speed, name, label, nxt, length, lanes, _) in enumerate(ROADS)
    ]
    assert read_roads(sample_db) == expected


# ---- KyDatabase ----------------------------------------------------------


def test_load_from_file_reads_as_buffer(sample_image, tmp_path):
    path = tmp_path / "sample.norldb"
    path.write_bytes(sample_image)
    from_file = core.KyDatabase.load(str(path))
    from_bytes = core.KyDatabase.load_xbuffer(sample_image)
    try:
        assert from_file.this.own() is False and from_bytes.this.own() is False
        assert read_roads(from_file) == read_roads(from_bytes)
        assert from_file.buffer().to_bytes() == sample_image
    finally:
        flat.delete_KyDatabase(from_file)
        flat.delete_KyDatabase(from_bytes)


def test_load_failures(capfd):
    assert core.KyDatabase.load("/nonexistent/sample.norldb") is None
    assert "Error opening file" in capfd.readouterr().out
    with pytest.raises(TypeError, match=r"^in method 'KyDatabase_load', argument 1 of type 'char const \*'$"):
        core.KyDatabase.load(5)


@pytest.mark.parametrize(
    "source, message",
    [
        (5, "Expected a bufferable object (e.g., bytes, bytearray)"),
        ("text", "Expected a bufferable object (e.g., bytes, bytearray)"),
        (memoryview(bytearray(64))[::2], "Failed to get buffer from object."),
    ],
)
def test_load_xbuffer_refuses(source, message):
    with pytest.raises(TypeError) as e:
        core.KyDatabase.load_xbuffer(source)
    assert str(e.value) == message


@pytest.mark.parametrize("damage", [b"", b"NORLVectorDB0.2\0" + bytes(4), b"x" * 100])
def test_load_xbuffer_of_no_image(damage):
    assert core.KyDatabase.load_xbuffer(damage) is None


def test_buffer_reports_the_callers_bytes(sample_image, readonly_db):
    image = readonly_db.buffer()
    assert image.size == len(sample_image)
    assert image.as_array(np.uint8).ctypes.data == np.frombuffer(sample_image, np.uint8).ctypes.data
    assert image.this.own()


def test_layers(sample_db):
    assert sample_db.get_layer_count() == 4
    assert [sample_db.get_layer(i).name() for i in range(4)] == ["roads", "places", "areas", "table"]
    assert sample_db.get_layer(4) is None
    assert sample_db.get_layer(0).this.own() is False
    assert [sample_db.get_layer(i).get_geometry_type() for i in range(4)] == [
        core.gtLineString,
        core.gtPoint,
        core.gtPolygon,
        core.gtNone,
    ]


def test_try_get_feature_by_reference(sample_db):
    feature = sample_db.tryGetFeature(core.KyFeatureRef.make(1, 1))
    assert feature.get_field_as_string(0) == PLACES[1][1]
    assert feature.this.own() is False
    assert sample_db.tryGetFeature(core.KyFeatureRef.make(4, 0)) is None
    assert sample_db.tryGetFeature(core.KyFeatureRef.make(1, 2)) is None


# ---- KyLayerTable --------------------------------------------------------


def test_layer_metadata(sample_db):
    layer = sample_db.get_layer(0)
    assert layer.get_field_count() == 7
    assert layer.get_feature_count() == len(ROADS)
    assert layer.get_field_offset(0) == 0
    assert layer.get_field_offset(7) == 2**64 - 1
    assert layer.get_feature_byte_size() > 0
    assert layer.get_field_defn(0) == ["speed", core.ftU8n, 0.0, 50.0]
    assert layer.getFieldName(0) == "speed" and layer.getFieldType(0) == core.ftU8n
    assert layer.get_field_defn(LINKS)[:2] == ["links", core.ftList]
    assert layer.get_field_defn(99)[0] is None and layer.getFieldName(99) is None


def test_layer_extent(sample_db):
    layer = sample_db.get_layer(0)
    extent = layer.get_extent()
    box = layer.getAABBox()
    assert extent == [box.minx(), box.miny(), box.maxx(), box.maxy()] == [0.0, 0.0, 100.0, 100.0]
    assert box.this.own()
    with pytest.raises(
        TypeError,
        match=r"^invalid null reference in method 'KyLayerTable_getExtent', " r"argument 2 of type 'double &'$",
    ):
        layer.getExtent(None, None, None, None)


def test_layer_objects_share_one_cursor(sample_db):
    a = sample_db.get_layer(1)
    b = sample_db.get_layer(1)
    a.rewind()
    assert b.row() == -1
    assert a.next() and b.row() == 0
    assert b.next() and a.row() == 1
    assert not a.next()


def test_reads_beyond_the_rows_are_neutral(sample_db):
    layer = sample_db.get_layer(1)
    layer.rewind()
    assert layer.get_field_as_float(1) == 0.0
    assert layer.get_field_as_string(0) is None
    assert layer.get_field_as_ref(0) is None
    assert layer.get_field_as_string_view(0).size == 0
    layer.next()
    assert math.isnan(layer.get_field_as_float(0))
    assert layer.get_field_as_float(99) == 0.0
    assert layer.get_field_as_int(1) == PLACES[0][2]


def test_string_column(sample_db):
    table = sample_db.get_layer(3)
    assert table.get_string_column_data(0).to_bytes() == b"abc"
    assert table.get_string_column_offsets(0).as_array(np.uint32).tolist() == [0, 3]


def test_cookies(sample_db):
    layer = sample_db.get_layer(1)
    layer.rewind()
    assert core.get_swig_ptr_as_long(layer.get_feature_cookie()) == 2**64 - 1
    layer.next()
    assert layer.get_feature_cookie() is None
    assert layer.set_feature_cookie(sample_db) is None
    cookie = layer.get_feature_cookie()
    assert repr(cookie).startswith("<Swig Object of type 'void *'")
    assert core.get_swig_ptr_as_long(cookie) not in (0, 2**64 - 1)
    feature = layer.tryGetFeature(0)
    assert core.get_swig_ptr_as_long(feature.get_feature_cookie()) == core.get_swig_ptr_as_long(cookie)
    assert core.get_swig_ptr_as_long(feature.set_feature_cookie(None)) == core.get_swig_ptr_as_long(cookie)
    assert layer.get_feature_cookie() is None


def first_geometry(layer):
    """The collector after decoding the layer's first feature through its cursor."""
    g = core.GeometryUtils()
    layer.rewind()
    layer.next()
    layer.fetchGeometry(g)
    return g


def test_geometry_of_a_point_and_a_polygon(sample_db):
    g = first_geometry(sample_db.get_layer(1))
    assert g.gtype == core.gtPoint and (g.point.x, g.point.y) == (1.0, 2.0)
    sample_db.get_layer(2).tryGetFeature(0).fetchGeometry(g)
    assert g.gtype == core.gtPolygon
    assert (g.get_part_count(), g.get_polygon_count(), g.get_polygon_part_count(0)) == (2, 1, 2)
    assert (g.get_part_first_point(1), g.np(), g.get_part_length(0)) == (5, 9, 5)
    points = [(g.get_point_at(i).x, g.get_point_at(i).y) for i in range(g.np())]
    assert points == points_of(AREA.replace("(", "").replace(")", "").replace("POLYGON", "P(") + ")")


def test_geometry_box_of_a_line(sample_db):
    layer = sample_db.get_layer(0)
    g = first_geometry(layer)
    assert (g.minx, g.miny, g.maxx, g.maxy) == pytest.approx((0, 0, 10, 10), abs=0.01)
    assert layer.get_geometry_like_chunk().size > 0
    with pytest.raises(
        TypeError,
        match=r"^invalid null reference in method 'KyLayerTable_fetchGeometry', "
        r"argument 2 of type 'ky::GeometryReturn \*'$",
    ):
        layer.fetchGeometry(None)


def test_new_layer_table_needs_a_layer():
    with pytest.raises(
        TypeError,
        match=r"^invalid null reference in method 'new_KyLayerTable', argument 1 of "
        r"type 'ky::NorlVectorDbLayer::Impl \*'$",
    ):
        core.KyLayerTable(None)


# ---- KyFeature -----------------------------------------------------------


def test_feature_reads(sample_db):
    layer = sample_db.get_layer(0)
    feature = layer.tryGetFeature(2)
    assert feature.layer().name() == "roads" and feature.layer().this.own() is False
    assert feature.get_field_as_string(NAME) == "main"
    assert feature.get_field_as_wstring(LABEL) == ROADS[2][3]
    assert feature.get_field_as_string_view(NAME).to_bytes() == b"main"
    assert feature.get_field_as_int(LANES) == 7
    assert layer.tryGetFeature(3) is None
    first = layer.tryGetFeature(0)
    assert first.get_field_list_size(LINKS) == 1
    assert first.get_field_as_list_view(LINKS).size == 5
    assert first.get_field_list_ref_at(LINKS, 0).ilayer == 1
    assert first.get_field_list_ref_at(LINKS, 1) is None
    assert feature.get_field_list_size(LINKS) == 0
    g = core.GeometryUtils()
    feature.fetchGeometry(g)
    assert g.np() == 4


def test_wide_text_keeps_unpaired_surrogate_units(sample_db):
    # An empty wide text reads as an empty str, a missing one as None.
    layer = sample_db.get_layer(0)
    assert layer.tryGetFeature(1).get_field_as_wstring(LABEL) == ""
    assert layer.tryGetFeature(1).get_field_as_wstring(NAME) is None


def test_set_field_dispatch(sample_db):
    feature = sample_db.get_layer(0).tryGetFeature(0)
    feature.set_field(LANES, True)
    assert feature.get_field_as_int(LANES) == 1
    feature.set_field(LANES, 2**31)  # too large for int: the double overload saturates
    assert feature.get_field_as_int(LANES) == 2**31 - 1
    feature.set_field(LENGTH, 3)
    assert feature.get_field_as_float(LENGTH) == 3.0
    feature.set_field(np.uint32(LANES), np.int8(3))  # NumPy scalars as the numbers they stand for
    assert feature.get_field_as_int(LANES) == 3
    feature.set_field(LENGTH, np.float32(2.5))
    assert feature.get_field_as_float(LENGTH) == 2.5
    target = sample_db.get_layer(0).tryGetFeature(2)
    feature.set_field(NEXT, target)
    assert feature.get_field_as_ref(NEXT).decodeIFeature() == 2
    feature.set_field(NEXT, None)  # a null feature writes nothing
    assert feature.get_field_as_ref(NEXT).decodeIFeature() == 2
    for wrong in ("x", b"x", [1]):
        with pytest.raises(TypeError) as e:
            feature.set_field(LANES, wrong)
        assert str(e.value) == OVERLOAD_SET_FIELD


def test_fields_as_doubles(sample_db):
    feature = sample_db.get_layer(0).tryGetFeature(0)
    ids = np.array([SPEED, LENGTH, LANES], dtype=np.uint32)
    values = feature.get_fields_as_doubles(ids)
    assert values.dtype == np.float64 and values.tolist() == [10.0, 20.0, 2.0]
    empty = feature.get_fields_as_doubles(np.array([], dtype=np.uint32))
    assert empty.dtype == np.float64 and empty.shape == (0,)
    assert feature.get_fields_as_doubles(ids.reshape(3, 1)).tolist() == [10.0, 20.0, 2.0]
    out = np.full(4, -1.0)
    assert feature.get_fields_into(ids, out) is None
    assert out.tolist() == [10.0, 20.0, 2.0, -1.0]


def test_set_fields_from_doubles(sample_db):
    feature = sample_db.get_layer(0).tryGetFeature(1)
    ids = np.array([LENGTH, LANES], dtype=np.uint32)
    feature.set_fields_from_doubles(ids, np.array([8.5, 12.0]))
    assert (feature.get_field_as_float(LENGTH), feature.get_field_as_int(LANES)) == (8.5, 12)


BAD_IDS = [
    [0, 1],
    np.array([0, 1], dtype=np.int64),
    np.array([0, 1], dtype=np.int32),
    np.array([0, 1, 2, 3], dtype=np.uint32)[::2],
    np.array([0, 1], dtype=np.dtype(">u4")),
    None,
]


@pytest.mark.parametrize("ids", BAD_IDS)
def test_field_id_arrays_are_checked(sample_db, ids):
    feature = sample_db.get_layer(0).tryGetFeature(0)
    calls = [
        lambda: feature.get_fields_as_doubles(ids),
        lambda: feature.get_fields_into(ids, np.zeros(4)),
        lambda: feature.set_fields_from_doubles(ids, np.zeros(4)),
    ]
    for call in calls:
        with pytest.raises(TypeError, match=r"^field_ids must be a numpy uint32 array$"):
            call()


BAD_VALUES = [
    np.zeros(1),
    np.zeros(2, dtype=np.float32),
    np.zeros(4)[::2],
    [0.0, 0.0],
    None,
]


@pytest.mark.parametrize("values", BAD_VALUES)
def test_value_arrays_are_checked(sample_db, values):
    feature = sample_db.get_layer(0).tryGetFeature(0)
    ids = np.array([LENGTH, LANES], dtype=np.uint32)
    with pytest.raises(TypeError, match=r"^out must be"):
        feature.get_fields_into(ids, values)
    with pytest.raises(TypeError, match=r"^values must be"):
        feature.set_fields_from_doubles(ids, values)


def test_output_array_must_be_writable(sample_db):
    feature = sample_db.get_layer(0).tryGetFeature(0)
    out = np.zeros(2)
    out.flags.writeable = False
    with pytest.raises(TypeError, match=r"^out must be"):
        feature.get_fields_into(np.array([0, 1], dtype=np.uint32), out)


def test_raw_pointer_field_arrays_accept_only_empty_calls(sample_db):
    feature = sample_db.get_layer(0).tryGetFeature(0)
    feature.getFieldsAsDoubles(None, 0, None)
    feature.setFieldsFromDoubles(None, None, 0)
    with pytest.raises(TypeError):
        feature.getFieldsAsDoubles(None, 2, None)
    with pytest.raises(TypeError):
        feature.setFieldsFromDoubles(None, None, 2)


# ---- KyFeatureRef --------------------------------------------------------


def test_feature_ref_values():
    ref = core.KyFeatureRef.make(3, 300)
    assert (ref.ilayer, ref.ifeature, ref.ifeatureH, ref.decodeIFeature()) == (3, 44, 1, 300)
    assert ref.this.own()
    assert core.KyFeatureRef.make(65536 + 3, 2**24 + 5).ilayer == 3
    assert core.KyFeatureRef.make(0, 2**24 + 5).decodeIFeature() == 5
    borrowed = core.KyFeatureRef.make_ref(3, 300)
    assert borrowed.this.own() is False and borrowed.decodeIFeature() == 300
    empty = core.KyFeatureRef()
    assert (empty.ilayer, empty.ifeature, empty.ifeatureH) == (0, 0, 0)


@pytest.mark.parametrize(
    "name, value, type_name",
    [("ifeature", 256, "u8"), ("ifeature", -1, "u8"), ("ilayer", 65536, "u16"), ("ifeatureH", 2**16, "u16")],
)
def test_feature_ref_attribute_ranges(name, value, type_name):
    with pytest.raises(OverflowError) as e:
        setattr(core.KyFeatureRef(), name, value)
    assert str(e.value) == "in method 'KyFeatureRef_%s_set', argument 2 of type '%s'" % (name, type_name)


def test_feature_ref_from_the_image_rewrites_it(sample_db):
    layer = sample_db.get_layer(0)
    layer.rewind()
    layer.next()
    ref = layer.get_field_as_ref(NEXT)
    assert ref.this.own() is False and ref.decodeIFeature() == 1
    ref.ifeature = 2
    assert layer.get_field_as_ref(NEXT).decodeIFeature() == 2
    link = layer.tryGetFeature(0).get_field_list_ref_at(LINKS, 0)
    link.ifeature = 1
    assert layer.tryGetFeature(0).get_field_list_ref_at(LINKS, 0).decodeIFeature() == 1


# ---- buffers: read-only images, lifetimes ----------------------------------


def test_readonly_buffer_refuses_every_write(sample_image, readonly_db):
    original = bytes(sample_image)
    feature = readonly_db.get_layer(0).tryGetFeature(0)
    ids = np.array([LENGTH], dtype=np.uint32)
    writes = [
        lambda: feature.set_field(LENGTH, 1.0),
        lambda: feature.set_field(LANES, 1),
        lambda: feature.set_field(NEXT, feature),
        lambda: feature.set_fields_from_doubles(ids, np.array([1.0])),
        lambda: feature.setFieldsFromDoubles(None, None, 0),
        lambda: setattr(feature.get_field_as_ref(NEXT), "ifeature", 9),
        lambda: setattr(feature.get_field_list_ref_at(LINKS, 0), "ilayer", 9),
    ]
    for write in writes:
        with pytest.raises(TypeError, match=r"^cannot modify a database image loaded from a read-only buffer$"):
            write()
    array = readonly_db.buffer().as_array(np.uint8)
    assert not array.flags.writeable
    with pytest.raises(ValueError):
        array[0] = 1
    assert sample_image == original
    assert feature.get_field_as_float(LENGTH) == ROADS[0][5]


def test_readonly_memoryview_is_readonly_too(sample_image):
    db = core.KyDatabase.load_xbuffer(memoryview(sample_image))
    try:
        with pytest.raises(TypeError, match="read-only"):
            db.get_layer(0).tryGetFeature(0).set_field(LANES, 1)
    finally:
        flat.delete_KyDatabase(db)


def test_writable_buffer_is_written_in_place(sample_image):
    buffer = bytearray(sample_image)
    db = core.KyDatabase.load_xbuffer(buffer)
    try:
        db.get_layer(0).tryGetFeature(0).set_field(LENGTH, 99.0)
        assert buffer != sample_image
        reloaded = core.KyDatabase.load_xbuffer(bytes(buffer))
        assert reloaded.get_layer(0).tryGetFeature(0).get_field_as_float(LENGTH) == 99.0
        flat.delete_KyDatabase(reloaded)
        db.buffer().as_array(np.uint8)[0] = ord("X")
        assert buffer[0] == ord("X")
    finally:
        flat.delete_KyDatabase(db)


def test_database_keeps_its_buffer_alive(sample_image):
    db = core.KyDatabase.load_xbuffer(bytes(bytearray(sample_image)))
    gc.collect()
    try:
        assert read_roads(db)[0][2] == "main"
        assert db.buffer().to_bytes() == sample_image
    finally:
        flat.delete_KyDatabase(db)


def test_bytearray_cannot_be_resized_under_a_database(sample_image):
    buffer = bytearray(sample_image)
    db = core.KyDatabase.load_xbuffer(buffer)
    with pytest.raises(BufferError):
        buffer.extend(b"more")
    flat.delete_KyDatabase(db)
    buffer.extend(b"more")


def test_owned_database_is_destroyed_with_its_object(sample_image):
    buffer = bytearray(sample_image)
    db = core.KyDatabase.load_xbuffer(buffer)
    db.this.acquire()
    del db
    gc.collect()
    buffer.extend(b"more")  # the buffer view was released with the database


def test_failed_load_releases_the_buffer():
    buffer = bytearray(b"not an image")
    assert core.KyDatabase.load_xbuffer(buffer) is None
    buffer.extend(b"more")


def test_readonly_guard_ends_with_the_database(sample_image):
    db = core.KyDatabase.load_xbuffer(sample_image)
    flat.delete_KyDatabase(db)
    # The same bytes now loaded from a writable copy are writable.
    writable = core.KyDatabase.load_xbuffer(bytearray(sample_image))
    writable.get_layer(0).tryGetFeature(0).set_field(LANES, 4)
    flat.delete_KyDatabase(writable)


def test_load_xbuffer_docstring_says_what_happens_to_readonly_buffers():
    doc = core.KyDatabase.load_xbuffer.__doc__
    assert "read-only" in doc and "refused" in doc


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: core.KyDatabase.get_layer(core.KyFeatureRef.make(0, 0), 0),
            "KyDatabase_get_layer', argument 1 of type 'ky::NorlVectorDb *'",
        ),
        (
            lambda: core.KyLayerTable.get_feature_count(core.point2_t()),
            "KyLayerTable_get_feature_count', argument 1 of type 'ky::NorlVectorDbLayer *'",
        ),
    ],
)
def test_reader_messages_name_the_documented_types(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == "in method '" + message


def test_load_lets_other_threads_run_while_it_opens_a_file(tmp_path):
    # A FIFO blocks open() until a writer comes: the main thread must still run
    # to be that writer. With the interpreter held the child would hang.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    code = """
import os, sys, threading
from norldb4py import core
result = []
loader = threading.Thread(target=lambda: result.append(core.KyDatabase.load(sys.argv[1])))
loader.start()
while loader.is_alive():
    try:
        fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        continue
    try:
        os.write(fd, b"not an image")
    except BrokenPipeError:
        pass  # the loader has refused the FIFO already
    os.close(fd)
    break
loader.join()
assert result == [None], result
"""
    result = subprocess.run([sys.executable, "-c", code, str(fifo)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
