"""The metadata layer: what a data frame holds beyond the layer blocks (full
column names, dtypes, nulls, the CRS, the geometry column), kept in one
ordinary table layer at the end of the image. docs/file-format.md, "The
metadata layer", describes it for readers in other languages.

The layer is named ``norldb:metadata``, has no geometry and four fields:
``layer`` (u32, the index of the layer a row describes), ``field`` (str, a
field name of that layer as stored, empty for the layer itself), ``key`` and
``value`` (str). Bitmaps (one bit per row, bit i of byte i // 8 being row i,
least significant bit first) are written in base64."""

from __future__ import annotations

import base64
import json
from dataclasses import dataclass, field

import numpy as np

from . import core

LAYER_NAME = "norldb:metadata"
FIELDS = (("layer", core.ftU32), ("field", core.ftSTR), ("key", core.ftSTR), ("value", core.ftSTR))
VERSION = "1"
# The `layer` value of the rows about the image as a whole.
IMAGE = 0xFFFFFFFF


@dataclass
class FieldMeta:
    """What a field's column was: its full name, its dtype and its null rows."""

    name: str
    dtype: str | None = None
    nulls: np.ndarray | None = None  # bool per row, None when no row is null


@dataclass
class LayerMeta:
    name: str
    crs: str | None = None  # PROJJSON (or any text pyproj reads)
    geometry_column: str | None = None
    geometry_types: list[str] = field(default_factory=list)  # e.g. ["Polygon", "MultiPolygon"]
    multi: np.ndarray | None = None  # bool per row: the multi type, when the types are mixed
    geometry_nulls: np.ndarray | None = None  # bool per row: no geometry (not an empty one)
    geometry_empty: np.ndarray | None = None  # bool per row of a point layer: an empty point
    columns: list[str] | None = None  # every column in frame order, the geometry's included
    fields: dict[str, FieldMeta] = field(default_factory=dict)  # by the field name as stored


def encode_bitmap(mask: np.ndarray) -> str:
    return base64.b64encode(np.packbits(np.asarray(mask, bool), bitorder="little").tobytes()).decode("ascii")


def decode_bitmap(text: str, rows: int) -> np.ndarray:
    bits = np.frombuffer(base64.b64decode(text), np.uint8)
    mask = np.unpackbits(bits, count=min(rows, 8 * len(bits)), bitorder="little").astype(bool)
    if len(mask) < rows:
        mask = np.concatenate([mask, np.zeros(rows - len(mask), bool)])
    return mask


def rows_of(metas: dict[int, LayerMeta]) -> tuple[np.ndarray, list[str], list[str], list[str]]:
    """The metadata layer's columns (layer, field, key, value) for the layers in `metas`."""
    rows = [(IMAGE, "", "version", VERSION)]
    for index, m in sorted(metas.items()):
        rows.append((index, "", "name", m.name))
        if m.crs is not None:
            rows.append((index, "", "crs", m.crs))
        if m.geometry_column is not None:
            rows.append((index, "", "geometry", m.geometry_column))
            rows.append((index, "", "geometry_types", ",".join(m.geometry_types)))
        if m.multi is not None and m.multi.any():
            rows.append((index, "", "multi", encode_bitmap(m.multi)))
        if m.geometry_nulls is not None and m.geometry_nulls.any():
            rows.append((index, "", "geometry_nulls", encode_bitmap(m.geometry_nulls)))
        if m.geometry_empty is not None and m.geometry_empty.any():
            rows.append((index, "", "geometry_empty", encode_bitmap(m.geometry_empty)))
        if m.columns is not None:
            rows.append((index, "", "columns", json.dumps(m.columns, ensure_ascii=False)))
        for stored, f in m.fields.items():
            rows.append((index, stored, "name", f.name))
            if f.dtype is not None:
                rows.append((index, stored, "dtype", f.dtype))
            if f.nulls is not None and f.nulls.any():
                rows.append((index, stored, "nulls", encode_bitmap(f.nulls)))
    layers, fields, keys, values = zip(*rows)
    return np.array(layers, np.uint32), list(fields), list(keys), list(values)


def is_metadata_layer(layer: core.KyLayerTable) -> bool:
    if layer.name() != LAYER_NAME or layer.get_geometry_type() != core.gtNone:
        return False
    defs = [tuple(layer.get_field_defn(f)[:2]) for f in range(layer.get_field_count())]
    return defs == list(FIELDS)


def parse(layer: core.KyLayerTable, row_counts: list[int]) -> dict[int, LayerMeta]:
    """The metadata of each layer, by layer index, from the metadata layer's rows;
    `row_counts` are the layers' feature counts (for the bitmaps). Rows that name no
    layer or an unknown key are left aside, so later versions can add keys."""
    count = layer.get_feature_count()
    index = layer.get_fields_as_doubles(np.array([0], np.uint32), 0, count)[:, 0].astype(np.int64)
    fields, keys, values = (layer.get_strings(f, 0, count) for f in (1, 2, 3))
    metas: dict[int, LayerMeta] = {}
    for i, stored, key, value in zip(index.tolist(), fields, keys, values):
        if not 0 <= i < len(row_counts) or key is None or value is None:
            continue
        try:
            _apply(metas, i, row_counts[i], stored, key, value)
        except ValueError:
            continue  # a value this version cannot parse: the layer reads as if it had none
    return metas


def _apply(metas: dict[int, LayerMeta], i: int, rows: int, stored: str | None, key: str, value: str) -> None:
    m = metas.setdefault(i, LayerMeta(name=""))
    if stored:
        f = m.fields.setdefault(stored, FieldMeta(name=stored))
        if key == "name":
            f.name = value
        elif key == "dtype":
            f.dtype = value
        elif key == "nulls":
            f.nulls = decode_bitmap(value, rows)
        return
    if key == "name":
        m.name = value
    elif key == "crs":
        m.crs = value
    elif key == "geometry":
        m.geometry_column = value
    elif key == "geometry_types":
        m.geometry_types = [t for t in value.split(",") if t]
    elif key == "multi":
        m.multi = decode_bitmap(value, rows)
    elif key == "geometry_nulls":
        m.geometry_nulls = decode_bitmap(value, rows)
    elif key == "geometry_empty":
        m.geometry_empty = decode_bitmap(value, rows)
    elif key == "columns":
        columns = json.loads(value)
        if isinstance(columns, list) and all(isinstance(c, str) for c in columns):
            m.columns = columns
