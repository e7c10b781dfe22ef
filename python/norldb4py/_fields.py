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


def read_numeric(layer: core.KyLayerTable, fields: list[Field], first: int, count: int) -> dict[int, np.ndarray]:
    """The numeric fields among `fields` as float64 arrays, by field index: one batch read."""
    numeric = [f for f in fields if f.type in NATURAL_DTYPES]
    if not numeric or count == 0:
        return {f.index: np.empty(0) for f in numeric}
    values = layer.get_fields_as_doubles(np.array([f.index for f in numeric], np.uint32), first, count)
    return {f.index: values[:, k] for k, f in enumerate(numeric)}


def string_column(layer: core.KyLayerTable, field: int, first: int, count: int):
    """(offsets as int64 from 0, UTF-8 bytes) of rows first .. first + count - 1 of a string
    column, copied out of the image; None for a field that is not a string column."""
    offsets_view = layer.get_string_column_offsets(field)
    if offsets_view.size == 0:
        return None
    offsets = offsets_view.as_array(np.uint32)[first : first + count + 1].astype(np.int64)
    data = layer.get_string_column_data(field).as_array(np.uint8)[offsets[0] : offsets[-1]].copy()
    return offsets - offsets[0], data


def read_texts(layer: core.KyLayerTable, field: Field, first: int, count: int) -> list:
    """The texts of a field as a list of str (None where a row has none)."""
    if field.type == core.ftWSTR:
        # No batch read of wide texts: one handle per row.
        return [layer.tryGetFeature(first + i).get_field_as_wstring(field.index) for i in range(count)]
    return layer.get_strings(field.index, first, count)


def read_other(layer: core.KyLayerTable, field: Field, first: int, count: int) -> np.ndarray:
    """References as (layer, feature) tuples (None for a reference to no layer) and lists as
    arrays of their elements, one row at a time: the reader has no batch read for them."""
    out = np.empty(count, object)
    for i in range(count):
        feature = layer.tryGetFeature(first + i)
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
