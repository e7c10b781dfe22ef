"""Bulk and dictionary ingestion: the dictionary pushes, the column setters and
list values from buffers."""

import sys

import numpy as np
import pytest
from conftest import load_built, new_layer
from norldb4py import core

flat = core._norldb4py

KEYS = (["a", "b"], np.array([0, 1], np.uint32), ["name"], np.array([2], np.uint32))


def dict_layer():
    return new_layer([("a", core.ftF64), ("b", core.ftF64), ("name", core.ftSTR)])


def dict_rows(b):
    db = load_built(b)
    layer = db.get_layer(0)
    out = []
    while layer.next():
        out.append((layer.get_field_as_float(0), layer.get_field_as_float(1), layer.get_field_as_string(2)))
    return out


class Number:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "row, expected",
    [
        ({"a": 1.5, "name": "x"}, (1.5, 0.0, "x")),
        ({"a": None, "b": 3, "name": None}, (0.0, 3.0, "")),
        ({"b": True}, (0.0, 1.0, "")),
        ({"a": np.float32(0.5), "b": np.int64(-4), "name": "\u00e9"}, (0.5, -4.0, "\u00e9")),
        ({"a": Number(), "b": 2**60}, (2.5, 2.0**60, "")),
        ({"a": 1.0, "extra": "ignored"}, (1.0, 0.0, "")),
        ([("a", 1.0)], (0.0, 0.0, "")),
    ],
)
def test_push_from_dict_values(row, expected):
    b, layer = dict_layer()
    layer.push_from_dict(row, *KEYS)
    assert dict_rows(b) == [expected]


def test_unhashable_and_missing_keys_count_as_missing():
    b, layer = dict_layer()
    layer.push_from_dict({"a": 1.0}, [["a"], "a"], np.array([0, 1], np.uint32), [{}], np.array([2], np.uint32))
    assert dict_rows(b) == [(0.0, 1.0, "")]


def test_counted_pushes():
    b, layer = dict_layer()
    counter = np.zeros(1, np.int64)
    for i in range(3):
        layer.push_from_dict_fc(*KEYS, counter, {"a": float(i)})
    assert counter[0] == 3
    layer.push_many_from_dicts_fc(*KEYS, counter, [{"b": float(i), "name": "r%d" % i} for i in range(5)])
    assert counter[0] == 8
    layer.push_many_from_dicts_fc(*KEYS, counter, [])
    assert counter[0] == 8
    # Features added one by one mix with the pushes.
    layer.add_feature_begin()
    layer.set_field(2, "own")
    layer.add_feature_end()
    rows = dict_rows(b)
    assert len(rows) == 9 and rows[3] == (0.0, 0.0, "r0") and rows[8] == (0.0, 0.0, "own")


@pytest.mark.parametrize(
    "function, expected, given",
    [
        ("push_from_dict", 6, 5),
        ("push_from_dict", 6, 7),
        ("push_from_dict_fc", 7, 6),
        ("push_many_from_dicts_fc", 7, 8),
    ],
)
def test_wrong_argument_count(function, expected, given):
    b, layer = dict_layer()
    with pytest.raises(
        TypeError, match=r"^KyLayerTableBuild_%s expected %d arguments, got %d$" % (function, expected, given)
    ):
        getattr(flat, "KyLayerTableBuild_" + function)(layer, *[None] * (given - 1))


COUNTER = np.zeros(1, np.int64)
IDS = np.array([0, 1], np.uint32)


# Arguments that would make the pushes read or write outside their objects:
# refused with TypeError before anything is added.
@pytest.mark.parametrize(
    "numeric_keys, numeric_ids, string_keys, counter, rows",
    [
        (("a", "b"), IDS, ["name"], COUNTER, [{}]),
        (["a", "b"], IDS, "name", COUNTER, [{}]),
        (["a", "b"], [0, 1], ["name"], COUNTER, [{}]),
        (["a", "b"], IDS.astype(np.int64), ["name"], COUNTER, [{}]),
        (["a", "b"], IDS[:1], ["name"], COUNTER, [{}]),
        (["a", "b"], np.array([0, 9, 1], np.uint32)[::2], ["name"], COUNTER, [{}]),
        (["a", "b"], IDS.byteswap().view(IDS.dtype.newbyteorder()), ["name"], COUNTER, [{}]),
        (["a", "b"], IDS, ["name"], np.zeros(0, np.int64), [{}]),
        (["a", "b"], IDS, ["name"], np.zeros(1, np.int32), [{}]),
        (["a", "b"], IDS, ["name"], [0], [{}]),
        (["a", "b"], IDS, ["name"], np.zeros(1, np.int64).view(np.float64), [{}]),
        (["a", "b"], IDS, ["name"], COUNTER, ({},)),
        (["a", "b"], IDS, ["name"], COUNTER, None),
    ],
    ids=[
        "keys-tuple",
        "string-keys-str",
        "ids-list",
        "ids-int64",
        "ids-short",
        "ids-strided",
        "ids-swapped",
        "counter-empty",
        "counter-int32",
        "counter-list",
        "counter-float",
        "rows-tuple",
        "rows-none",
    ],
)
def test_pushes_refuse_bad_arguments(numeric_keys, numeric_ids, string_keys, counter, rows):
    b, layer = dict_layer()
    empty_length = b.byte_length()
    string_ids = np.array([2], np.uint32)
    with pytest.raises(TypeError):
        layer.push_many_from_dicts_fc(numeric_keys, numeric_ids, string_keys, string_ids, counter, rows)
    if isinstance(rows, list):
        with pytest.raises(TypeError):
            layer.push_from_dict_fc(numeric_keys, numeric_ids, string_keys, string_ids, counter, {})
        if counter is COUNTER:
            with pytest.raises(TypeError):
                layer.push_from_dict({}, numeric_keys, numeric_ids, string_keys, string_ids)
    assert layer.table_buffer_bytes() == 0 and b.byte_length() == empty_length and COUNTER[0] == 0


@pytest.mark.parametrize("failure", ["string ids", "counter", "value"])
def test_failed_pushes_give_their_keys_back(failure):
    # Every failed call used to keep one more reference to each numeric key.
    b, layer = dict_layer()
    key = "numeric key %s" % failure
    numeric_ids, string_ids = np.array([0], np.uint32), np.array([2], np.uint32)
    counter = np.zeros(1, np.int64)
    calls = {
        "string ids": lambda: layer.push_from_dict({}, [key], numeric_ids, ["s"], [2]),
        "counter": lambda: layer.push_from_dict_fc([key], numeric_ids, ["s"], string_ids, [0], {}),
        "value": lambda: layer.push_from_dict_fc([key], numeric_ids, ["s"], string_ids, counter, {key: "x"}),
    }
    before = sys.getrefcount(key)
    for _ in range(1000):
        with pytest.raises((TypeError, ValueError)):
            calls[failure]()
    assert sys.getrefcount(key) == before


def test_read_only_counter_refused():
    b, layer = dict_layer()
    counter = np.zeros(1, np.int64)
    counter.flags.writeable = False
    with pytest.raises(TypeError):
        layer.push_from_dict_fc(*KEYS, counter, {})


@pytest.mark.parametrize(
    "row, error",
    [
        ({"a": "1.5"}, TypeError),
        ({"b": 10**400}, OverflowError),
        ({"a": object()}, TypeError),
        ({"name": 5}, TypeError),
        ({"name": b"bytes"}, TypeError),
        ({"name": "\ud800"}, UnicodeEncodeError),
    ],
)
def test_value_that_cannot_be_converted_adds_no_row(row, error):
    b, layer = dict_layer()
    counter = np.zeros(1, np.int64)
    rows = [{"a": 1.0, "name": "first"}, dict(row, a=row.get("a", 2.0)), {"a": 3.0}]
    with pytest.raises(error):
        layer.push_many_from_dicts_fc(*KEYS, counter, rows)
    with pytest.raises(error):
        layer.push_from_dict(rows[1], *KEYS)
    # The rows before the failing one stay added and counted.
    assert counter[0] == 1
    assert dict_rows(b) == [(1.0, 0.0, "first")]


class Meddler:
    """A key that empties the key list, the row and the rows while it is looked up."""

    def __init__(self, victims):
        self.victims = victims

    def __hash__(self):
        return hash("a")

    def __eq__(self, other):
        for victim in self.victims:
            victim.clear()
        return other == "a"


def test_pushes_survive_code_that_changes_their_arguments():
    b, layer = dict_layer()
    keys, strings, rows = ["a"], ["name"], []
    meddler = Meddler([keys, strings, rows])
    keys.insert(0, meddler)
    rows.extend({"a": 1.0, "name": "n%d" % i} for i in range(3))
    counter = np.zeros(1, np.int64)
    layer.push_many_from_dicts_fc(keys, np.array([0, 1], np.uint32), strings, np.array([2], np.uint32), counter, rows)
    # The keys were taken when the call began; the rows list emptied after the first.
    assert counter[0] == 1
    assert dict_rows(b) == [(1.0, 1.0, "n0")]


# ---- column setters ------------------------------------------------------------


def table(rows, fields):
    b, layer = new_layer(fields)
    b.truncate("t", rows)
    return b, layer


def column(b, field):
    db = load_built(b)
    layer = db.get_layer(0)
    return [
        layer.tryGetFeature(i).get_field_as_string_view(field).to_bytes().decode()
        for i in range(layer.get_feature_count())
    ]


@pytest.mark.parametrize(
    "texts",
    [["a", None, "ccc"], ("a", None, "ccc"), (t for t in ["a", None, "ccc"])],
    ids=["list", "tuple", "generator"],
)
def test_string_column_from_sequence(texts):
    b, layer = table(3, [("s", core.ftSTR)])
    layer.set_string_column_from_sequence(0, texts)
    db = load_built(b)
    assert db.get_layer(0).get_string_column_offsets(0).as_array(np.uint32).tolist() == [0, 1, 1, 4]
    assert column(b, 0) == ["a", "", "ccc"]


@pytest.mark.parametrize(
    "texts, error, message",
    [
        (5, TypeError, "Expected a sequence of str or None"),
        (["a", 1], TypeError, "Expected a sequence of str or None"),
        (["a", b"b"], TypeError, "Expected a sequence of str or None"),
        (["a", "\udc00"], UnicodeEncodeError, None),
    ],
)
def test_string_column_from_sequence_refuses(texts, error, message):
    b, layer = table(2, [("s", core.ftSTR)])
    layer.set_string_column_from_sequence(0, ["x", "y"])
    with pytest.raises(error) as e:
        layer.set_string_column_from_sequence(0, texts)
    if message:
        assert str(e.value) == message
    assert column(b, 0) == ["x", "y"]


def test_string_column_bulk():
    b, layer = table(2, [("s", core.ftSTR)])
    layer.set_string_column_bulk(0, np.array([0, 1, 4], np.uint32), b"abcd")
    assert column(b, 0) == ["a", "bcd"]
    # uint32 offsets are read also at an address that does not suit them.
    offsets = bytearray(1) + np.array([0, 2, 3], np.uint32).tobytes()
    layer.set_string_column_bulk(0, memoryview(offsets)[1:].cast("I"), bytearray(b"xyz"))
    assert column(b, 0) == ["xy", "z"]
    # Offsets that do not fit the layer are refused and leave the column as it was.
    with pytest.raises(ValueError, match="^2 offsets for a layer of 2 rows"):
        layer.set_string_column_bulk(0, np.array([0, 1], np.uint32), b"a")
    assert column(b, 0) == ["xy", "z"]


@pytest.mark.parametrize(
    "offsets, data, error, message",
    [
        (bytes(6), b"", ValueError, "Offset buffer size must be a multiple of 4 bytes"),
        ([0, 1, 4], b"abcd", TypeError, "Expected a buffer for uint32 offsets"),
        (np.array([0, 9, 1, 9, 4], np.uint32)[::2], b"abcd", TypeError, "Expected a buffer for uint32 offsets"),
        (np.array([0, 1, 4], np.uint32), "abcd", TypeError, "Expected a buffer for UTF-8 data bytes"),
        # Offsets the column could not take were ignored without a word.
        (np.array([1, 2, 4], np.uint32), b"abcd", ValueError, "the first offset of a string column must be 0"),
        (np.array([0, 3, 2], np.uint32), b"ab", ValueError, "offsets decrease at entry 2 (2 after 3)"),
        (
            np.array([0, 1, 5], np.uint32),
            b"abc",
            ValueError,
            "the last offset (5) is not the length of the text bytes (3)",
        ),
    ],
)
def test_string_column_bulk_refuses(offsets, data, error, message):
    b, layer = table(2, [("s", core.ftSTR)])
    layer.set_string_column_bulk(0, np.array([0, 1, 2], np.uint32), b"ok")
    with pytest.raises(error) as e:
        layer.set_string_column_bulk(0, offsets, data)
    assert str(e.value) == message
    assert column(b, 0) == ["o", "k"]


def test_string_column_bulk_refuses_a_field_that_is_no_text():
    b, layer = table(1, [("n", core.ftU32)])
    with pytest.raises(ValueError, match="^field 0 is not a text field, it has no string column$"):
        layer.set_string_column_bulk(0, np.array([0, 1], np.uint32), b"a")


def test_numeric_column_bulk():
    b, layer = table(3, [("id", core.ftU32), ("score", core.ftU16n), ("w", core.ftF64)])
    layer.set_numeric_column_bulk(0, np.array([7, 8, 9], np.uint32))
    layer.set_numeric_column_bulk(1, memoryview(np.array([0, 32767, 65535], np.uint16).tobytes()).cast("H"))
    layer.set_numeric_column_bulk(2, np.array([[0.5], [1.5], [2.5]]))
    # A length that is not the row count is refused and changes nothing.
    with pytest.raises(ValueError, match="^2 values for a layer of 3 rows$"):
        layer.set_numeric_column_bulk(0, np.array([1, 2], np.uint32))
    db = load_built(b)
    layer = db.get_layer(0)
    rows = []
    while layer.next():
        rows.append((layer.get_field_as_int(0), round(layer.get_field_as_float(1), 3), layer.get_field_as_float(2)))
    assert rows == [(7, 0.0, 0.5), (8, 0.5, 1.5), (9, 1.0, 2.5)]


# NumPy's default int64 into a uint32 or float64 column was reinterpreted byte
# by byte or ignored, and an int64 offsets array (numpy.cumsum) was read as
# twice as many uint32 offsets: every such array is refused naming both types,
# and the column keeps what it had.
@pytest.mark.parametrize(
    "field_type, values, stored, given",
    [
        (core.ftU32, np.array([7, 8, 9]), "uint32", "int64"),
        (core.ftF64, np.array([7, 8, 9]), "float64", "int64"),
        (core.ftF64, np.array([7, 8, 9], np.float32), "float64", "float32"),
        (core.ftI32, np.array([7, 8, 9], np.uint32), "int32", "uint32"),
        (core.ftU8, np.array([7, 8, 9], np.int8), "uint8", "int8"),
        (core.ftU16n, b"\x01\x00\x02\x00\x03\x00", "uint16", "uint8"),
    ],
)
def test_numeric_column_bulk_refuses_another_type(field_type, values, stored, given):
    b, layer = table(3, [("n", field_type)])
    with pytest.raises(TypeError, match="^field 0 stores %s, not %s$" % (stored, given)):
        layer.set_numeric_column_bulk(0, values)
    db = load_built(b)
    assert db.get_layer(0).get_fields_as_doubles(np.array([0], np.uint32)).ravel().tolist() == [0.0, 0.0, 0.0]


def test_numeric_column_bulk_refuses_a_text_field():
    b, layer = table(2, [("s", core.ftSTR)])
    with pytest.raises(TypeError, match="^field 0 stores no numbers"):
        layer.set_numeric_column_bulk(0, np.array([1, 2], np.uint32))


def test_string_column_bulk_refuses_offsets_that_are_not_uint32():
    b, layer = table(2, [("s", core.ftSTR)])
    layer.set_string_column_bulk(0, np.array([0, 1, 2], np.uint32), b"ab")
    offsets = np.cumsum([0, 1, 2])
    with pytest.raises(TypeError, match="^offsets must be uint32, not int64$"):
        layer.set_string_column_bulk(0, offsets, b"abc")
    assert column(b, 0) == ["a", "b"]


@pytest.mark.parametrize("values", [[1, 2, 3], np.arange(6, dtype=np.uint32)[::2], "abc", None])
def test_numeric_column_bulk_refuses(values):
    b, layer = table(3, [("id", core.ftU32)])
    with pytest.raises(TypeError) as e:
        layer.set_numeric_column_bulk(0, values)
    assert str(e.value) == "Expected a contiguous buffer-compatible object."


def test_field_list_numeric():
    b, layer = new_layer()
    layer.add_list_field("l", core.ftU16)
    for values in (np.array([1, 2, 3], np.uint16), b"\x04\x00\x05\x00", memoryview(bytearray(b"\x06\x00"))):
        layer.add_feature_begin()
        layer.set_field_list_numeric(0, values)
        layer.add_feature_end()
    with pytest.raises(TypeError) as e:
        layer.set_field_list_numeric(0, "abc")
    assert str(e.value) == "Expected a buffer (bytes, bytearray, memoryview, ndarray)"
    db = load_built(b)
    layer = db.get_layer(0)
    assert [layer.tryGetFeature(i).get_field_as_list_view(0).as_array(np.uint16).tolist() for i in range(3)] == [
        [1, 2, 3],
        [4, 5],
        [6],
    ]
