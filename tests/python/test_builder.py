"""Builder classes: KyDatabaseBuild and KyLayerTableBuild."""

import gc
import struct

import numpy as np
import pytest
from conftest import load_built, new_layer, post_to_bytes, utf8_view
from norldb4py import core

flat = core._norldb4py


def overload_message(function, *prototypes):
    return (
        "Wrong number or type of arguments for overloaded function '%s'.\n"
        "  Possible C/C++ prototypes are:\n" % function + "".join("    %s\n" % p for p in prototypes)
    )


def first_row(builder, read):
    db = load_built(builder)
    layer = db.get_layer(0)
    assert layer.next()
    return read(layer)


LAYER = "ky::NorlVectorDbLayerBuild::"
DATABASE = "ky::NorlVectorDbBuild::"


@pytest.mark.parametrize(
    "call, function, prototypes",
    [
        (
            lambda b, l: l.set_geometry_type(core.gtLineString),
            "KyLayerTableBuild_set_geometry_type",
            [
                LAYER + "setGeometryType(ky::GeometryLikeEnum,ky::CoordinateFormatEnum,bool)",
                LAYER + "setGeometryType(ky::GeometryLikeEnum,ky::CoordinateFormatEnum)",
            ],
        ),
        (
            lambda b, l: l.set_geometry_type(core.gtPolygon, core.cfTx16, 1),
            "KyLayerTableBuild_set_geometry_type",
            [
                LAYER + "setGeometryType(ky::GeometryLikeEnum,ky::CoordinateFormatEnum,bool)",
                LAYER + "setGeometryType(ky::GeometryLikeEnum,ky::CoordinateFormatEnum)",
            ],
        ),
        (
            lambda b, l: l.set_field(0, b"abc"),
            "KyLayerTableBuild_set_field",
            [
                LAYER + "setField(unsigned int,double)",
                LAYER + "setField(unsigned int,int)",
                LAYER + "setField(unsigned int,char const *)",
                LAYER + "setField(unsigned int,wchar_t const *)",
                LAYER + "setField(unsigned int,ky::NorlVectorDbFeatureRef const *)",
            ],
        ),
        (
            lambda b, l: b.set_field(0, core.KyFeatureRef.make(0, 0)),
            "KyDatabaseBuild_set_field",
            [
                DATABASE + "setField(unsigned int,double)",
                DATABASE + "setField(unsigned int,int)",
                DATABASE + "setField(unsigned int,char const *)",
                DATABASE + "setField(unsigned int,wchar_t const *)",
            ],
        ),
        (
            lambda b, l: l.add_field("x"),
            "KyLayerTableBuild_add_field",
            [
                LAYER + "addField(char const *,unsigned int,double,double)",
                LAYER + "addField(char const *,unsigned int,double)",
                LAYER + "addField(char const *,unsigned int)",
            ],
        ),
        (
            lambda b, l: b.set_geometry_type(),
            "KyDatabaseBuild_set_geometry_type",
            [
                DATABASE + "setGeometryType(ky::GeometryLikeEnum,ky::CoordinateFormatEnum,bool)",
                DATABASE + "setGeometryType(ky::GeometryLikeEnum,ky::CoordinateFormatEnum)",
                DATABASE + "setGeometryType(ky::GeometryLikeEnum)",
            ],
        ),
        (
            lambda b, l: l.enable_st32(0),
            "KyLayerTableBuild_enable_st32",
            [LAYER + "enableStringTableU32(bool)", LAYER + "enableStringTableU32()"],
        ),
        (
            lambda b, l: l.create_feature_ref(-1),
            "KyLayerTableBuild_create_feature_ref",
            [LAYER + "createFeatureRef(u32)", LAYER + "createFeatureRef()"],
        ),
        (
            lambda b, l: l.setStringColumnFromViews(0, None),
            "KyLayerTableBuild_setStringColumnFromViews",
            [
                LAYER + "setStringColumnFromViews(unsigned int,ky::utf8_view_t const *,unsigned int,u8 const *)",
                LAYER + "setStringColumnFromViews(unsigned int,ky::utf8_view_t const *,unsigned int)",
            ],
        ),
    ],
)
def test_overload_messages(call, function, prototypes):
    b, layer = new_layer()
    with pytest.raises(TypeError) as e:
        call(b, layer)
    assert str(e.value) == overload_message(function, *prototypes)


def test_database_defaults_forms_equal_full_forms():
    def build(set_type, enable):
        b = core.KyDatabaseBuild()
        set_type(b)
        b.create_layer_begin("t")
        enable(b)
        b.add_field("name", core.ftSTR)
        b.add_feature_begin()
        b.set_geometry_wkt("LINESTRING(0 0, 1 1)")
        b.set_field(0, "x")
        b.add_feature_end()
        return post_to_bytes(b)

    short = build(lambda b: b.set_geometry_type(core.gtLineString), lambda b: b.enable_st32())
    full = build(lambda b: b.set_geometry_type(core.gtLineString, core.cfF32, False), lambda b: b.enable_st32(True))
    assert short == full
    assert build(lambda b: b.set_geometry_type(core.gtLineString), lambda b: b.enable_st32(False)) != full


@pytest.mark.parametrize(
    "arguments, definition",
    [
        (("x", core.ftU8n), ["x", core.ftU8n, 0.0, 1.0]),
        (("x", core.ftU8n, 5.0), ["x", core.ftU8n, 5.0, 1.0]),
        (("x", core.ftU16n, -2, 3.5), ["x", core.ftU16n, -2.0, 3.5]),
    ],
)
def test_add_field_ranges(arguments, definition):
    b, layer = new_layer()
    assert layer.add_field(*arguments) == 1
    db = load_built(b)
    assert db.get_layer(0).get_field_defn(0) == definition


def test_builder_without_open_layer():
    b = core.KyDatabaseBuild()
    assert b.add_field("x", core.ftU8) == -1
    assert b.byte_length() == 20
    layer = b.create_layer_begin("t")
    assert layer.this.own() is False and layer.name() == "t"
    b.create_layer_end()
    assert b.add_field("x", core.ftU8) == -1
    # The layer builder stays usable after its layer is ended.
    assert layer.add_field("x", core.ftU8) == 1


def test_create_feature_ref():
    b, layer = new_layer()
    for _ in range(3):
        layer.add_feature_begin()
        layer.add_feature_end()
    ref = layer.create_feature_ref()
    assert ref.this.own() is False
    assert (ref.ilayer, ref.decodeIFeature()) == (0, 2)
    assert layer.create_feature_ref(10).decodeIFeature() == 10
    layer.freeFeatureRef(ref)
    assert ref.decodeIFeature() == 2


# set_field on the layer builder: the overload each value reaches shows in
# how the field stores it (an ftU8 keeps the low byte of an int, but
# saturates a double at 0).
@pytest.mark.parametrize(
    "field_type, value, read, expected",
    [
        (core.ftU8, -1, "int", 255),
        (core.ftU8, True, "int", 1),
        (core.ftU8, -1.0, "int", 0),
        (core.ftF64, 2**40, "float", 2.0**40),
        (core.ftF64, 7.5, "float", 7.5),
        (core.ftSTR, "abc", "string", "abc"),
        (core.ftWSTR, None, "wstring", ""),
        (core.ftREF, core.KyFeatureRef.make(3, 70000), "ref", (3, 70000)),
        # NumPy scalars take the overload of the Python number they stand for.
        (core.ftU8, np.int64(-1), "int", 255),
        (core.ftU8, np.float32(-1.0), "int", 0),
        (core.ftF64, np.uint64(2**40), "float", 2.0**40),
        (core.ftF64, np.float16(7.5), "float", 7.5),
    ],
)
def test_layer_set_field_dispatch(field_type, value, read, expected):
    b, layer = new_layer([("f", field_type)])
    layer.add_feature_begin()
    layer.set_field(0, value)
    layer.add_feature_end()
    readers = {
        "int": lambda r: r.get_field_as_int(0),
        "float": lambda r: r.get_field_as_float(0),
        "string": lambda r: r.get_field_as_string(0),
        "wstring": lambda r: r.get_field_as_wstring(0),
        "ref": lambda r: (r.get_field_as_ref(0).ilayer, r.get_field_as_ref(0).decodeIFeature()),
    }
    assert first_row(b, readers[read]) == expected


@pytest.mark.parametrize("builder", ["layer", "database"])
def test_set_field_refuses_a_text_with_an_embedded_nul(builder):
    # The text would be stored up to the NUL: refused like the wide setter
    # refuses it, and the feature keeps the text it had.
    b, layer = new_layer([("f", core.ftSTR)])
    target = layer if builder == "layer" else b
    layer.add_feature_begin()
    target.set_field(0, "kept")
    with pytest.raises(ValueError, match="embedded null character"):
        target.set_field(0, "ab\0cd")
    layer.add_feature_end()
    assert first_row(b, lambda r: r.get_field_as_string(0)) == "kept"


@pytest.mark.parametrize(
    "value, expected",
    [(-1, 255), (-1.0, 0), (2**40, 255), ("x", 0), (np.int16(-1), 255), (np.float32(-1.0), 0)],
)
def test_database_set_field_dispatch(value, expected):
    b = core.KyDatabaseBuild()
    b.set_geometry_type(core.gtNone)
    b.create_layer_begin("t")
    b.add_field("f", core.ftU8)
    b.add_feature_begin()
    b.set_field(0, value)
    b.add_feature_end()
    assert first_row(b, lambda r: r.get_field_as_int(0)) == expected


@pytest.mark.parametrize("builder", ["layer", "database"])
def test_text_setters(builder):
    b, layer = new_layer([("s", core.ftSTR), ("w", core.ftWSTR)])
    target = layer if builder == "layer" else b
    layer.add_feature_begin()
    target.set_field_cstring(0, "stra\u00dfe")
    target.set_field_wstring(1, "\u00e9t\u00e9 \u4e16")
    with pytest.raises(TypeError, match=r"^Expected a str object for wchar_t input$"):
        target.set_field_wstring(1, 5)
    with pytest.raises(ValueError):
        target.set_field_wstring(1, "a\0b")
    layer.add_feature_end()
    assert first_row(b, lambda r: (r.get_field_as_string(0), r.get_field_as_wstring(1))) == (
        "stra\u00dfe",
        "\u00e9t\u00e9 \u4e16",
    )


def wkb_line(*points):
    return struct.pack("<BII", 1, 2, len(points)) + b"".join(struct.pack("<dd", *p) for p in points)


@pytest.mark.parametrize(
    "data",
    [
        wkb_line((0, 0), (3, 4)),
        bytearray(wkb_line((0, 0), (3, 4))),
        memoryview(wkb_line((0, 0), (3, 4))),
        np.frombuffer(wkb_line((0, 0), (3, 4)), np.uint8),
    ],
    ids=["bytes", "bytearray", "memoryview", "ndarray"],
)
def test_set_geometry_wkb_accepts_bytes_like_objects(data):
    b, layer = new_layer(geometry=(core.gtLineString, core.cfF64))
    layer.add_feature_begin()
    layer.set_geometry_wkb(data)
    layer.add_feature_end()
    g = core.GeometryUtils()
    first_row(b, lambda r: r.fetchGeometry(g))
    assert [(g.get_point_at(i).x, g.get_point_at(i).y) for i in range(g.np())] == [(0, 0), (3, 4)]


@pytest.mark.parametrize("setter", ["set_geometry_wkb", "set_geometry_raw"])
@pytest.mark.parametrize("builder", ["KyLayerTableBuild", "KyDatabaseBuild"])
def test_byte_geometry_setters_arguments(setter, builder, capfd):
    b, layer = new_layer(geometry=(core.gtAny, core.cfF32))
    target = layer if builder == "KyLayerTableBuild" else b
    layer.add_feature_begin()
    getattr(target, setter)()
    with pytest.raises(TypeError, match=r"^Expected a bytes-like object$"):
        getattr(target, setter)(3.0)
    with pytest.raises(TypeError, match=r"^Expected a bytes-like object$"):
        getattr(target, setter)(None)
    function = getattr(flat, "%s_%s" % (builder, setter))
    with pytest.raises(TypeError, match=r"^%s_%s expected at least 1 arguments, got 0$" % (builder, setter)):
        function()
    with pytest.raises(TypeError, match=r"^%s_%s expected at most 2 arguments, got 3$" % (builder, setter)):
        function(target, b"", b"")
    getattr(target, setter)(b"\x07\x08")
    layer.add_feature_end()
    # A gtAny layer stores the bytes as they come, warning about WKB input.
    assert ("ginRAW" in capfd.readouterr().out) == (setter == "set_geometry_wkb")
    assert first_row(b, lambda r: r.get_geometry_like_chunk().to_bytes()) == b"\x07\x08"


def test_set_geometry_wkt_refuses_none():
    b, layer = new_layer(geometry=(core.gtPoint, core.cfF64))
    with pytest.raises(
        TypeError,
        match=r"^invalid null reference in method 'KyLayerTableBuild_set_geometry_wkt', "
        r"argument 2 of type 'char const \*'$",
    ):
        layer.set_geometry_wkt(None)


def string_column_layer(rows):
    b, layer = new_layer([("s", core.ftSTR)])
    b.truncate("t", rows)
    return b, layer


def column_texts(b):
    db = load_built(b)
    layer = db.get_layer(0)
    return [layer.tryGetFeature(i).get_field_as_string_view(0).to_bytes() for i in range(layer.get_feature_count())]


@pytest.mark.parametrize(
    "text, length, expected",
    [("hello", 3, b"hel"), ("\u00e9", 2, b"\xc3\xa9"), ("", 0, b""), ("a\0b", 3, b"a\0b"), ("\0", 1, b"\0")],
)
def test_set_field_string_view(text, length, expected):
    b, layer = string_column_layer(0)
    layer.add_feature_begin()
    layer.set_field_string_view(0, text, length)
    layer.add_feature_end()
    assert column_texts(b) == [expected]


@pytest.mark.parametrize("text, length", [("hello", 6), ("\u00e9", 3), (None, 1)])
def test_set_field_string_view_refuses_lengths_beyond_the_text(text, length):
    b, layer = string_column_layer(0)
    layer.add_feature_begin()
    with pytest.raises(ValueError):
        layer.set_field_string_view(0, text, length)
    layer.set_field_string_view(0, "ok", 2)
    layer.add_feature_end()
    assert column_texts(b) == [b"ok"]


def test_set_field_list_refs_reads_at_most_one_reference():
    b, layer = new_layer()
    layer.add_list_field("links", core.ftREF)
    layer.add_feature_begin()
    with pytest.raises(ValueError):
        layer.set_field_list_refs(0, core.KyFeatureRef.make(0, 1), 2)
    with pytest.raises(TypeError):
        layer.set_field_list_refs(0, None, 1)
    layer.set_field_list_refs(0, None, 0)
    layer.add_feature_end()
    db = load_built(b)
    assert db.get_layer(0).tryGetFeature(0).get_field_list_size(0) == 0


def test_string_column_from_one_view():
    view = utf8_view("abc")
    b, layer = string_column_layer(1)
    with pytest.raises(ValueError):
        layer.setStringColumnFromViews(0, view, 2)
    view.len = 4
    with pytest.raises(ValueError):
        layer.setStringColumnFromViews(0, view, 1)
    with pytest.raises(TypeError):
        layer.setStringColumnFromViews(0, None, 1)
    view.len = 2
    layer.setStringColumnFromViews(0, view, 1)
    assert column_texts(b) == [b"ab"]


def test_destroying_the_database_builder_leaves_no_harm():
    # A layer builder and its references belong to the database builder:
    # its destroy function waits for them, with BufferError.
    b, layer = new_layer([("f", core.ftU8)])
    ref = layer.create_feature_ref(0)
    with pytest.raises(BufferError, match="cannot destroy the KyDatabaseBuild"):
        flat.delete_KyDatabaseBuild(b)
    assert b.this.own() is True
    del layer, ref
    flat.delete_KyDatabaseBuild(b)
    assert b.this.own() is False
    del b


def test_a_layer_builder_keeps_its_database_builder():
    # The database builder dies with its last reference only after its layer
    # builders and their references.
    layer = core.KyDatabaseBuild().create_layer_begin("x")
    ref = layer.create_feature_ref(0)
    gc.collect()
    layer.set_geometry_type(core.gtPoint, core.cfF64)
    layer.add_field("n", core.ftU32)
    for i in range(3):
        layer.add_feature_begin()
        layer.set_geometry_wkt("POINT(%d 1)" % i)
        layer.set_field(0, i)
        layer.add_feature_end()
    assert layer.name() == "x" and ref.decodeIFeature() == 0
    with pytest.raises(TypeError, match="cannot destroy the KyFeatureRef: it belongs to"):
        flat.delete_KyFeatureRef(ref)
