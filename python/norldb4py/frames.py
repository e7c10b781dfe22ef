"""Data frames and Arrow tables in and out of images: `read_dataframe`,
`read_arrow`, `write_dataframe`, `write_dataframes`.

Needs the extra ``norldb4py[geo]`` (GeoPandas, pandas, pyarrow, shapely).
What the layer blocks do not keep (full column names, dtypes, nulls,
datetimes, the CRS, single or multi geometry types, rows without geometry)
goes into the metadata layer (docs/file-format.md), so that a frame comes
back as it went in."""

from __future__ import annotations

import json
import os
import secrets
import warnings
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np

from . import _build, _fields, _geometry, _metadata, _shapes, core
from ._optional import require
from .database import Database, Layer
from .database import open as open_database

COORDINATE_FORMATS = tuple(_build.COORDINATE_FORMATS)
_INT_LIMIT = 2**53  # integers a float64 field holds exactly
# Where a missing reference leads: a layer no image has.
_NOWHERE = (0xFFFF, 0xFFFFFF)
# A reference names a feature in 24 bits.
_MAX_REFERENCED = 0xFFFFFF
_GEOARROW_NAMES = {0: "geoarrow.point", 5: "geoarrow.multilinestring", 6: "geoarrow.multipolygon"}


# ------------------------------------------------------------------ reading


def _layer_of(source, layer) -> tuple[Layer, Database | None]:
    """The layer to read and the database to close afterwards (None when the caller's)."""
    if isinstance(source, Database):
        return source.layer(layer), None
    if isinstance(source, Layer):
        if layer is not None:
            raise ValueError("layer= is given twice: source is already a Layer")
        return source, None
    db = open_database(source)
    try:
        return db.layer(layer), db
    except BaseException:
        db.close()
        raise


def read_dataframe(
    source: Any,
    layer: str | int | None = None,
    columns: list[str] | None = None,
    bbox: tuple[float, float, float, float] | None = None,
) -> Any:
    """Reads one layer of an image as a `geopandas.GeoDataFrame` (a `pandas.DataFrame` for a
    layer without geometry).

    `source` is a path, a bytes-like image, an open `Database` or a `Layer`;
    `layer` a name or position (the first layer for None); `columns` the columns
    to read, in order (all for None; the geometry always comes); `bbox` a box
    (min x, min y, max x, max y) that keeps only the rows whose geometry's
    bounds meet it, edges included, in row order (ValueError for a box that is
    not 4 finite numbers with min <= max, or on a layer without geometry;
    the frame's index counts the rows kept from 0). Columns come
    back with the names, dtypes and nulls they were written with, the geometry
    with its CRS; an image from elsewhere gives each field its natural dtype
    (integers as their stored width, texts as str, u8n/u16n as float64)."""
    pd = require("pandas", "read_dataframe")
    pa = require("pyarrow", "read_dataframe")
    lyr, owned = _layer_of(source, layer)
    try:
        lyr._check()
        fields = _fields.select(lyr._fields, columns, f"layer {lyr.name!r}")
        rows = lyr._rows_in_bbox(bbox)
        count = len(lyr) if rows is None else len(rows)
        numeric = _fields.read_numeric(lyr._core, fields, 0, count, rows)
        data = {f.column: _pandas_column(pd, pa, lyr._core, f, numeric.get(f.index), count, rows) for f in fields}
        # The columns go into the frame as they are (copy=False): each was made for it.
        if lyr.geometry_type not in ("Point", "LineString", "Polygon"):
            return pd.DataFrame(data, index=pd.RangeIndex(count), copy=False)
        gpd = require("geopandas", "read_dataframe")
        geometries = _shapes.to_shapely(_geometry.read_geometries(lyr._core, 0, count, rows), lyr._meta, 0, rows)
        name = lyr.geometry_column
        crs = _crs(lyr.crs)
        data[name] = gpd.array.from_shapely(geometries, crs=crs)
        order = lyr._meta.columns if lyr._meta is not None and lyr._meta.columns else None
        if order is not None and columns is None and set(order) == set(data):
            data = {column: data[column] for column in order}
        return gpd.GeoDataFrame(data, index=pd.RangeIndex(count), geometry=name, crs=crs, copy=False)
    finally:
        if owned is not None:
            owned.close()


def read_arrow(
    source: Any,
    layer: str | int | None = None,
    columns: list[str] | None = None,
    bbox: tuple[float, float, float, float] | None = None,
) -> Any:
    """Reads one layer of an image as a `pyarrow.Table`.

    Arguments as for `read_dataframe`. Columns keep their nulls; the geometry
    column is GeoArrow's native encoding (interleaved coordinates:
    geoarrow.point, geoarrow.multilinestring or geoarrow.multipolygon) with
    the extension name and metadata, the CRS as PROJJSON, in its field
    metadata; a row without geometry is null."""
    pa = require("pyarrow", "read_arrow")
    lyr, owned = _layer_of(source, layer)
    try:
        lyr._check()
        fields = _fields.select(lyr._fields, columns, f"layer {lyr.name!r}")
        rows = lyr._rows_in_bbox(bbox)
        count = len(lyr) if rows is None else len(rows)
        numeric = _fields.read_numeric(lyr._core, fields, 0, count, rows)
        arrays, schema_fields = [], []
        for f in fields:
            array = _arrow_column(pa, lyr._core, f, numeric.get(f.index), count, rows)
            arrays.append(array)
            schema_fields.append(pa.field(f.column, array.type))
        if lyr.geometry_type in ("Point", "LineString", "Polygon"):
            array, field = _geoarrow(pa, lyr, count, rows)
            names = [f.name for f in schema_fields]
            position = len(arrays)
            order = lyr._meta.columns if lyr._meta is not None and lyr._meta.columns else None
            if (
                order is not None
                and columns is None
                and field.name in order
                and set(order) == set(names) | {field.name}
            ):
                position = order.index(field.name)
            arrays.insert(position, array)
            schema_fields.insert(position, field)
        return pa.Table.from_arrays(arrays, schema=pa.schema(schema_fields))
    finally:
        if owned is not None:
            owned.close()


def _crs(text: str | None):
    """The CRS for GeoPandas: by its authority code where that names it exactly (as
    GeoPandas shows CRSs read from files), else as recorded."""
    if text is None:
        return None
    pyproj = require("pyproj", "read_dataframe")
    crs = pyproj.CRS.from_user_input(text)
    authority = crs.to_authority(min_confidence=100)
    if authority is not None:
        by_code = pyproj.CRS.from_user_input(":".join(authority))
        if by_code == crs:
            return by_code
    return crs


def _nulls(f: _fields.Field, count: int, rows) -> np.ndarray | None:
    if f.meta is None or f.meta.nulls is None or not f.meta.nulls.any():
        return None
    return _fields.pick(f.meta.nulls, 0, count, rows)


def _arrow_texts(pa, layer: core.KyLayerTable, f: _fields.Field, count: int, nulls, rows):
    column = _fields.string_column(layer, f.index, 0, count, rows) if f.type == core.ftSTR else None
    if column is None:
        texts = _fields.read_texts(layer, f, 0, count, rows) if count else []
        array = pa.array(texts, pa.string())
        return array if nulls is None else pa.array(texts, pa.string(), mask=nulls)
    offsets, data = column
    kind = pa.string() if offsets[-1] < 2**31 else pa.large_string()
    offsets = offsets.astype(np.int32 if kind == pa.string() else np.int64)
    validity = None if nulls is None else pa.py_buffer(np.packbits(~nulls, bitorder="little"))
    array = pa.Array.from_buffers(
        kind, count, [validity, pa.py_buffer(offsets), pa.py_buffer(data)], null_count=-1 if nulls is not None else 0
    )
    try:
        array.validate(full=True)
    except pa.ArrowInvalid:
        raise ValueError(f"field {f.stored!r} holds text that is not UTF-8") from None
    return array


def _time_unit(dtype: str) -> tuple[str, str | None]:
    """(unit, time zone) of a datetime64 dtype text such as "datetime64[ns, UTC]"."""
    inner = dtype[dtype.index("[") + 1 : dtype.rindex("]")] if "[" in dtype else "ns"
    unit, _, tz = inner.partition(",")
    return unit.strip(), (tz.strip() or None)


def _datetimes(pa, texts, dtype: str, nulls) -> np.ndarray:
    """A text column of ISO 8601 datetimes (an Arrow string array) as datetime64 of the
    dtype's unit, NaT where null or empty: Arrow parses them, else NumPy does."""
    import pyarrow.compute as pc

    unit = _time_unit(dtype)[0]
    try:
        texts = pc.if_else(pc.equal(texts, ""), pa.scalar(None, texts.type), texts)
        return pc.cast(texts, pa.timestamp(unit)).to_numpy(zero_copy_only=False)
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return _fields.parse_datetimes(texts.to_numpy(zero_copy_only=False), unit, nulls)


def _pandas_column(pd, pa, layer: core.KyLayerTable, f: _fields.Field, numeric, count: int, rows):
    try:
        return _restored_column(pd, pa, layer, f, numeric, count, rows, f.meta.dtype if f.meta is not None else None)
    except (TypeError, ValueError) as e:
        if isinstance(e, ValueError) and "UTF-8" in str(e):
            raise
        # A recorded dtype this version cannot make: the field's own values.
        return _restored_column(pd, pa, layer, f, numeric, count, rows, None)


def _restored_column(pd, pa, layer: core.KyLayerTable, f: _fields.Field, numeric, count: int, rows, dtype: str | None):
    nulls = _nulls(f, count, rows)
    if f.type in _fields.NATURAL_DTYPES:
        values = _fields.numeric_values(f, numeric)
        if dtype is None:
            return values
        if dtype == "boolean":
            return pd.arrays.BooleanArray(values.astype(bool), np.zeros(count, bool) if nulls is None else nulls)
        if dtype[:1] in ("I", "U", "F"):  # pandas' nullable Int64, UInt8, Float64, ...
            mask = np.zeros(count, bool) if nulls is None else nulls
            numpy_type = np.dtype(dtype.lower())
            array_type = pd.arrays.FloatingArray if numpy_type.kind == "f" else pd.arrays.IntegerArray
            return array_type(values.astype(numpy_type), mask)
        try:
            return values.astype(np.dtype(dtype))
        except TypeError:
            return pd.array(values).astype(dtype)
    if f.type in _fields.TEXT_TYPES:
        array = _arrow_texts(pa, layer, f, count, nulls, rows)
        if dtype is not None and dtype.startswith("datetime64"):
            values = _datetimes(pa, array, dtype, nulls)
            series = pd.Series(values)
            _, tz = _time_unit(dtype)
            return series.dt.tz_localize("UTC").dt.tz_convert(tz) if tz else series
        if dtype == "object":
            return pd.Series(array.to_numpy(zero_copy_only=False), dtype=object)
        series = array.to_pandas()
        if dtype is None or dtype == str(series.dtype):
            return series
        try:
            return series.astype(dtype)
        except (TypeError, ValueError):
            return series
    return _fields.read_other(layer, f, 0, count, rows)


def _arrow_column(pa, layer: core.KyLayerTable, f: _fields.Field, numeric, count: int, rows):
    try:
        return _arrow_restored(pa, layer, f, numeric, count, rows, f.meta.dtype if f.meta is not None else None)
    except (TypeError, ValueError, pa.ArrowException) as e:
        if isinstance(e, ValueError) and "UTF-8" in str(e):
            raise
        return _arrow_restored(pa, layer, f, numeric, count, rows, None)


def _arrow_restored(pa, layer: core.KyLayerTable, f: _fields.Field, numeric, count: int, rows, dtype: str | None):
    nulls = _nulls(f, count, rows)
    if f.type in _fields.NATURAL_DTYPES:
        values = _fields.numeric_values(f, numeric)
        if dtype is not None:
            lower = "bool" if dtype == "boolean" else dtype.lower()
            try:
                values = values.astype(np.dtype(lower))
            except TypeError:
                pass
        return pa.array(values, mask=nulls)
    if f.type in _fields.TEXT_TYPES:
        array = _arrow_texts(pa, layer, f, count, nulls, rows)
        if dtype is not None and dtype.startswith("datetime64"):
            unit, tz = _time_unit(dtype)
            values = _datetimes(pa, array, dtype, nulls)
            return pa.array(values, type=pa.timestamp(unit, tz=tz), mask=nulls)
        if dtype == "category":
            return array.dictionary_encode()
        return array
    values = _fields.read_other(layer, f, 0, count, rows)
    return pa.array(values.tolist())


def _crs_json(crs: str | None):
    if crs is None:
        return None
    try:
        return json.loads(crs)
    except ValueError:
        return crs


def _geoarrow(pa, lyr: Layer, count: int, rows):
    geometry_type, coords, offsets = _geometry.read_geometries(lyr._core, 0, count, rows)
    meta = lyr._meta
    nulls = None
    if meta is not None and meta.geometry_nulls is not None:
        nulls = _fields.pick(meta.geometry_nulls, 0, count, rows)
    vertices = pa.FixedSizeListArray.from_arrays(
        pa.array(np.ascontiguousarray(coords).reshape(-1)),
        type=pa.list_(pa.field("xy", pa.float64(), nullable=False), 2),
    )
    if geometry_type == 0:
        array = (
            vertices
            if nulls is None
            else pa.FixedSizeListArray.from_arrays(vertices.values, type=vertices.type, mask=pa.array(nulls))
        )
    else:
        names = ["vertices", "linestrings"] if geometry_type == 5 else ["vertices", "rings", "polygons"]
        array = vertices
        for level, (offset, name) in enumerate(zip(offsets, names)):
            last = level == len(offsets) - 1
            kind = pa.list_(pa.field(name, array.type, nullable=False))
            mask = pa.array(nulls) if last and nulls is not None else None
            array = pa.ListArray.from_arrays(pa.array(np.asarray(offset, np.int32)), array, type=kind, mask=mask)
    extension = {}
    crs = _crs_json(lyr.crs)
    if crs is not None:
        extension["crs"] = crs
        if isinstance(crs, dict):
            extension["crs_type"] = "projjson"
    metadata = {
        "ARROW:extension:name": _GEOARROW_NAMES[geometry_type],
        "ARROW:extension:metadata": json.dumps(extension),
    }
    return array, pa.field(lyr.geometry_column, array.type, nullable=True, metadata=metadata)


# ------------------------------------------------------------------ writing


def _frame(df: Any, pd, where: str):
    """(pandas DataFrame of the attribute columns, geometry column name or None, shapely
    geometries or None, CRS text or None, column order) of a GeoDataFrame, a DataFrame or
    a pyarrow Table."""
    if type(df).__module__.startswith("pyarrow"):
        gpd = require("geopandas", "writing a pyarrow table")
        try:
            df = gpd.GeoDataFrame.from_arrow(df)
        except ValueError:
            df = df.to_pandas()
    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"{where}: expected a GeoDataFrame, DataFrame or pyarrow Table, not {type(df).__name__}")
    order = [str(c) for c in df.columns]
    geometry_name = None
    if hasattr(df, "_geometry_column_name") and df._geometry_column_name in df.columns:
        geometry_name = df._geometry_column_name
    if geometry_name is None:
        return df, None, None, None, order
    geometry = df[geometry_name]
    crs = geometry.crs.to_json() if getattr(geometry, "crs", None) is not None else None
    attributes = df.drop(columns=[geometry_name])
    # Other geometry columns of a GeoDataFrame have no field type.
    return attributes, str(geometry_name), np.asarray(geometry.array, dtype=object), crs, order


def _skip_or_raise(on_invalid: str, where: str, message: str) -> None:
    if on_invalid != "skip":
        raise ValueError(f"{where}: {message}; pass on_invalid='skip' to leave the column out")
    warnings.warn(f"{where}: column left out: {message}", UserWarning, stacklevel=5)


def _integer_type(values: np.ndarray, present: np.ndarray):
    """The narrowest field type holding every present value exactly, or None."""
    if not present.any():
        return core.ftU8
    lo, hi = int(values[present].min()), int(values[present].max())
    if lo >= 0:
        for ftype, top in ((core.ftU8, 0xFF), (core.ftU16, 0xFFFF), (core.ftU32, 0xFFFFFFFF)):
            if hi <= top:
                return ftype
    elif -(2**31) <= lo and hi < 2**31:
        return core.ftI32
    if -_INT_LIMIT <= lo and hi <= _INT_LIMIT:
        return core.ftF64
    return None


def _plan_column(pd, pa, name: str, series, on_invalid: str, where: str, layer_rows: list[int]):
    """(field type, stored values, nulls, dtype text) of one column, or None when it is left out.
    `layer_rows` are the row counts of the image's layers, which references must lead into."""
    import pyarrow.compute as pc

    types = pd.api.types
    dtype = series.dtype
    dtype_text = str(dtype)
    where = f"{where}, column {name!r}"
    isna = series.isna().to_numpy(dtype=bool)
    nulls = isna if isna.any() else None
    if types.is_bool_dtype(dtype):
        values = series.to_numpy(dtype=np.uint8, na_value=0)
        return core.ftU8, values, nulls, dtype_text
    if types.is_integer_dtype(dtype):
        unsigned = types.is_unsigned_integer_dtype(dtype)
        values = series.to_numpy(dtype=np.uint64 if unsigned else np.int64, na_value=0)
        ftype = _integer_type(values, ~isna)
        if ftype is None:
            big = np.nonzero(~isna & ((values > _INT_LIMIT) if unsigned else (np.abs(values) > _INT_LIMIT)))[0]
            row = int(big[0]) if len(big) else 0
            _skip_or_raise(
                on_invalid,
                where,
                f"row {row}: the integer {int(values[row])} is beyond what a field holds (integers up to 2**53 in f64)",
            )
            return None
        return ftype, values, nulls, dtype_text
    if types.is_float_dtype(dtype):
        values = series.to_numpy(dtype=np.float64, na_value=np.nan)
        ftype = (
            core.ftF32
            if np.dtype(dtype.numpy_dtype if hasattr(dtype, "numpy_dtype") else dtype).itemsize <= 4
            else core.ftF64
        )
        # NaN is the null of a NumPy float column and is stored as such.
        return ftype, values, nulls if isinstance(dtype, pd.api.extensions.ExtensionDtype) else None, dtype_text
    if types.is_datetime64_any_dtype(dtype):
        unit = getattr(dtype, "unit", None) or np.datetime_data(dtype)[0]
        if getattr(dtype, "tz", None) is not None:
            series = series.dt.tz_convert("UTC").dt.tz_localize(None)
        values = series.to_numpy(dtype=f"datetime64[{unit}]")
        # Arrow writes the texts np.datetime_as_string would, without a str per row.
        texts = pc.strftime(pa.array(values, mask=isna), format="%Y-%m-%dT%H:%M:%S")
        return core.ftSTR, _build.utf8_column(texts), nulls, dtype_text
    if isinstance(dtype, pd.CategoricalDtype):
        if types.infer_dtype(dtype.categories, skipna=True) not in ("string", "empty"):
            _skip_or_raise(on_invalid, where, "categories that are not texts")
            return None
        return (
            core.ftSTR,
            _build.utf8_column(pa.array(series.astype(object), pa.large_string(), from_pandas=True)),
            nulls,
            dtype_text,
        )
    if types.is_string_dtype(dtype) and types.infer_dtype(series, skipna=True) in ("string", "empty"):
        return core.ftSTR, _build.utf8_column(pa.array(series, pa.large_string(), from_pandas=True)), nulls, dtype_text
    kind = types.infer_dtype(series, skipna=True)
    nullable = {"boolean": "boolean", "integer": "Int64", "floating": "Float64", "mixed-integer-float": "Float64"}
    if types.is_object_dtype(dtype) and kind in nullable:
        # Objects standing for numbers with gaps (what a nullable Arrow column becomes in
        # pandas): stored as the nullable dtype they mean.
        return _plan_column(
            pd, pa, name, series.astype(nullable[kind]), on_invalid, where.rsplit(", column ", 1)[0], layer_rows
        )
    if types.is_object_dtype(dtype) and kind == "mixed":
        references = _references(series.to_numpy(dtype=object), isna)
        if references is not None:
            problem = _reference_problem(references, ~isna, layer_rows)
            if problem is not None:
                _skip_or_raise(on_invalid, where, problem)
                return None
            return core.ftREF, references, nulls, dtype_text
    _skip_or_raise(on_invalid, where, f"values of dtype {dtype_text} ({kind}) have no field type")
    return None


def _references(values: np.ndarray, isna: np.ndarray) -> np.ndarray | None:
    """An object column of feature references as read_dataframe gives them ((layer index,
    feature index) pairs, None where a reference leads nowhere) as an (n, 2) int64 array
    with _NOWHERE for the missing ones; None when the values are something else."""
    try:
        pairs = np.array(values[~isna].tolist())
    except (TypeError, ValueError):  # pairs of pairs, ragged sequences
        return None
    if pairs.ndim != 2 or pairs.shape[1] != 2 or pairs.dtype.kind not in "iu" or not len(pairs):
        return None
    out = np.empty((len(values), 2), np.int64)
    out[:] = _NOWHERE
    out[~isna] = pairs
    return out


def _reference_problem(references: np.ndarray, present: np.ndarray, layer_rows: list[int]) -> str | None:
    """What is wrong with the first reference that leads outside the image's layers, or None."""
    layers, features = references[:, 0], references[:, 1]
    rows = np.asarray(layer_rows + [0], np.int64)  # a layer past the last has no rows
    beyond = present & ((layers < 0) | (layers >= len(layer_rows)))
    unnamed = present & ~beyond & (features > _MAX_REFERENCED)
    wrong = beyond | unnamed | (present & ((features < 0) | (features >= rows[np.clip(layers, 0, len(layer_rows))])))
    if not wrong.any():
        return None
    row = int(np.nonzero(wrong)[0][0])
    layer, feature = (int(v) for v in references[row])
    if beyond[row]:
        return f"row {row}: a reference to layer {layer}, and the image has {len(layer_rows)} layers"
    if unnamed[row]:
        return f"row {row}: a reference to feature {feature}, and a reference names features up to {_MAX_REFERENCED}"
    return f"row {row}: a reference to feature {feature} of layer {layer}, which has {layer_rows[layer]} rows"


def _layer_data(
    pd, pa, name: str, stored_name: str, df: Any, coords: str, boxes: bool, extent, on_invalid: str, layer_rows
):
    where = f"layer {name!r}"
    attributes, geometry_name, geometries, crs, order = _frame(df, pd, where)
    planned = []
    for column in attributes.columns:
        plan = _plan_column(pd, pa, str(column), attributes[column], on_invalid, where, layer_rows)
        if plan is not None:
            planned.append((str(column), plan))
    stored = _build.unique_names([c for c, _ in planned], _build.MAX_FIELD_NAME, "field")
    rows = len(attributes)
    data = _build.LayerData(stored_name, rows)
    meta = _metadata.LayerMeta(name=name, crs=crs, columns=order)
    for short, (column, (ftype, values, nulls, dtype_text)) in zip(stored, planned):
        data.fields.append(_build.FieldData(short, ftype, values))
        meta.fields[short] = _metadata.FieldMeta(column, dtype_text, nulls)
    if geometries is not None:
        plan = _shapes.plan(geometries, on_invalid, where)
        data.kind = plan.kind
        data.ragged = plan.ragged
        data.coordinate_format = _build.COORDINATE_FORMATS[coords]
        data.boxes = boxes
        data.extent = tuple(float(v) for v in extent) if extent is not None else _build.extent_of(plan.ragged[1])
        if plan.kind == core.gtPoint:
            # A point chunk always holds a vertex, and the quantised formats have no code for
            # NaN: rows without a point get the extent's corner, the metadata says which.
            geometry_type, xy, offsets = plan.ragged
            nowhere = ~np.isfinite(xy).all(axis=1)
            if nowhere.any():
                xy = xy.copy()
                xy[nowhere] = data.extent[:2]
                data.ragged = (geometry_type, xy, offsets)
                meta.geometry_empty = nowhere & ~plan.nulls
        meta.geometry_column = geometry_name
        meta.geometry_types = plan.types
        meta.multi = plan.multi
        meta.geometry_nulls = plan.nulls
    else:
        meta.columns = order
    return data, meta


def write_dataframes(
    frames: Mapping[str, Any],
    path: str | os.PathLike | None = None,
    *,
    coords: str = "tx24",
    boxes: bool = True,
    extent: tuple[float, float, float, float] | None = None,
    on_invalid: str = "raise",
    progress: Callable[[int], None] | None = None,
) -> bytes | None:
    """Writes several frames into one image, one layer each, in the order given.

    `frames` maps layer names to GeoDataFrames, DataFrames (a table layer) or
    pyarrow Tables (with a GeoArrow or WKB geometry column). `coords` is the
    coordinate format, one of "f32", "f64" (exact), "tx16", "tx24", "tx32"
    (codes over the layer extent: within one quantum); `boxes` stores a 16-bit
    box before every line and polygon; `extent` the box the codes map onto
    (the data's bounds for None). What the format cannot hold (a multi-point,
    a collection, a part of more than 65535 vertices, Z values, a 64-bit
    integer beyond 2**53, a column of objects) raises ValueError naming the
    column or row, or with `on_invalid="skip"` is left out with a warning.
    A column of feature references as `read_dataframe` gives them back
    ((layer index, feature index) pairs, None where a reference leads
    nowhere; a layer's index is its position in `frames`) is stored as
    references; one that leads outside the image is refused the same way.
    `progress`, when given, is called with a number of rows done now and then.
    The frame's index is not stored: frames come back with a RangeIndex.

    Writes the image to `path` (replacing the file whole) and returns None,
    or returns it as bytes when `path` is None."""
    pd = require("pandas", "write_dataframes")
    pa = require("pyarrow", "write_dataframes")
    if coords not in _build.COORDINATE_FORMATS:
        raise ValueError(f"coords must be one of {', '.join(_build.COORDINATE_FORMATS)}, not {coords!r}")
    if on_invalid not in ("raise", "skip"):
        raise ValueError(f"on_invalid must be 'raise' or 'skip', not {on_invalid!r}")
    names = [str(n) for n in frames]
    if len(set(names)) != len(names):
        raise ValueError("layer names must differ")
    if _metadata.LAYER_NAME in names:
        raise ValueError(f"{_metadata.LAYER_NAME!r} is the name of the metadata layer")
    stored = _build.unique_names(names, _build.MAX_LAYER_NAME, "layer")
    layer_rows = [len(frames[name]) for name in frames]
    layers, metas = [], {}
    # Taking geometries apart makes a shapely object per part (rings, members).
    with _shapes.collector_paused():
        for i, (name, short) in enumerate(zip(names, stored)):
            data, meta = _layer_data(pd, pa, name, short, frames[name], coords, boxes, extent, on_invalid, layer_rows)
            layers.append(data)
            metas[i] = meta
    image = _build.build_image(layers, metas, progress)
    if path is None:
        return bytes(image)
    _write_file(os.fspath(path), image)
    return None


def write_dataframe(
    df: Any,
    path: str | os.PathLike | None = None,
    layer: str | None = None,
    *,
    coords: str = "tx24",
    boxes: bool = True,
    extent: tuple[float, float, float, float] | None = None,
    on_invalid: str = "raise",
) -> bytes | None:
    """Writes one GeoDataFrame, DataFrame or pyarrow Table as a one-layer image.

    `layer` names the layer (the file name without its suffix for None, or
    "layer" without a path). Everything else as for `write_dataframes`:
    writes to `path` and returns None, or returns the image as bytes."""
    if layer is None:
        layer = os.path.splitext(os.path.basename(os.fspath(path)))[0] if path is not None else "layer"
    return write_dataframes({layer: df}, path, coords=coords, boxes=boxes, extent=extent, on_invalid=on_invalid)


def _write_file(path: str, image: bytearray) -> None:
    """Writes the image beside its destination and moves it into place, so that a
    failure never leaves half an image under the name."""
    temporary = f"{path}.{os.getpid()}.{secrets.token_hex(4)}.tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(image)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise
