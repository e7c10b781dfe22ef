"""Groups of calls for the robustness test (test_robustness.py).

Each group makes fresh objects of some classes of the binding and lets
hypothesis call their public methods, and set their attributes, with
arguments of the wrong type, None, huge and negative integers, empty and
non-contiguous arrays, read-only and released buffers and objects of other
classes. Every call must return or raise an exception derived from
Exception; SystemError (a result without a value or with an error left set)
counts as a fault too.

Run as ``python robustness_groups.py GROUP``: the test runs each group in a
child process so that a crash ends only that child. Before each call the
child writes a line describing it to the file named by
NORLDB_ROBUSTNESS_TRACE (when set), so the parent can report the call that
crashed. NORLDB_ROBUSTNESS_EXAMPLES sets the number of hypothesis examples
per group.
"""

import gc
import inspect
import os
import re
import sys
import tempfile

import numpy as np
from conftest import begin_layer
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from norldb4py import core

flat = core._norldb4py

EXAMPLES = int(os.environ.get("NORLDB_ROBUSTNESS_EXAMPLES", "150"))
TRACE = os.environ.get("NORLDB_ROBUSTNESS_TRACE")

# Attributes that are not calls of the binding, or whose contract is a raw
# memory promise of the caller (a chunk_data_t's size and address describe
# memory the binding cannot check).
SKIPPED = {"this", "thisown"}
SKIPPED_SETS = {("chunk_data_t", "size"), ("chunk_data_t", "pdata")}


# ---- objects ---------------------------------------------------------------------


def sample_builder():
    """A builder with one layer of line strings, a text, a wide text, a
    reference, a number and a list of references."""
    b = core.KyDatabaseBuild()
    layer = begin_layer(
        b,
        "t",
        core.gtLineString,
        (0, 0, 10, 10),
        [("n", core.ftU16), ("s", core.ftSTR), ("w", core.ftWSTR), ("r", core.ftREF), ("f", core.ftF64)],
    )
    layer.add_list_field("l", core.ftREF)
    for i in range(3):
        layer.add_feature_begin()
        layer.set_geometry_wkt("LINESTRING(%d 0, 5 5, 9 %d)" % (i, i))
        layer.set_field(0, i)
        layer.set_field(1, "text %d" % i)
        layer.set_field_wstring(2, "w%d" % i)
        layer.set_field(3, core.KyFeatureRef.make(0, (i + 1) % 3))
        layer.set_field(4, i / 3)
        layer.set_field_list_refs(5, core.KyFeatureRef.make(0, i), 1)
        layer.add_feature_end()
    b.create_layer_end()
    return b, layer


def sample_image():
    stream = core.KyMemoryStream()
    sample_builder()[0].post(stream)
    return stream.get_bytes()


IMAGE = sample_image()


def sample_points_image():
    """A layer of three points in 24-bit coordinates, the last without a point."""
    b = core.KyDatabaseBuild()
    layer = b.create_layer_begin("p")
    layer.set_geometry_type(core.gtPoint, core.cfTx24)
    layer.set_extent(0, 0, 10, 10)
    layer.add_field("s", core.ftSTR)
    for i, wkt in enumerate(["POINT(1 2)", "POINT(3 4)", None]):
        layer.add_feature_begin()
        if wkt:
            layer.set_geometry_wkt(wkt)
        layer.set_field(0, "p%d" % i)
        layer.add_feature_end()
    b.create_layer_end()
    stream = core.KyMemoryStream()
    b.post(stream)
    return stream.get_bytes()


POINTS_IMAGE = sample_points_image()


class Objects:
    """Fresh objects of one group; keeps what they depend on until close().
    The databases are handed to Python, which frees each with the last object
    taken from it."""

    def __init__(self):
        self.keep = []

    def database(self, writable=True, image=IMAGE):
        data = bytearray(image) if writable else bytes(image)
        db = core.KyDatabase.load_xbuffer(data)
        assert db is not None
        db.this.acquire()
        return db

    def close(self):
        self.keep.clear()


def reader_objects(o):
    db = o.database()
    layer = db.get_layer(0)
    layer.next()
    feature = layer.tryGetFeature(1)
    ro = o.database(writable=False)
    ro_feature = ro.get_layer(0).tryGetFeature(0)
    return {
        "KyDatabase": db,
        "KyLayerTable": layer,
        "KyFeature": feature,
        "read-only KyDatabase": ro,
        "read-only KyFeature": ro_feature,
        "point KyLayerTable": o.database(writable=False, image=POINTS_IMAGE).get_layer(0),
        "KyFeatureRef in image": feature.get_field_as_ref(3),
        "read-only KyFeatureRef": ro_feature.get_field_as_ref(3),
    }


def builder_objects(o):
    b, layer = sample_builder()
    fresh = core.KyDatabaseBuild()
    open_builder = core.KyDatabaseBuild()
    open_layer = open_builder.create_layer_begin("o")
    open_layer.add_field("n", core.ftU8)
    open_layer.add_field("s", core.ftSTR)
    o.keep += [b, fresh, open_builder]
    return {
        "KyDatabaseBuild": b,
        "KyLayerTableBuild": layer,
        "new KyDatabaseBuild": fresh,
        "open KyDatabaseBuild": open_builder,
        "open KyLayerTableBuild": open_layer,
    }


def ingest_objects(o):
    # The ingestion methods of an open layer and of a finished one.
    objects = builder_objects(o)
    return {
        "open KyLayerTableBuild": objects["open KyLayerTableBuild"],
        "KyLayerTableBuild": objects["KyLayerTableBuild"],
    }


def stream_objects(o):
    scratch = core.KyHeapScratchAllocator()
    resource = core.KyHeapFinalBackingResource()
    committed = sample_builder()[0].post_to_final_backing(resource)
    rolled_back = resource._allocate_for_context(16)
    rolled_back.rollback()
    exported = resource._allocate_for_context(16)
    o.keep.append(exported._writable_buffer())
    buffer = bytearray(64)
    o.keep.append(buffer)
    return {
        "KyMemoryStream": core.KyMemoryStream(),
        "FixedBufferWriteStream": core.FixedBufferWriteStream(buffer),
        "KyHeapScratchAllocator": scratch,
        "KyScratchAllocation": scratch.allocate(8, 8),
        "KyHeapFinalBackingResource": resource,
        "open KyFinalBackingAllocation": resource._allocate_for_context(32),
        "committed KyFinalBackingAllocation": committed,
        "rolled back KyFinalBackingAllocation": rolled_back,
        "exported KyFinalBackingAllocation": exported,
        "KyDatabaseBuild": sample_builder()[0],
    }


def value_objects(o):
    db = o.database()
    layer = db.get_layer(0)
    layer.next()
    collector = core.GeometryUtils()
    layer.fetchGeometry(collector)
    empty_chunk = core.chunk_data_t()
    return {
        "chunk_data_t": db.buffer(),
        "empty chunk_data_t": empty_chunk,
        "stream chunk_data_t": core.KyMemoryStream().data(),
        "point2_t": core.point2_t.make(1, 2),
        "utf8_view_t": core.utf8_view_t(),
        "aabbox_t": core.aabbox_t.make(0, 0, 1, 1),
        "KyFeatureRef": core.KyFeatureRef.make(0, 1),
        "GeometryUtils": collector,
        "empty GeometryUtils": core.GeometryUtils(),
        "module": core,
    }


def destroyed_objects(o):
    """Objects after their destroy function, beside live ones that take them
    as arguments, and live ones that the destroy functions are handed too."""
    data = bytearray(IMAGE)
    o.keep.append(data)
    buffer = bytearray(16)
    o.keep.append(buffer)
    scratch = core.KyHeapScratchAllocator()
    resource = core.KyHeapFinalBackingResource()
    doomed = {
        "KyDatabase": core.KyDatabase.load_xbuffer(data),
        "KyDatabaseBuild": sample_builder()[0],
        "KyMemoryStream": core.KyMemoryStream(),
        "FixedBufferWriteStream": core.FixedBufferWriteStream(buffer),
        "KyHeapScratchAllocator": core.KyHeapScratchAllocator(),
        "KyScratchAllocation": scratch.allocate(8, 8),
        "KyHeapFinalBackingResource": core.KyHeapFinalBackingResource(),
        "KyFinalBackingAllocation": resource._allocate_for_context(8),
        "point2_t": core.point2_t.make(1, 2),
        "aabbox_t": core.aabbox_t.make(0, 0, 1, 1),
        "utf8_view_t": core.utf8_view_t(),
        "chunk_data_t": core.KyMemoryStream().data(),
        "KyFeatureRef": core.KyFeatureRef.make(0, 1),
        "GeometryUtils": core.GeometryUtils(),
    }
    instances = {}
    for kind, obj in doomed.items():
        getattr(flat, "delete_" + type(obj).__name__)(obj)
        instances["destroyed " + kind] = obj
    live, layer = sample_builder()
    o.keep.append(live)
    db = o.database()
    instances.update(
        {
            "KyDatabaseBuild": live,
            "KyLayerTableBuild": layer,
            "KyLayerTable": db.get_layer(0),
            "KyFeature": db.get_layer(0).tryGetFeature(0),
            "flat functions": flat,
        }
    )
    return instances


GROUPS = {
    "reader": reader_objects,
    "builder": builder_objects,
    "ingest": ingest_objects,
    "streams": stream_objects,
    "values": value_objects,
    "destroyed": destroyed_objects,
}

# The ingestion group calls only these; the builder group calls the rest.
INGEST_METHODS = {
    "push_from_dict",
    "push_from_dict_fc",
    "push_many_from_dicts_fc",
    "set_string_column_from_sequence",
    "set_string_column_bulk",
    "set_numeric_column_bulk",
    "set_field_list_numeric",
    "setStringColumnFromViews",
    "set_field_list_refs",
    "setFieldStringView",
}


def members(obj, group):
    """Public methods and settable attributes of an object, sorted by name."""
    if obj is core:
        names = [
            n
            for n in dir(core)
            if not n.startswith("_") and callable(getattr(core, n)) and not isinstance(getattr(core, n), type)
        ]
        return [(n, "call") for n in sorted(names)]
    if obj is flat:
        # The destroy functions, for a second destroy of the destroyed objects.
        return [(n, "call") for n in sorted(dir(flat)) if n.startswith("delete_")]
    cls = type(obj)
    result = []
    for name in sorted(dir(cls)):
        if name.startswith("__") or name in SKIPPED or name.endswith("_swigregister"):
            continue
        if group == "ingest" and name not in INGEST_METHODS:
            continue
        attribute = getattr(cls, name)
        if isinstance(attribute, property):
            if attribute.fset is not None and (cls.__name__, name) not in SKIPPED_SETS:
                result.append((name, "set"))
        elif callable(attribute):
            result.append((name, "call"))
    return result


# ---- arguments -------------------------------------------------------------------


def released_view():
    view = memoryview(bytearray(8))
    view.release()
    return view


def other_objects():
    """Objects of the binding's classes to pass where others are expected."""
    return [
        core.point2_t(),
        core.aabbox_t(),
        core.utf8_view_t(),
        core.chunk_data_t(),
        core.KyMemoryStream(),
        core.GeometryUtils(),
        core.KyFeatureRef.make(0, 0),
        core.KyHeapScratchAllocator(),
        core.KyHeapFinalBackingResource(),
        core.KyDatabaseBuild(),
    ]


INTS = [
    0,
    1,
    2,
    5,
    -1,
    -2,
    2**31 - 1,
    -(2**31),
    2**31,
    2**32 - 1,
    2**32,
    2**63 - 1,
    2**63,
    2**64,
    -(2**63) - 1,
    10**30,
    -(10**30),
]
FLOATS = [0.0, -0.0, 1.5, -1e308, 1e308, float("inf"), float("-inf"), float("nan")]
TEXTS = [
    "",
    "t",
    "o",
    "n",
    "s",
    "x" * 1000,
    "\u00e9\U0001f600",
    "\udc80",
    "a\0b",
    "POINT(1 2)",
    "LINESTRING(0 0, 1 1)",
    "POLYGON((0 0, 1 0, 1 1, 0 0))",
    "POINT(",
    "/nonexistent/path",
]


def array_values():
    """Arrays: empty, non-contiguous, read-only, of odd types and shapes."""
    readonly = np.arange(4, dtype=np.uint32)
    readonly.flags.writeable = False
    return [
        np.zeros(0, np.uint32),
        np.zeros(0, np.float64),
        np.zeros(0, np.uint8),
        np.arange(10, dtype=np.uint32)[::2],
        np.arange(10, dtype=np.float64)[::3],
        np.arange(6, dtype=np.uint32).reshape(2, 3),
        np.arange(6, dtype=np.float64).reshape(3, 2).T,
        readonly,
        np.array([2**32 - 1], np.uint32),
        np.array([-1, 5], np.int64),
        np.array([np.nan, np.inf]),
        np.array(["a", "b"]),
        np.array([None, 1], dtype=object),
        np.zeros(4, np.complex128),
        np.zeros((0, 3)),
        np.uint32(3),
    ]


def buffer_values():
    return [
        b"",
        b"\x01\x02\x03",
        bytes(IMAGE[:40]),
        bytearray(),
        bytearray(16),
        bytearray(IMAGE),
        memoryview(b"abcd"),
        memoryview(bytearray(32)).toreadonly(),
        memoryview(bytearray(32))[::2],
        memoryview(bytearray(32)).cast("I"),
        released_view(),
        bytes(IMAGE),
    ]


def container_values():
    return [
        [],
        [0],
        [0, 1, 2],
        ["n", "s"],
        [None],
        (1, "s"),
        {},
        {"n": 1, "s": "x"},
        {"n": None, "s": 5},
        {1: 2},
        [{}],
        [{"n": 1}],
        [{"n": "x", "s": b"y"}],
        set(),
        range(3),
        iter([1, 2]),
    ]


simple = st.one_of(
    st.just(None),
    st.sampled_from(INTS),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.sampled_from(FLOATS),
    st.booleans(),
    st.sampled_from(TEXTS),
    st.text(max_size=8),
)
argument = st.one_of(
    simple,
    st.integers(0, 15).map(lambda i: array_values()[i]),
    st.integers(0, 11).map(lambda i: buffer_values()[i]),
    st.integers(0, 15).map(lambda i: container_values()[i]),
    st.integers(0, 9).map(lambda i: other_objects()[i]),
    st.just(object()),
    st.just(core.gtPoint),
    st.just(np.float64),
)
# Object classes of the group are drawn as arguments too ("same group").
same_group = st.just("same group")


def describe(value):
    text = repr(value)
    return text if len(text) < 80 else text[:77] + "..."


def trace(line):
    if TRACE:
        with open(TRACE, "a") as f:
            f.write(line + "\n")


# The last two: the messages of methods that take keyword arguments.
ARITY_MISMATCH = re.compile(
    r"expected (?:at most |at least )?\d+ arguments?, got \d+|takes exactly one argument|"
    r"takes no arguments|"
    r"takes at most \d+ arguments? \(\d+ given\)|missing required argument"
)
PROTOTYPE = re.compile(r"^\s+\S+\((.*)\)(?: const)?$", re.M)
ARGUMENT_TYPE = re.compile(r"argument (\d+) of type '([^']*)'")


def signatures(function, label):
    """The argument lists a method takes, learnt from its own messages, as
    lists of C types (None where unknown: hand-written conversions). A call
    with n plain objects fails with an arity message when n is wrong, names
    the first argument of the wrong type otherwise, and an overloaded method
    lists its prototypes."""
    first = 2 if inspect.ismethod(function) else 1  # the number of the first argument after self
    found = []
    for n in range(7):
        types = [None] * n
        for _ in range(n + 1):
            trace("%s with %d arguments of the C types %s" % (label, n, types))
            try:
                function(*[typical(t) for t in types])
                found.append(types)
                break
            except SystemError:
                raise
            except Exception as e:
                message = str(e)
                if "overloaded function" in message:
                    for prototype in PROTOTYPE.findall(message):
                        listed = [t.strip() for t in prototype.split(",")] if prototype.strip() else []
                        if listed not in found:
                            found.append(listed)
                    break
                if ARITY_MISMATCH.search(message):
                    break
                match = ARGUMENT_TYPE.search(message)
                position = int(match.group(1)) - first if match else -1
                if not 0 <= position < n or types[position] is not None:
                    found.append(types)
                    break
                types[position] = match.group(2)
    return found or [[]]


def kind_of(c_type):
    """The kind of value a C type of the binding's messages takes."""
    if c_type is None:
        return None
    bare = " ".join(c_type.replace("const", "").replace("&", "").split())
    if bare in ("char *", "wchar_t *"):
        return "text"
    if bare.endswith("*") and bare.split()[0] in ("u8", "u32", "double", "void", "int", "ky::u8", "ky::u32"):
        return "raw pointer"
    if bare in ("double", "float"):
        return "float"
    if bare == "bool":
        return "bool"
    if bare in ("int", "unsigned int", "u8", "u16", "u32", "size_t", "ky::u8", "ky::u16", "ky::u32") or "Enum" in bare:
        return "int"
    return bare.rstrip("* ").strip()


def instance_of(name):
    makers = {
        "ky::point2_t": lambda: core.point2_t.make(1, 2),
        "ky::aabbox_t": lambda: core.aabbox_t.make(0, 0, 2, 2),
        "ky::NorlVectorDbFeatureRef": lambda: core.KyFeatureRef.make(0, 1),
        "ky::WriteStream": core.KyMemoryStream,
        "ky::GeometryReturn": core.GeometryUtils,
        "ky::FinalBackingResource": core.KyHeapFinalBackingResource,
        "ky::ScratchAllocator": core.KyHeapScratchAllocator,
    }
    if name == "ky::utf8_view_t":
        view = core.utf8_view_t()
        view.data = "abc"
        view.len = 3
        return view
    make = makers.get(name)
    return make() if make else None


def typical(c_type):
    """A value of the right kind for a C type, for learning the next one."""
    kind = kind_of(c_type)
    simple_values = {None: object(), "text": "t", "raw pointer": None, "float": 1.0, "bool": True, "int": 1}
    return simple_values[kind] if kind in simple_values else instance_of(kind)


# Values of the right shape for the arguments that the binding converts by
# hand (C type unknown), by method name; their edges are drawn as well.
def _arrays(*arrays):
    return st.integers(0, len(arrays) - 1).map(lambda i: arrays[i].copy())


_keys = st.one_of(
    st.sampled_from([["n"], ["n", "f"], [], ["n", "n"], ["x" * 100]]), st.lists(st.text(max_size=3), max_size=3)
)
_ids = _arrays(
    np.array([0], np.uint32),
    np.array([0, 4], np.uint32),
    np.array([], np.uint32),
    np.array([99], np.uint32),
    np.array([2**32 - 1], np.uint32),
    np.array([0, 1], np.int64),
)
_text_ids = _arrays(np.array([1], np.uint32), np.array([1, 2], np.uint32), np.array([7], np.uint32))
_counter = _arrays(np.zeros(1, np.int64), np.zeros(0, np.int64), np.zeros(1, np.int32), np.zeros(1, np.float64))
_value = st.one_of(
    st.none(), st.sampled_from(INTS), st.sampled_from(FLOATS), st.text(max_size=5), st.binary(max_size=5), st.booleans()
)
_row = st.dictionaries(st.sampled_from(["n", "f", "s", "x"]), _value, max_size=4)
_count = st.one_of(st.none(), st.integers(0, 6), st.sampled_from(INTS))
_doubles = _arrays(np.zeros(0), np.arange(3, dtype=np.float64), np.array([np.nan, -1e308]), np.zeros(100000))
_buffer = st.one_of(
    st.integers(0, 11).map(lambda i: buffer_values()[i]), _arrays(np.zeros(0, np.uint8), np.zeros(300, np.uint8))
)
HINTS = {
    "push_from_dict": [_row, _keys, _ids, _keys, _text_ids],
    "push_from_dict_fc": [_keys, _ids, _keys, _text_ids, _counter, _row],
    "push_many_from_dicts_fc": [_keys, _ids, _keys, _text_ids, _counter, st.lists(_row, max_size=4)],
    "set_string_column_from_sequence": [
        None,
        st.lists(st.one_of(st.text(max_size=4), st.none(), st.binary(max_size=3)), max_size=5),
    ],
    "set_string_column_bulk": [
        None,
        _arrays(
            np.array([0, 1, 3, 3], np.uint32),
            np.array([0, 9], np.uint32),
            np.array([3, 1], np.uint32),
            np.array([], np.uint32),
            np.array([0, 1, 3, 3], np.uint64),
        ),
        st.one_of(st.binary(max_size=5), _buffer),
    ],
    "set_numeric_column_bulk": [None, _doubles],
    "set_field_list_numeric": [None, st.one_of(_buffer, _doubles)],
    "get_fields_as_doubles": [_ids, None, _count],
    "get_fields_into": [_ids, _doubles],
    "get_points": [None, _count],
    "get_points_into": [_doubles],
    "get_strings": [None, None, _count],
    "set_fields_from_doubles": [_ids, _doubles],
    "as_array": [st.sampled_from([np.uint8, np.uint32, np.float64, np.int16, np.dtype(">u4"), "u1", object, None, 5])],
    "copy_to_buffer": [_buffer],
    "post_into_buffer": [_buffer],
    "load_xbuffer": [_buffer],
    "write": [_buffer],
    "set_geometry_wkb": [_buffer],
    "set_geometry_raw": [_buffer],
    "set_field_wstring": [None, st.one_of(st.text(max_size=5), st.none())],
}


def hinted(name, position, c_type):
    hints = HINTS.get(name, [])
    if c_type is None and position < len(hints) and hints[position] is not None:
        return hints[position]
    return plausible(c_type)


def plausible(c_type):
    """Values of the right kind for a C type, edge values included."""
    kind = kind_of(c_type)
    if kind == "int":
        return st.one_of(st.integers(0, 6), st.integers(0, 6), st.integers(-1, 12), st.sampled_from(INTS))
    if kind == "float":
        return st.one_of(st.sampled_from(FLOATS), st.floats(-1e3, 1e3), st.integers(-5, 5))
    if kind == "bool":
        return st.booleans()
    if kind == "text":
        return st.one_of(st.sampled_from(TEXTS), st.text(max_size=12))
    if kind == "raw pointer":
        return st.none()  # the only pointer Python can give; the wrong argument may be another
    if kind is None:
        return argument
    return st.one_of(st.just(kind).map(instance_of), st.just(None))


SIGNATURES = {}


OUTCOMES = {}


def check_call(function, args, label):
    """Makes the call; counts what it returned or raised."""
    trace(label)
    try:
        function(*args)
        outcome = "returned"
    except SystemError:
        raise
    except Exception as e:
        outcome = type(e).__name__
    OUTCOMES[outcome] = OUTCOMES.get(outcome, 0) + 1


def run(group):
    make = GROUPS[group]
    counted = {"examples": 0, "calls": 0}

    @settings(
        max_examples=EXAMPLES, deadline=None, derandomize=True, database=None, suppress_health_check=list(HealthCheck)
    )
    @given(st.data())
    def calls(data):
        objects = Objects()
        try:
            instances = make(objects)
            names = sorted(instances)
            sequence = data.draw(st.integers(1, 3), label="calls")
            counted["examples"] += 1
            for _ in range(sequence):
                kind = data.draw(st.sampled_from(names), label="object")
                obj = instances[kind]
                choices = members(obj, group)
                name, how = data.draw(st.sampled_from(choices), label="member")
                if how == "set":
                    args = [data.draw(argument, label="value")]
                else:
                    key = (kind, name)
                    if key not in SIGNATURES:
                        SIGNATURES[key] = signatures(getattr(obj, name), "%s: %s.%s" % (group, kind, name))
                    # Mostly an argument list the method takes, of the right
                    # kinds (edges included) but for at most one argument of any
                    # kind; sometimes any count of anything.
                    types = data.draw(
                        st.one_of(
                            st.sampled_from(SIGNATURES[key]),
                            st.sampled_from(SIGNATURES[key]),
                            st.integers(0, 6).map(lambda n: [None] * n),
                        ),
                        label="signature",
                    )
                    wrong = data.draw(st.integers(-1, len(types) - 1), label="wrong argument")
                    args = [
                        data.draw(
                            st.one_of(argument, same_group) if i == wrong else hinted(name, i, t), label="argument"
                        )
                        for i, t in enumerate(types)
                    ]
                # A destroy function may be handed any object of the group: one
                # that others point into refuses, the others go.
                args = [
                    instances[data.draw(st.sampled_from(names))] if isinstance(a, str) and a == "same group" else a
                    for a in args
                ]
                counted["calls"] += 1
                if how == "set":
                    value = args[0] if args else None
                    check_call(setattr, (obj, name, value), "%s: set %s.%s = %s" % (group, kind, name, describe(value)))
                else:
                    check_call(
                        getattr(obj, name),
                        args,
                        "%s: %s.%s(%s)" % (group, kind, name, ", ".join(describe(a) for a in args)),
                    )
        finally:
            objects.close()
            gc.collect()

    calls()
    print(
        "%s: %d examples, %d calls (%s)"
        % (
            group,
            counted["examples"],
            counted["calls"],
            ", ".join("%s %d" % item for item in sorted(OUTCOMES.items(), key=lambda item: -item[1])),
        )
    )


if __name__ == "__main__":
    os.chdir(tempfile.mkdtemp(prefix="norldb-robustness-"))
    run(sys.argv[1])
