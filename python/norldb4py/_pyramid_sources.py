"""The sources a tile pyramid is cut from, read one partition at a time.

Every source gives the same four things: its `schema` (the layers every tile
has, known before any row is read), its `extent`, its `partition_count` and
`read(k)`, the layers of partition k as `tiles.SourceLayer`s whose `order`
is each row's place in the source. A partition is a contiguous run of rows,
so sorting by `order` puts a tile's features in source order whatever the
partitioning. Sources pickle small (a path and the partition plan), so the
workers of a cluster read their partitions themselves; a data frame held in
memory travels with them.

A data frame's columns get field types from their dtypes alone (the same in
every partition): booleans u8, unsigned integers of 8, 16, 32 bits u8, u16,
u32, signed ones of 8 to 32 bits i32, 64-bit integers f64 (exact to 2**53,
beyond that refused), floats f32 or f64, texts, categories and datetimes
(ISO 8601, UTC) str. A null becomes 0, NaN or an empty text: a tile keeps
values to draw, not the data's metadata."""

from __future__ import annotations

import math
import os
from typing import Any

import numpy as np

from . import _build, _fields, core, tiles
from ._optional import require
from .database import Database
from .database import open as open_database

# Rows per partition when the caller names no number.
PARTITION_ROWS = 250_000
_INT_LIMIT = 2**53
# Dask partitions have no known offsets: their rows are told apart by partition number
# (high bits) and row in the partition.
_PART_SHIFT = 32


def open_source(source: Any, layer: str | None = None, partitions: int | None = None):
    """The source object for anything `tiles.cut` takes."""
    if isinstance(source, Database):
        return ImageSource(source, partitions)
    if isinstance(source, (bytes, bytearray, memoryview)):
        return ImageSource(source, partitions)
    module = type(source).__module__
    if module.startswith(("dask", "dask_geopandas", "dask_expr")):
        return DaskSource(source, layer)
    if hasattr(source, "columns") and hasattr(source, "iloc"):
        return FrameSource(source, layer or "layer", partitions)
    if not isinstance(source, (str, os.PathLike)):
        raise TypeError(f"cannot cut {type(source).__name__} into tiles")
    path = os.fspath(source)
    if "://" not in path and not os.path.exists(path):
        raise FileNotFoundError(f"{path}: no such file or folder")
    if _is_image(path):
        return ImageSource(path, partitions)
    if _is_parquet(path):
        return ParquetSource(path, partitions)
    return OgrSource(path, layer, partitions)


def _is_image(path: str) -> bool:
    from ._image import MAGIC

    if path.lower().endswith(".norldb"):
        return True
    if "://" in path or os.path.isdir(path):
        return False
    with open(path, "rb") as f:
        return f.read(len(MAGIC)) == MAGIC


def _is_parquet(path: str) -> bool:
    if path.lower().endswith((".parquet", ".geoparquet")):
        return True
    if "://" in path:
        return path.endswith("/")
    return os.path.isdir(path)


def _ranges(total: int, parts: int) -> list[tuple[int, int]]:
    """(first, count) of `parts` contiguous runs of `total` rows, the same size within one."""
    edges = [total * k // parts for k in range(parts + 1)]
    return [(edges[k], edges[k + 1] - edges[k]) for k in range(parts)]


def _default_partitions(rows: int, partitions: int | None) -> int:
    return partitions if partitions is not None else max(1, math.ceil(rows / PARTITION_ROWS))


class _Source:
    schema: list[tiles.LayerSchema]
    partition_count: int

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        """Lets go of what the source holds open."""

    def extent(self) -> tuple[float, float, float, float]:
        raise NotImplementedError

    def read(self, k: int) -> list[tiles.SourceLayer]:
        raise NotImplementedError


# -------------------------------------------------------------------- images


class ImageSource(_Source):
    """A norldb image: partition k holds the k-th run of rows of every layer."""

    def __init__(self, source, partitions: int | None):
        if isinstance(source, Database):
            self._db, self._owned = source, False
            self._location = None  # taken from the database when the source travels
        else:
            self._db, self._owned = open_database(source), True
            # A path as the workers see it, wherever they were started.
            self._location = os.path.abspath(source) if isinstance(source, str) else bytes(source)
        self.schema = [
            tiles.LayerSchema(
                layer.core.name() or "", layer.core.get_geometry_type(), [f._replace(meta=None) for f in layer._fields]
            )
            for layer in self._db.layers
        ]
        counts = [len(layer) for layer in self._db.layers]
        self.partition_count = _default_partitions(max(counts, default=0), partitions)
        self.ranges = [_ranges(n, self.partition_count) for n in counts]
        self._extents = [
            layer.extent for layer in self._db.layers if tiles.has_geometry(layer.core.get_geometry_type())
        ]
        self._source_name = self._db.source

    def __getstate__(self):
        # Workers open the file again, or get the bytes.
        state = dict(self.__dict__)
        if state["_location"] is None:
            db = self._db
            state["_location"] = db.source if db._owner is None else bytes(db._view)
        state["_db"], state["_owned"] = None, False
        return state

    def close(self) -> None:
        if self._owned and self._db is not None:
            self._db.close()
        self._db = None

    def extent(self):
        if not self._extents:
            raise ValueError(f"{self._source_name} has no layer with geometry to cut")
        e = np.array(self._extents)
        return e[:, 0].min(), e[:, 1].min(), e[:, 2].max(), e[:, 3].max()

    def read(self, k: int) -> list[tiles.SourceLayer]:
        db = self._db if self._db is not None else open_database(self._location)
        try:
            return [tiles.SourceLayer.read(db, i, *self.ranges[i][k]) for i in range(len(self.schema))]
        finally:
            if db is not self._db:
                db.close()


# --------------------------------------------------------------- data frames


def plan_fields(columns: list[tuple[str, Any]], where: str) -> list[_fields.Field]:
    """The tile fields of data frame columns, from their dtypes alone."""
    pd = require("pandas", "norldb4py.tiles")
    types = pd.api.types
    stored = _build.unique_names([c for c, _ in columns], _build.MAX_FIELD_NAME, "field")
    out = []
    for i, ((column, dtype), name) in enumerate(zip(columns, stored)):
        if types.is_bool_dtype(dtype):
            ftype = core.ftU8
        elif types.is_integer_dtype(dtype):
            numpy_type = np.dtype(getattr(dtype, "numpy_dtype", dtype))
            if numpy_type.itemsize == 8:
                ftype = core.ftF64
            elif numpy_type.kind == "u":
                ftype = {1: core.ftU8, 2: core.ftU16, 4: core.ftU32}[numpy_type.itemsize]
            else:
                ftype = core.ftI32
        elif types.is_float_dtype(dtype):
            numpy_type = np.dtype(getattr(dtype, "numpy_dtype", dtype))
            ftype = core.ftF32 if numpy_type.itemsize <= 4 else core.ftF64
        elif (
            types.is_datetime64_any_dtype(dtype)
            or isinstance(dtype, pd.CategoricalDtype)
            or types.is_string_dtype(dtype)
            or types.is_object_dtype(dtype)
        ):
            ftype = core.ftSTR
        else:
            raise ValueError(f"{where}, column {column!r}: values of dtype {dtype} have no field type in a tile")
        out.append(_fields.Field(i, name, str(column), ftype, 0.0, 1.0, None))
    return out


def frame_layer(frame: Any, spec: tiles.LayerSchema, geometry: str, order: np.ndarray) -> tiles.SourceLayer:
    """A data frame's rows as a source layer of the planned fields."""
    shapely = require("shapely", "norldb4py.tiles")
    geometries = np.asarray(frame[geometry].array if hasattr(frame[geometry], "array") else frame[geometry], object)
    if len(geometries) and not isinstance(geometries[0], (shapely.Geometry, type(None))):
        geometries = shapely.from_wkb(geometries)
    if shapely.has_z(geometries).any():
        geometries = shapely.force_2d(geometries)
    values = [_column_values(frame[f.column], f, spec.name, order) for f in spec.fields]
    return tiles.SourceLayer(
        spec.name, None, spec.fields, values, geometries, tiles._bounds(shapely, geometries), len(frame), order
    )


def _column_values(series, f: _fields.Field, layer: str, order: np.ndarray) -> np.ndarray:
    pd = require("pandas", "norldb4py.tiles")
    where = f"layer {layer!r}, column {f.column!r}"
    if f.type == core.ftSTR:
        pa = require("pyarrow", "norldb4py.tiles")
        if pd.api.types.is_datetime64_any_dtype(series.dtype):
            if getattr(series.dtype, "tz", None) is not None:
                series = series.dt.tz_convert("UTC").dt.tz_localize(None)
            values = series.to_numpy(dtype="datetime64[ns]")
            texts = np.datetime_as_string(values, unit="auto").astype(object)
            texts[np.isnat(values)] = None
            return texts
        try:
            array = pa.array(series, from_pandas=True)
            if isinstance(array, pa.DictionaryArray):
                array = array.dictionary_decode()
            if not (pa.types.is_string(array.type) or pa.types.is_large_string(array.type)):
                array = array.cast(pa.large_string())
        except (pa.ArrowException, TypeError) as e:
            raise ValueError(f"{where}: values that are not texts ({e})") from None
        return array.to_numpy(zero_copy_only=False)
    if f.type in (core.ftF32, core.ftF64) and pd.api.types.is_float_dtype(series.dtype):
        return series.to_numpy(dtype=np.float64, na_value=np.nan).astype(_fields.STORED_DTYPES[f.type])
    values = series.to_numpy(
        dtype=np.uint64 if pd.api.types.is_unsigned_integer_dtype(series.dtype) else np.int64, na_value=0
    )
    if f.type == core.ftF64:
        big = np.nonzero(
            values.astype(np.float64) > _INT_LIMIT if values.dtype == np.uint64 else np.abs(values) > _INT_LIMIT
        )[0]
        if len(big):
            raise ValueError(f"{where}: the integer {int(values[big[0]])} is beyond what a field holds (2**53)")
    return values.astype(_fields.STORED_DTYPES[f.type])


class FrameSource(_Source):
    """A GeoDataFrame held in memory, as runs of rows."""

    def __init__(self, frame: Any, name: str, partitions: int | None):
        geometry = getattr(frame, "_geometry_column_name", None)
        if geometry is None or geometry not in frame.columns:
            raise ValueError("cannot cut a data frame without a geometry column into tiles")
        self.frame, self.geometry = frame, geometry
        columns = [(c, frame[c].dtype) for c in frame.columns if c != geometry]
        self.schema = [tiles.LayerSchema(name, None, plan_fields(columns, f"layer {name!r}"))]
        self.partition_count = _default_partitions(len(frame), partitions)
        self.ranges = _ranges(len(frame), self.partition_count)

    def extent(self):
        return _frame_extent(self.frame, self.geometry)

    def read(self, k: int) -> list[tiles.SourceLayer]:
        first, count = self.ranges[k]
        part = self.frame.iloc[first : first + count]
        return [frame_layer(part, self.schema[0], self.geometry, np.arange(first, first + count, dtype=np.int64))]


def _frame_extent(frame, geometry: str):
    shapely = require("shapely", "norldb4py.tiles")
    bounds = tiles._bounds(shapely, np.asarray(frame[geometry].array, object))
    return _union(bounds)


def _union(bounds: np.ndarray):
    bounds = bounds[np.isfinite(bounds).all(axis=1)]
    if len(bounds) == 0:
        raise ValueError("the source has no geometry to cut")
    return bounds[:, 0].min(), bounds[:, 1].min(), bounds[:, 2].max(), bounds[:, 3].max()


# --------------------------------------------------------- files pyogrio reads


class OgrSource(_Source):
    """A file pyogrio reads: every layer (or the one named), each read in runs of rows."""

    def __init__(self, path: str, layer: str | None, partitions: int | None):
        pyogrio = require("pyogrio", "cutting a file into tiles")
        self.path = path if "://" in path else os.path.abspath(path)
        try:
            names = [str(n) for n, _ in pyogrio.list_layers(path)]
        except Exception as e:  # pyogrio's errors for what GDAL cannot open
            raise ValueError(
                f"{path}: not a norldb image, a GeoParquet dataset or a file pyogrio reads ({str(e).splitlines()[0]})"
            ) from None
        if layer is not None:
            if layer not in names:
                raise ValueError(f"{path} has no layer {layer!r} (it has {', '.join(names)})")
            names = [layer]
        self.layers = names
        self.schema, self.geometry, counts, self._bounds = [], [], [], []
        for name in names:
            info = pyogrio.read_info(path, layer=name, force_feature_count=True, force_total_bounds=True)
            columns = list(zip(info["fields"].tolist(), info["dtypes"].tolist()))
            self.schema.append(tiles.LayerSchema(name, None, plan_fields(columns, f"layer {name!r}")))
            counts.append(int(info["features"]))
            self._bounds.append(info.get("total_bounds"))
        self.partition_count = _default_partitions(max(counts, default=0), partitions)
        self.ranges = [_ranges(n, self.partition_count) for n in counts]

    def extent(self):
        bounds = np.array([b for b in self._bounds if b is not None], np.float64).reshape(-1, 4)
        return _union(bounds)

    def read(self, k: int) -> list[tiles.SourceLayer]:
        pyogrio = require("pyogrio", "cutting a file into tiles")
        out = []
        for name, spec, ranges in zip(self.layers, self.schema, self.ranges):
            first, count = ranges[k]
            order = np.arange(first, first + count, dtype=np.int64)
            if count == 0:
                frame = pyogrio.read_dataframe(self.path, layer=name, max_features=1).iloc[:0]
            else:
                frame = pyogrio.read_dataframe(self.path, layer=name, skip_features=first, max_features=count)
            out.append(frame_layer(frame, spec, frame.geometry.name, order))
        return out


# ------------------------------------------------------------------- GeoParquet


class ParquetSource(_Source):
    """A GeoParquet file or a folder of them (local or an fsspec URL), by row groups: files
    in name order, partition k a run of row groups."""

    def __init__(self, path: str, partitions: int | None):
        pq = require("pyarrow.parquet", "cutting GeoParquet into tiles")
        import json

        self.path = path
        fs, root = self._fs()
        if fs.isdir(root):
            files = sorted(
                p for p in fs.find(root) if p.endswith((".parquet", ".geoparquet")) and "/_" not in p[len(root) :]
            )
        else:
            files = [root]
        if not files:
            raise ValueError(f"{path}: no .parquet files")
        self.files = files
        groups = []  # (file index, row group, first row, rows)
        first, schema, boxes = 0, None, []
        for i, name in enumerate(files):
            with fs.open(name, "rb") as f:
                meta = pq.ParquetFile(f).metadata
            file_schema = meta.schema.to_arrow_schema()
            schema = schema or file_schema
            geo = json.loads((file_schema.metadata or {}).get(b"geo", b"{}") or b"{}")
            column = geo.get("columns", {}).get(geo.get("primary_column", "geometry"), {})
            boxes.append(column.get("bbox"))
            for g in range(meta.num_row_groups):
                rows = meta.row_group(g).num_rows
                groups.append((i, g, first, rows))
                first += rows
        geo = json.loads((schema.metadata or {}).get(b"geo", b"{}") or b"{}")
        self.geometry = geo.get("primary_column", "geometry")
        if self.geometry not in schema.names:
            raise ValueError(f"{path}: no geometry column (not GeoParquet)")
        # Every file's bounds from its metadata, when every file has them.
        known = all(b is not None and len(b) == 4 for b in boxes)
        self._bbox = _union(np.array(boxes, np.float64)) if known else None
        table = schema.empty_table().drop_columns([self.geometry])
        columns = [(c, table.column(c).to_pandas().dtype) for c in table.column_names]
        name = os.path.splitext(os.path.basename(path.rstrip("/")))[0] or "layer"
        self.schema = [tiles.LayerSchema(name, None, plan_fields(columns, f"layer {name!r}"))]
        count = len(groups) if partitions is None else max(1, min(partitions, len(groups)))
        self.parts = [groups[a : a + n] for a, n in _ranges(len(groups), count)]
        self.partition_count = len(self.parts)

    def _fs(self):
        if "://" in self.path:
            fsspec = require("fsspec", "reading GeoParquet from a URL", extra="norldb4py[dask]")
            return fsspec.core.url_to_fs(self.path)
        fsspec = None
        try:
            import fsspec  # noqa: F811
        except ImportError:
            pass
        if fsspec is not None:
            return fsspec.filesystem("file"), os.path.abspath(self.path)
        return _LocalFiles(), os.path.abspath(self.path)

    def extent(self):
        if self._bbox is not None:
            return self._bbox
        shapely = require("shapely", "norldb4py.tiles")
        pq = require("pyarrow.parquet", "cutting GeoParquet into tiles")
        fs, _ = self._fs()
        bounds = []
        for name in self.files:
            with fs.open(name, "rb") as f:
                column = pq.read_table(f, columns=[self.geometry]).column(0).to_numpy(zero_copy_only=False)
            bounds.append(tiles._bounds(shapely, shapely.from_wkb(column)))
        return _union(np.concatenate(bounds))

    def read(self, k: int) -> list[tiles.SourceLayer]:
        pq = require("pyarrow.parquet", "cutting GeoParquet into tiles")
        pa = require("pyarrow", "cutting GeoParquet into tiles")
        fs, _ = self._fs()
        tables, orders = [], []
        for i, g, first, rows in self.parts[k]:
            with fs.open(self.files[i], "rb") as f:
                tables.append(pq.ParquetFile(f).read_row_group(g))
            orders.append(np.arange(first, first + rows, dtype=np.int64))
        table = pa.concat_tables(tables) if tables else None
        frame = table.drop_columns([self.geometry]).to_pandas()
        frame[self.geometry] = table.column(self.geometry).to_numpy(zero_copy_only=False)
        order = np.concatenate(orders) if orders else np.empty(0, np.int64)
        return [frame_layer(frame, self.schema[0], self.geometry, order)]


class _LocalFiles:
    """What ParquetSource uses of an fsspec file system, for local files without fsspec."""

    def isdir(self, path: str) -> bool:
        return os.path.isdir(path)

    def find(self, root: str) -> list[str]:
        return [os.path.join(d, n) for d, _, names in os.walk(root) for n in names]

    def open(self, path: str, mode: str):
        return open(path, mode)


# ----------------------------------------------------------- Dask DataFrames


class DaskSource(_Source):
    """A Dask DataFrame of GeoDataFrame partitions (dask-geopandas): its own partitions;
    rows are placed by (partition, row)."""

    def __init__(self, frame: Any, layer: str | None):
        meta = frame._meta
        geometry = getattr(meta, "_geometry_column_name", None)
        if geometry is None:
            geometry = next((c for c in meta.columns if str(meta[c].dtype) == "geometry"), None)
        if geometry is None:
            raise ValueError("cannot cut a Dask DataFrame without a geometry column into tiles")
        self.frame, self.geometry = frame, geometry
        name = layer or "layer"
        columns = [(c, meta[c].dtype) for c in meta.columns if c != geometry]
        self.schema = [tiles.LayerSchema(name, None, plan_fields(columns, f"layer {name!r}"))]
        self.partition_count = frame.npartitions

    def extent(self):
        bounds = self.frame.map_partitions(_partition_bounds, self.geometry, meta=(None, "object"))
        parts = bounds.compute()
        return _union(np.array([b for b in parts if b is not None], np.float64).reshape(-1, 4))

    def read(self, k: int) -> list[tiles.SourceLayer]:
        part = self.frame.partitions[k].compute(scheduler="sync")
        return [layer_of_partition(part, self.schema[0], self.geometry, k)]


def layer_of_partition(part, spec: tiles.LayerSchema, geometry: str, k: int) -> tiles.SourceLayer:
    """Partition k of a Dask DataFrame as a source layer."""
    order = (np.int64(k) << _PART_SHIFT) + np.arange(len(part), dtype=np.int64)
    return frame_layer(part, spec, geometry, order)


def _partition_bounds(part, geometry: str):
    pd = require("pandas", "norldb4py.tiles")
    shapely = require("shapely", "norldb4py.tiles")
    bounds = tiles._bounds(shapely, np.asarray(part[geometry].array, object))
    bounds = bounds[np.isfinite(bounds).all(axis=1)]
    value = (
        None if len(bounds) == 0 else (bounds[:, 0].min(), bounds[:, 1].min(), bounds[:, 2].max(), bounds[:, 3].max())
    )
    return pd.Series([value], dtype=object)
