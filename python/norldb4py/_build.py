"""Building an image from whole columns: every layer shaped as rows by one
truncate, its geometry set from ragged arrays and each field by one
whole-column call. `write_dataframes` and the tile cutter both build through
`build_image`."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from . import _geometry, _metadata, core
from ._fields import STORED_DTYPES

COORDINATE_FORMATS = {
    "f32": core.cfF32,
    "f64": core.cfF64,
    "tx16": core.cfTx16,
    "tx24": core.cfTx24,
    "tx32": core.cfTx32,
}
# Field names hold at most 15 bytes, layer names 63.
MAX_FIELD_NAME = 15
MAX_LAYER_NAME = 63


@dataclass
class FieldData:
    """One field and its whole column: numbers as an array in the field's stored type (the
    codes for u8n/u16n), texts as (uint32 offsets, uint8 UTF-8 bytes), references as an
    (n, 2) array of layer and feature index (layer 0xFFFF: to nowhere)."""

    name: str  # as stored, at most 15 bytes
    type: int
    values: Any
    lo: float = 0.0
    hi: float = 1.0


@dataclass
class LayerData:
    name: str  # as stored, at most 63 bytes, unique in the image
    rows: int
    kind: int = core.gtNone
    coordinate_format: int = core.cfF64
    boxes: bool = False
    extent: tuple[float, float, float, float] = (0.0, 0.0, 1.0, 1.0)
    ragged: Any = None
    fields: list[FieldData] = field(default_factory=list)


def cut_utf8(text: str, limit: int) -> str:
    """`text` cut to at most `limit` UTF-8 bytes at a whole character."""
    return text.encode("utf-8")[:limit].decode("utf-8", errors="ignore")


def unique_names(names: list[str], limit: int, fallback: str) -> list[str]:
    """Names cut to `limit` UTF-8 bytes and made unique by a number at the end."""
    used: set[str] = set()
    out = []
    for name in names:
        short = cut_utf8(name, limit) or fallback
        base, n = short, 1
        while short in used:
            n += 1
            short = cut_utf8(base, limit - len(str(n)) - 1) + f"~{n}"
        used.add(short)
        out.append(short)
    return out


def extent_of(coords: np.ndarray) -> tuple[float, float, float, float]:
    """The box over every finite vertex, widened where it has no width or height so the
    quantised formats have a scale to map onto; (0, 0, 1, 1) without vertices."""
    xy = np.asarray(coords, np.float64).reshape(-1, 2)
    if not np.isfinite(xy).all():  # one flat pass; rows with NaN are rare (empty points)
        xy = xy[np.isfinite(xy).all(axis=1)]
    if len(xy) == 0:
        return 0.0, 0.0, 1.0, 1.0
    # Each coordinate's column reduced on its own runs faster than a reduction along axis 0.
    minx, maxx = float(xy[:, 0].min()), float(xy[:, 0].max())
    miny, maxy = float(xy[:, 1].min()), float(xy[:, 1].max())
    if maxx <= minx:
        minx, maxx = minx - 0.5, maxx + 0.5
    if maxy <= miny:
        miny, maxy = miny - 0.5, maxy + 0.5
    return float(minx), float(miny), float(maxx), float(maxy)


def utf8_column(texts) -> tuple[np.ndarray, np.ndarray]:
    """(uint32 offsets, uint8 bytes) of a pyarrow string array (nulls as empty texts)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if isinstance(texts, pa.ChunkedArray):
        texts = texts.combine_chunks()
    texts = pc.fill_null(texts.cast(pa.large_string()), "")
    _, offsets_buffer, data_buffer = texts.buffers()
    offsets = np.frombuffer(offsets_buffer, np.int64)[texts.offset : texts.offset + len(texts) + 1]
    start, end = int(offsets[0]), int(offsets[-1])
    if end - start > 0xFFFFFFFF:
        raise ValueError("more than 4 GiB of text in one column")
    data = np.frombuffer(data_buffer, np.uint8)[start:end] if data_buffer is not None else np.empty(0, np.uint8)
    return (offsets - start).astype(np.uint32), data


def _add_layer(builder: core.KyDatabaseBuild, layer: LayerData, progress=None) -> None:
    out = builder.create_layer_begin(layer.name)
    kind = layer.kind if layer.ragged is not None else core.gtNone
    out.set_geometry_type(
        kind, layer.coordinate_format, bool(layer.boxes) and kind in (core.gtLineString, core.gtPolygon)
    )
    out.set_extent(*layer.extent)
    for f in layer.fields:
        out.add_field(f.name, f.type, f.lo, f.hi)
    _geometry.fill_rows(builder, out, layer.name, layer.rows, layer.ragged if kind != core.gtNone else None, progress)
    for i, f in enumerate(layer.fields):
        if f.type == core.ftSTR:
            offsets, data = f.values
            out.set_string_column_bulk(
                i, np.ascontiguousarray(offsets, np.uint32), np.ascontiguousarray(data, np.uint8)
            )
        elif f.type in STORED_DTYPES:
            if layer.rows:
                out.set_numeric_column_bulk(i, np.ascontiguousarray(f.values, STORED_DTYPES[f.type]))
        elif f.type == core.ftREF:
            # No whole-column setter for references: one call per row.
            for row, (target_layer, target) in enumerate(np.asarray(f.values).tolist()):
                out.update_feature_ref(row, i, core.KyFeatureRef.make(target_layer, target))


def build_image(
    layers: list[LayerData], metas: dict[int, _metadata.LayerMeta] | None = None, progress=None
) -> bytearray:
    """The image of `layers` (and, when `metas` is given, the metadata layer after them)."""
    builder = core.KyDatabaseBuild()
    # Layers are left open: ending one prints its summary on standard output,
    # and an open layer is written all the same.
    for layer in layers:
        _add_layer(builder, layer, progress)
    if metas is not None:
        index, fields, keys, values = _metadata.rows_of(metas)
        meta = LayerData(_metadata.LAYER_NAME, len(index))
        meta.fields = [FieldData("layer", core.ftU32, index)]
        meta.fields += [
            FieldData(name, core.ftSTR, _texts(column))
            for name, column in zip(("field", "key", "value"), (fields, keys, values))
        ]
        _add_layer(builder, meta)
    image = bytearray(builder.byte_length())
    builder.post_into_buffer(image)
    return image


def _texts(texts: list[str]) -> tuple[np.ndarray, np.ndarray]:
    encoded = [t.encode("utf-8") for t in texts]
    offsets = np.zeros(len(encoded) + 1, np.uint32)
    offsets[1:] = np.cumsum(np.array([len(e) for e in encoded], np.int64))
    return offsets, np.frombuffer(b"".join(encoded), np.uint8)
