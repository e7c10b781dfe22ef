"""Fields of a loaded layer as whole columns: the numeric fields in one batch
read, texts per field in one call (string columns straight from their offsets
and bytes), and the dtype each column had when written (the metadata layer)."""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from . import core
from ._metadata import FieldMeta, LayerMeta

TYPE_NAMES = {
    core.ftU8: "u8",
    core.ftU16: "u16",
    core.ftU32: "u32",
    core.ftI32: "i32",
    core.ftU8n: "u8n",
    core.ftU16n: "u16n",
    core.ftF32: "f32",
    core.ftF64: "f64",
    core.ftSTR: "str",
    core.ftWSTR: "wstr",
    core.ftREF: "ref",
    core.ftList: "list",
}
# How a numeric field's values come back when no dtype is recorded.
NATURAL_DTYPES = {
    core.ftU8: np.uint8,
    core.ftU16: np.uint16,
    core.ftU32: np.uint32,
    core.ftI32: np.int32,
    core.ftU8n: np.float64,
    core.ftU16n: np.float64,
    core.ftF32: np.float32,
    core.ftF64: np.float64,
}
# The bytes a numeric field takes in a row, for the whole-column setter.
STORED_DTYPES = {
    core.ftU8: "<u1",
    core.ftU16: "<u2",
    core.ftU32: "<u4",
    core.ftI32: "<i4",
    core.ftU8n: "<u1",
    core.ftU16n: "<u2",
    core.ftF32: "<f4",
    core.ftF64: "<f8",
}
TEXT_TYPES = (core.ftSTR, core.ftWSTR)


class Field(NamedTuple):
    """One field of a loaded layer and the column it stands for."""

    index: int
    stored: str  # the field name in the image (at most 15 bytes)
    column: str  # the column name: the full one from the metadata layer, else the stored one
    type: int
    lo: float
    hi: float
    meta: FieldMeta | None


def fields_of(layer: core.KyLayerTable, meta: LayerMeta | None) -> list[Field]:
    out = []
    for f in range(layer.get_field_count()):
        stored, ftype, lo, hi = layer.get_field_defn(f)
        stored = stored or ""
        fm = meta.fields.get(stored) if meta is not None else None
        out.append(Field(f, stored, fm.name if fm is not None else stored, ftype, lo, hi, fm))
    return out


def select(fields: list[Field], columns, where: str) -> list[Field]:
    """The fields of the named columns, in the order asked (all for None)."""
    if columns is None:
        return fields
    if isinstance(columns, str):
        raise TypeError("columns must be a list of column names, not a str")
    by_name = {f.column: f for f in fields}
    missing = [c for c in columns if c not in by_name]
    if missing:
        raise KeyError(f"{where} has no column {missing[0]!r} (it has {', '.join(by_name) or 'none'})")
    return [by_name[c] for c in columns]


def row_numbers(first: int, count: int, rows: np.ndarray | None) -> np.ndarray:
    """The rows a read covers: the `rows` listed, else `count` rows from `first`."""
    return rows if rows is not None else np.arange(first, first + count, dtype=np.uint32)


def pick(values: np.ndarray, first: int, count: int, rows: np.ndarray | None) -> np.ndarray:
    """The entries of a per-row array of the whole layer for the rows a read covers."""
    return values[rows] if rows is not None else values[first : first + count]


def read_numeric(
    layer: core.KyLayerTable, fields: list[Field], first: int, count: int, rows: np.ndarray | None = None
) -> dict[int, np.ndarray]:
    """The numeric fields among `fields` as float64 arrays, by field index: one batch read of
    `count` rows from `first`, or of the `rows` listed (an integer array, in its order)."""
    numeric = [f for f in fields if f.type in NATURAL_DTYPES]
    if rows is not None:
        count = len(rows)
    if not numeric or count == 0:
        return {f.index: np.empty(0) for f in numeric}
    ids = np.array([f.index for f in numeric], np.uint32)
    if rows is not None:
        values = layer.get_fields_as_doubles(ids, rows=rows)
    else:
        values = layer.get_fields_as_doubles(ids, first, count)
    return {f.index: values[:, k] for k, f in enumerate(numeric)}


def string_column(layer: core.KyLayerTable, field: int, first: int, count: int, rows: np.ndarray | None = None):
    """(offsets as int64 from 0, UTF-8 bytes) of rows first .. first + count - 1, or of the
    `rows` listed, of a string column, copied out of the image; None for a field that is
    not a string column."""
    offsets_view = layer.get_string_column_offsets(field)
    if offsets_view.size == 0:
        return None
    every = offsets_view.as_array(np.uint32)
    data_view = layer.get_string_column_data(field).as_array(np.uint8)
    if rows is None:
        offsets = every[first : first + count + 1].astype(np.int64)
        return offsets - offsets[0], data_view[offsets[0] : offsets[-1]].copy()
    starts = every[rows].astype(np.int64)
    lengths = every[np.asarray(rows, np.int64) + 1].astype(np.int64) - starts
    offsets = np.zeros(len(rows) + 1, np.int64)
    np.cumsum(lengths, out=offsets[1:])
    # Byte k of the result comes from its row's start plus its place in the row.
    at = np.arange(offsets[-1], dtype=np.int64) + np.repeat(starts - offsets[:-1], lengths)
    return offsets, data_view[at]


def read_texts(layer: core.KyLayerTable, field: Field, first: int, count: int, rows: np.ndarray | None = None) -> list:
    """The texts of a field as a list of str (None where a row has none)."""
    if field.type == core.ftWSTR:
        # No batch read of wide texts: one handle per row.
        return [
            layer.tryGetFeature(row).get_field_as_wstring(field.index)
            for row in row_numbers(first, count, rows).tolist()
        ]
    if rows is not None:
        return layer.get_strings(field.index, rows=rows) if len(rows) else []
    return layer.get_strings(field.index, first, count)


def read_other(layer: core.KyLayerTable, field: Field, first: int, count: int, rows: np.ndarray | None = None):
    """References as (layer, feature) tuples (None for a reference to no layer) and lists as
    arrays of their elements, one row at a time: the reader has no batch read for them."""
    numbers = row_numbers(first, count, rows).tolist()
    out = np.empty(len(numbers), object)
    for i, row in enumerate(numbers):
        feature = layer.tryGetFeature(row)
        if field.type == core.ftREF:
            ref = feature.get_field_as_ref(field.index)
            out[i] = None if ref is None or ref.ilayer == 0xFFFF else (ref.ilayer, ref.decodeIFeature())
        else:
            size = feature.get_field_list_size(field.index)
            view = feature.get_field_as_list_view(field.index)
            width = view.size // size if size else 0
            dtype = {1: np.uint8, 2: np.uint16, 4: np.uint32, 8: np.float64}.get(width)
            if dtype is None:
                out[i] = np.frombuffer(view.to_bytes(), np.uint8).reshape(size, width) if size else np.empty(0)
            else:
                out[i] = view.as_array(dtype).copy()
    return out


def numeric_values(field: Field, values: np.ndarray) -> np.ndarray:
    """A numeric field's float64 batch values in its natural dtype (exact for every type)."""
    return values.astype(NATURAL_DTYPES[field.type])


def parse_datetimes(texts: np.ndarray, unit: str, nulls: np.ndarray | None) -> np.ndarray:
    """ISO 8601 texts (an object array; None or empty for a missing one) as datetime64 of
    `unit`, NaT where null; NumPy parses them, no Python loop per row."""
    texts = np.asarray(texts, dtype=object)
    missing = (texts == None) | (texts == "")  # noqa: E711 (elementwise, not identity)
    if nulls is not None:
        missing |= nulls
    texts = np.where(missing, "NaT", texts)
    return np.array(texts.astype(str), dtype=f"datetime64[{unit}]")
