"""Module frame: constants, argument conversion, messages, pointer objects."""

import gc
import subprocess
import sys

import numpy as np
import pytest
from conftest import build_sample
from norldb4py import core

flat = core._norldb4py


CONSTANTS = {
    "gtAny": 0,
    "gtPoint": 1,
    "gtLineString": 2,
    "gtPolygon": 3,
    "gtNone": -1,
    "cfF32": 1,
    "cfF64": 2,
    "cfTx16": 3,
    "cfTx24": 4,
    "cfTx32": 5,
    "cfDefault": 1,
    "ftU8": 1,
    "ftU16": 2,
    "ftU32": 3,
    "ftI32": 4,
    "ftU8n": 5,
    "ftU16n": 6,
    "ftF32": 7,
    "ftF64": 8,
    "ftSTR": 9,
    "ftWSTR": 10,
    "ftFeatureRef": 11,
    "ftREF": 11,
    "ftList": 12,
    "ginWKT": 1,
    "ginWKB": 2,
    "ginPoint2": 3,
    "ginLineString": 4,
    "ginRAW": 5,
    "gptPoint2": 1,
    "gptLineString": 2,
    "gptRingExternal": 3,
    "gptRingInternal": 4,
}


@pytest.mark.parametrize("name, value", sorted(CONSTANTS.items()))
def test_constants_are_plain_ints(name, value):
    assert type(getattr(core, name)) is int
    assert getattr(core, name) == value
    assert getattr(flat, name) == value


# Class layer: every class with the members this package generates for it.
CLASSES = {
    "WriteStream": ["write"],
    "chunk_data_t": ["size", "pdata", "to_bytes", "as_array", "copy_to_buffer"],
    "KyMemoryStream": ["write", "data", "get_bytes", "reset"],
    "FixedBufferWriteStream": ["write", "bytesWritten", "overflowed"],
    "KyScratchAllocation": ["size", "_writable_buffer"],
    "KyScratchAllocator": ["allocate", "_allocate_for_context"],
    "KyHeapScratchAllocation": ["size"],
    "KyHeapScratchAllocator": ["allocate", "allocation_count", "release_count"],
    "KyFinalBackingAllocation": [
        "size",
        "used_size",
        "committed",
        "rolled_back",
        "commit",
        "rollback",
        "_writable_buffer",
        "_readonly_buffer",
        "to_bytes",
    ],
    "KyFinalBackingResource": ["_allocate_for_context"],
    "KyHeapFinalBackingAllocation": ["size", "used_size", "committed", "rolled_back", "commit", "rollback"],
    "KyHeapFinalBackingResource": ["allocation_count", "commit_count", "rollback_count"],
    "point2_t": ["x", "y", "make"],
    "utf8_view_t": ["data", "len"],
    "KyFeatureRef": ["ilayer", "ifeature", "ifeatureH", "make", "make_ref", "decodeIFeature"],
    "KyDatabaseBuild": [
        "begin",
        "create_layer_begin",
        "create_layer_end",
        "enable_st32",
        "set_geometry_type",
        "set_extent",
        "add_field",
        "add_feature_begin",
        "add_feature_end",
        "set_field",
        "set_field_cstring",
        "set_field_wstring",
        "set_geometry_wkt",
        "truncate",
        "post",
        "save",
        "byte_length",
        "table_buffer_bytes",
        "set_geometry_wkb",
        "set_geometry_raw",
        "post_into_buffer",
        "post_to_final_backing",
    ],
    "KyLayerTableBuild": [
        "name",
        "add_field",
        "add_list_field",
        "enable_st32",
        "set_geometry_type",
        "set_extent",
        "setDbIndex",
        "byte_length",
        "table_buffer_bytes",
        "_set_table_buffer_materialized",
        "add_feature_begin",
        "add_feature_end",
        "set_field",
        "set_field_cstring",
        "set_field_wstring",
        "set_geometry_wkt",
        "set_field_string_view",
        "create_feature_ref",
        "freeFeatureRef",
        "set_field_list_refs",
        "update_feature_ref",
        "update_list_ref_at",
        "setStringColumnFromViews",
        "set_geometry_wkb",
        "set_geometry_raw",
        "set_field_list_numeric",
        "set_numeric_column_bulk",
        "set_string_column_bulk",
        "set_string_column_from_sequence",
        "push_from_dict",
        "push_from_dict_fc",
        "push_many_from_dicts_fc",
    ],
    "KyDatabase": ["load", "load_xbuffer", "get_layer_count", "get_layer", "tryGetFeature", "buffer"],
    "aabbox_t": [
        "maxEdge",
        "minEdge",
        "width",
        "height",
        "minx",
        "miny",
        "maxx",
        "maxy",
        "repair",
        "make",
        "intersects",
        "contains",
    ],
    "KyLayerTable": [
        "name",
        "get_geometry_type",
        "get_field_count",
        "get_field_offset",
        "get_feature_byte_size",
        "get_feature_count",
        "rewind",
        "next",
        "row",
        "fetchGeometry",
        "get_geometry_like_chunk",
        "get_field_as_float",
        "get_field_as_int",
        "get_field_as_string",
        "get_field_as_wstring",
        "get_field_as_string_view",
        "get_string_column_offsets",
        "get_string_column_data",
        "get_field_as_ref",
        "set_feature_cookie",
        "get_feature_cookie",
        "tryGetFeature",
        "get_field_defn",
        "get_extent",
        "getAABBox",
        "getFieldName",
        "getFieldType",
        "getExtent",
    ],
    "KyFeature": [
        "layer",
        "fetchGeometry",
        "get_geometry_like_chunk",
        "get_field_as_float",
        "get_field_as_int",
        "get_field_as_string",
        "get_field_as_wstring",
        "get_field_as_string_view",
        "get_field_as_ref",
        "get_field_as_list_view",
        "get_field_list_size",
        "get_field_list_ref_at",
        "set_feature_cookie",
        "get_feature_cookie",
        "get_address",
        "set_field",
        "get_fields_as_doubles",
        "get_fields_into",
        "set_fields_from_doubles",
        "getFieldsAsDoubles",
        "setFieldsFromDoubles",
    ],
    "GeometryUtils": [
        "minx",
        "miny",
        "maxx",
        "maxy",
        "gtype",
        "point",
        "points",
        "part_length",
        "part_first_point",
        "part_type",
        "polygon_part_count",
        "polygon_first_part",
        "get_point_count",
        "np",
        "get_point_at",
        "get_part_count",
        "get_part_length",
        "get_part_first_point",
        "get_polygon_count",
        "get_polygon_part_count",
        "get_polygon_first_part",
        "part_data",
        "udpate_bounding_box",
        "begin",
        "returnGeomrtryPart",
        "end",
    ],
}

ATTRIBUTES = {
    "size",
    "pdata",
    "x",
    "y",
    "data",
    "len",
    "ilayer",
    "ifeature",
    "ifeatureH",
    "maxEdge",
    "minEdge",
    "minx",
    "miny",
    "maxx",
    "maxy",
    "gtype",
    "point",
    "points",
    "part_length",
    "part_first_point",
    "part_type",
    "polygon_part_count",
    "polygon_first_part",
}
READ_ONLY = {("chunk_data_t", "size"), ("chunk_data_t", "pdata")}
WITH_CONSTRUCTOR = {
    "chunk_data_t",
    "KyMemoryStream",
    "FixedBufferWriteStream",
    "KyHeapScratchAllocator",
    "KyHeapFinalBackingResource",
    "point2_t",
    "utf8_view_t",
    "KyFeatureRef",
    "KyDatabaseBuild",
    "aabbox_t",
    "KyLayerTable",
    "GeometryUtils",
}
WITH_DESTROY = set(CLASSES) - {"KyLayerTableBuild", "KyLayerTable", "KyFeature"}


@pytest.mark.parametrize("cls", sorted(CLASSES))
def test_class_members_and_flat_functions(cls):
    klass = getattr(core, cls)
    for member in CLASSES[cls]:
        assert hasattr(klass, member), member
        # Methods of the class chunk_data_t read "chunk_data_t_<member>"; data
        # attributes have a getter and a setter.
        if member in ATTRIBUTES and isinstance(getattr(klass, member), property):
            assert hasattr(flat, "%s_%s_get" % (cls, member))
            # The size and address of a view are read-only.
            assert hasattr(flat, "%s_%s_set" % (cls, member)) == ((cls, member) not in READ_ONLY)
        else:
            assert hasattr(flat, "%s_%s" % (cls, member)), member
    assert hasattr(flat, cls + "_swigregister")
    assert hasattr(flat, "new_" + cls) == (cls in WITH_CONSTRUCTOR)
    assert hasattr(flat, cls + "_swiginit") == (cls in WITH_CONSTRUCTOR)
    assert hasattr(flat, "delete_" + cls) == (cls in WITH_DESTROY)


def test_no_class_for_the_geometry_sink_interface():
    assert not hasattr(core, "GeometryReturn")


def test_derived_classes():
    assert issubclass(core.KyMemoryStream, core.WriteStream)
    assert issubclass(core.KyHeapScratchAllocator, core.KyScratchAllocator)
    assert issubclass(core.KyHeapFinalBackingAllocation, core.KyFinalBackingAllocation)


# ---- argument conversion -------------------------------------------------

GET_INT = "in method 'KyFeatureRef_make', argument %d of type 'u32'"


@pytest.mark.parametrize(
    "value, error",
    [
        (-1, OverflowError),
        (2**32, OverflowError),
        (1.0, TypeError),
        ("1", TypeError),
        (None, TypeError),
    ],
)
def test_unsigned_argument_refused(value, error):
    with pytest.raises(error) as e:
        core.KyFeatureRef.make(value, 0)
    assert str(e.value) == GET_INT % 1


@pytest.mark.parametrize(
    "value, error",
    [(np.int64(-1), OverflowError), (np.uint64(2**32), OverflowError), (np.float32(1.0), TypeError)],
)
def test_numpy_scalar_for_unsigned_argument_refused_as_its_number(value, error):
    with pytest.raises(error) as e:
        core.KyFeatureRef.make(value, 0)
    assert str(e.value) == GET_INT % 1


@pytest.mark.parametrize("scalar", [np.uint8, np.int16, np.uint32, np.int64, np.uint64])
def test_numpy_integers_for_integer_arguments(scalar):
    ref = core.KyFeatureRef.make(scalar(3), scalar(70))
    assert (ref.ilayer, ref.decodeIFeature()) == (3, 70)
    ref.ifeature = scalar(5)  # u8 attribute
    assert ref.ifeature == 5
    b = core.KyDatabaseBuild()
    layer = b.create_layer_begin("x")
    layer.set_geometry_type(scalar(core.gtPoint), scalar(core.cfF64))  # enumerations
    layer.setDbIndex(scalar(2))  # int
    assert b.create_layer_begin("y").add_field("f", scalar(core.ftU8)) == 1


def test_numpy_integer_for_int_argument_range():
    b = core.KyDatabaseBuild()
    layer = b.create_layer_begin("x")
    layer.setDbIndex(np.int8(-5))
    with pytest.raises(OverflowError, match=r"^in method 'KyLayerTableBuild_setDbIndex', argument 2 of type 'int'$"):
        layer.setDbIndex(np.int64(2**31))


@pytest.mark.parametrize(
    "value, expected",
    [(np.float32(1.5), 1.5), (np.float16(-2.0), -2.0), (np.int64(2**60), float(2**60)), (np.uint8(7), 7.0)],
)
def test_numpy_scalars_for_double_argument(value, expected):
    p = core.point2_t.make(value, 0.0)
    assert (type(p.x), p.x) == (float, expected)
    p.y = value
    assert p.y == expected


@pytest.mark.parametrize("value", [np.str_("1"), np.bytes_(b"1"), np.complex64(1), np.array([1.0])])
def test_other_numpy_values_for_double_argument_refused(value):
    with pytest.raises(TypeError, match=r"^in method 'point2_t_make', argument 2 of type 'double'$"):
        core.point2_t.make(0.0, value)


def test_unsigned_argument_accepts_bool_and_full_range():
    assert core.KyFeatureRef.make(True, 0).ilayer == 1
    assert core.KyFeatureRef.make(0, 2**32 - 1).decodeIFeature() == 2**24 - 1


@pytest.mark.parametrize("value", [10**400, "1", None, b"1"])
def test_double_argument_refused(value):
    with pytest.raises(TypeError, match=r"^in method 'point2_t_make', argument 2 of type 'double'$"):
        core.point2_t.make(0.0, value)


def test_double_argument_accepts_int():
    p = core.point2_t.make(3, 2**60)
    assert (type(p.x), p.x, p.y) == (float, 3.0, float(2**60))


def test_bool_argument_must_be_a_bool():
    b = core.KyDatabaseBuild()
    layer = b.create_layer_begin("x")
    with pytest.raises(
        TypeError,
        match=r"^in method 'KyLayerTableBuild__set_table_buffer_materialized', " r"argument 2 of type 'bool'$",
    ):
        layer._set_table_buffer_materialized(1)
    layer._set_table_buffer_materialized(True)


def test_int_argument_range():
    b = core.KyDatabaseBuild()
    layer = b.create_layer_begin("x")
    layer.setDbIndex(-5)
    with pytest.raises(OverflowError, match=r"^in method 'KyLayerTableBuild_setDbIndex', argument 2 of type 'int'$"):
        layer.setDbIndex(2**31)


def test_text_argument():
    b = core.KyDatabaseBuild()
    assert b.create_layer_begin("caf\u00e9").name() == "caf\u00e9"
    with pytest.raises(
        TypeError, match=r"^in method 'KyDatabaseBuild_create_layer_begin', " r"argument 2 of type 'char const \*'$"
    ):
        b.create_layer_begin(5)


def test_wrong_argument_count():
    db = core.KyDatabaseBuild()
    layer = db.create_layer_begin("x")
    with pytest.raises(TypeError, match=r"^KyLayerTableBuild_setDbIndex expected 2 arguments, got 1$"):
        flat.KyLayerTableBuild_setDbIndex(layer)
    with pytest.raises(TypeError, match=r"^KyLayerTableBuild_setDbIndex expected 2 arguments, got 3$"):
        flat.KyLayerTableBuild_setDbIndex(layer, 1, 2)


def test_wrong_object_type():
    db = core.KyDatabaseBuild()
    with pytest.raises(
        TypeError,
        match=r"^in method 'KyLayerTableBuild_add_feature_begin', argument 1 of type "
        r"'ky::NorlVectorDbLayerBuild \*'$",
    ):
        core.KyLayerTableBuild.add_feature_begin(db)
    with pytest.raises(
        TypeError,
        match=r"^in method 'KyLayerTableBuild_name', argument 1 of type " r"'ky::NorlVectorDbLayerBuild const \*'$",
    ):
        core.KyLayerTableBuild.name(db)


def test_derived_object_accepted_for_base(sample_image):
    allocation = core.KyScratchAllocator._allocate_for_context(core.KyHeapScratchAllocator(), 16)
    assert isinstance(allocation, core.KyScratchAllocation) and allocation.size() == 16
    b = core.KyDatabaseBuild()
    b.post(core.KyMemoryStream())
    with pytest.raises(
        TypeError, match=r"^in method 'KyDatabaseBuild_post', argument 2 of type " r"'ky::WriteStream \*'$"
    ):
        b.post(core.KyHeapScratchAllocator())


def test_none_for_pointer_and_reference(sample_db):
    assert sample_db.tryGetFeature(None) is None
    with pytest.raises(
        TypeError,
        match=r"^invalid null reference in method 'aabbox_t_intersects', "
        r"argument 2 of type 'ky::aabbox_t const &'$",
    ):
        core.aabbox_t().intersects(None)


def test_overload_message():
    b = core.KyDatabaseBuild()
    with pytest.raises(TypeError) as e:
        b.enable_st32(0)
    assert str(e.value) == (
        "Wrong number or type of arguments for overloaded function 'KyDatabaseBuild_enable_st32'.\n"
        "  Possible C/C++ prototypes are:\n"
        "    ky::NorlVectorDbBuild::enableStringTableU32(bool)\n"
        "    ky::NorlVectorDbBuild::enableStringTableU32()\n"
    )


# ---- calls through the class layer -----------------------------------------


def test_methods_read_like_instance_methods(sample_db):
    # Through the class a method is its flat function; through an instance, a
    # bound method of it; called either way, or with keywords, it is the same call.
    layer = sample_db.get_layer(0)
    unbound = core.KyLayerTable.get_feature_count
    assert unbound.__name__ == "KyLayerTable_get_feature_count"
    bound = layer.get_feature_count
    assert bound.__self__ is layer and bound.__func__ is unbound
    assert bound() == unbound(layer) == unbound(layer.this) == layer.get_feature_count() == 3
    assert layer.get_strings(field=0, count=2) == core.KyLayerTable.get_strings(layer, 0, 0, 2)
    assert "The points of a point layer" in core.KyLayerTable.get_points.__doc__
    assert layer.get_points.__doc__ == core.KyLayerTable.get_points.__doc__


class NameReadingMeta(type):
    """Counts the reads of its classes' names."""

    reads = 0

    def __getattribute__(cls, name):
        if name in ("__name__", "__qualname__", "__module__"):
            NameReadingMeta.reads += 1
        return super().__getattribute__(name)


def test_calls_do_not_read_the_class_name():
    # An instance's pointer object is found without building its class's
    # name; each read would cost more than the rest of a simple call.
    class Counted(core.KyDatabaseBuild, metaclass=NameReadingMeta):
        pass

    b = Counted()
    layer = b.create_layer_begin("t")
    NameReadingMeta.reads = 0
    assert b.byte_length() > 0
    b.enable_st32(True)  # overloaded: one test of the object per candidate
    b.add_field("f", core.ftU8)
    b.add_feature_begin()
    b.set_field(0, 1.5)
    assert layer.name() == "t"
    assert NameReadingMeta.reads == 0


@pytest.mark.parametrize(
    "target",
    [core.KyDatabaseBuild, lambda: core.KyLayerTableBuild.__new__(core.KyLayerTableBuild)],
    ids=["other class", "no pointer object"],
)
def test_overloaded_call_on_a_wrong_object_gives_the_overload_message(target):
    with pytest.raises(
        TypeError,
        match=r"^Wrong number or type of arguments for overloaded function " r"'KyLayerTableBuild_set_field'\.",
    ):
        core.KyLayerTableBuild.set_field(target(), 0, 1.5)


# ---- pointer objects -----------------------------------------------------


def test_ownership_flag():
    b = core.KyDatabaseBuild()
    assert b.this.own() is True
    assert b.this.own(False) is True
    assert b.this.own() is False
    b.this.acquire()
    assert b.this.own() is True
    b.this.disown()
    assert b.this.own() is False
    b.this.acquire()


def test_acquired_objects_die_without_harm(sample_image):
    # Borrowed databases handed to the collector, many times over: later
    # results still come back as instances of their classes.
    for _ in range(20):
        db = core.KyDatabase.load_xbuffer(sample_image)
        db.this.acquire()
        assert db.this.own(True) is True
        del db
        gc.collect()
    for _ in range(20):
        b = core.KyDatabaseBuild()
        b.this.disown()
        b.this.own(1)
        del b
    db = core.KyDatabase.load_xbuffer(sample_image)
    assert isinstance(db, core.KyDatabase)
    flat.delete_KyDatabase(db)
    assert isinstance(core.KyDatabaseBuild(), core.KyDatabaseBuild)


def test_delete_then_death_destroys_once():
    b = core.KyDatabaseBuild()
    flat.delete_KyDatabaseBuild(b)
    assert b.this.own() is False
    del b
    gc.collect()


@pytest.mark.parametrize(
    "make, call",
    [
        (core.KyDatabaseBuild, lambda b: b.byte_length()),
        (core.KyMemoryStream, lambda s: s.write(b"abc")),
        (lambda: core.point2_t.make(1, 2), lambda p: p.x),
        (lambda: core.KyHeapFinalBackingResource()._allocate_for_context(8), lambda a: a.commit(4)),
        (lambda: core.KyDatabase.load_xbuffer(bytes(build_sample())), lambda db: db.get_layer_count()),
    ],
    ids=["builder", "stream", "point", "allocation", "borrowed database"],
)
def test_destroyed_object_refuses_calls_and_a_second_destroy(make, call):
    # The destroy function forgets the address: the destroyed object is not
    # read or freed again.
    obj = make()
    destroy = getattr(flat, "delete_" + type(obj).__name__)
    destroy(obj)
    for again in (call, destroy):
        with pytest.raises(TypeError, match=r"^invalid null reference in method '\w+', argument 1 of type"):
            again(obj)
    assert obj.this.own() is False
    del obj
    gc.collect()


def test_disowned_core_object_outlives_python_object():
    b = core.KyDatabaseBuild()
    b.create_layer_begin("kept")
    b.this.disown()
    pointer = b.this
    del b
    gc.collect()
    # The builder still exists: the pointer object reaches it.
    assert flat.KyDatabaseBuild_byte_length(pointer) > 0
    flat.delete_KyDatabaseBuild(pointer)


def test_append_next_and_repr():
    a = core.point2_t()
    b = core.point2_t()
    assert a.this.next() is None
    a.this.append(b.this)
    assert a.this.next() is b.this
    assert repr(b.this).startswith("<Swig Object of type 'ky::point2_t *' at 0x")
    assert repr(a.this).count("Swig Object") == 2


def test_get_swig_ptr_as_long(sample_db):
    assert core.get_swig_ptr_as_long(None) == 0
    feature = sample_db.get_layer(0).tryGetFeature(0)
    address = core.get_swig_ptr_as_long(feature.get_address())
    image = sample_db.buffer()
    start = image.as_array(np.uint8).ctypes.data
    assert start < address < start + image.size
    for wrong in (sample_db, 5, "x", feature):
        with pytest.raises(TypeError, match=r"^Failed to convert Python object to void\*$"):
            core.get_swig_ptr_as_long(wrong)


def test_constructorless_class_cannot_be_made():
    with pytest.raises(AttributeError):
        core.KyDatabase()


def test_import_fails_cleanly_without_numpy():
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "try:\n"
        "    import norldb4py.core\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0
    assert result.stdout.strip() == "numpy._core.multiarray failed to import"
    assert "ModuleNotFoundError" in result.stderr
