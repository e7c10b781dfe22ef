"""Opening an image and reading its layers: `open`, `Database`, `Layer`, `Feature`.

A `Database` owns the memory its image lives in (a read-only file mapped into
memory, or the caller's bytes-like object held for as long as it is open) and
the reader over it. Everything it hands out is a copy (arrays, texts,
features) or checks that the database is still open (layers), so nothing
reaches the image's memory after `close()`.

A mapped file must not be truncated or rewritten in place while it is open
(pages read after that may fault); replace it by writing a new file and
renaming it over the old one, as `write_dataframe` does."""

from __future__ import annotations

import builtins
import gc
import mmap
import os
import weakref
from collections.abc import Iterator, Mapping
from typing import Any

import numpy as np

from . import _fields, _geometry, _image, _metadata, _shapes, core
from ._fields import Field

GEOMETRY_TYPE_NAMES = {
    core.gtPoint: "Point",
    core.gtLineString: "LineString",
    core.gtPolygon: "Polygon",
    core.gtAny: "Raw",
}
COORDINATE_FORMAT_NAMES = {
    core.cfF32: "f32",
    core.cfF64: "f64",
    core.cfTx16: "tx16",
    core.cfTx24: "tx24",
    core.cfTx32: "tx32",
}
# Rows per block when features are iterated.
FEATURE_BLOCK = 4096


def open(source: str | os.PathLike | bytes | bytearray | memoryview | Any) -> Database:  # noqa: A001
    """Opens a norldb image.

    `source` is a path (str or os.PathLike), whose file is mapped into memory
    read-only rather than read (pages are read as they are touched; writes the
    reader allows go to a private copy, never to the file), or any bytes-like
    object, which is read in place and kept alive, and unresizable, while the
    database is open.

    Returns a `Database`; use it as a context manager or call `close()`.
    Raises FileNotFoundError for a missing file, ValueError naming the source
    for a file or buffer that holds no valid image, TypeError for anything else."""
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        with builtins.open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            if size == 0:
                raise ValueError(f"{path}: not a norldb image (the file is empty)")
            mapping = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_COPY)
        try:
            return Database._load(memoryview(mapping), repr(path) if isinstance(path, bytes) else path, mapping, None)
        except BaseException:
            mapping.close()
            raise
    try:
        view = memoryview(source)
    except TypeError:
        raise TypeError(f"norldb4py.open() takes a path or a bytes-like object, not {type(source).__name__}") from None
    if not view.c_contiguous:
        view.release()
        raise ValueError("norldb4py.open(): the buffer is not contiguous")
    if view.ndim != 1 or view.itemsize != 1:
        view = view.cast("B")
    return Database._load(view, f"<{type(source).__name__} of {view.nbytes} bytes>", None, source)


def _release(db: core.KyDatabase, cores: list, view: memoryview, mapping: mmap.mmap | None) -> None:
    # The reader goes first: it points into the view's memory. Its layer
    # objects are the database's own (layers reach them through it), so they
    # go before it; a reader whose objects the caller took through `core` is
    # refused with BufferError and freed with the last of them.
    cores.clear()
    try:
        core._norldb4py.delete_KyDatabase(db)
    except BufferError:
        # Objects taken from the reader may be alive only in garbage that the
        # cyclic collector has not reached yet (a traceback, a cycle through a
        # frame): collect it and try once more before refusing.
        gc.collect()
        core._norldb4py.delete_KyDatabase(db)
    view.release()
    if mapping is not None:
        mapping.close()


class Database:
    """An open norldb image: its layers by name or position.

    Made by `norldb4py.open`. `len(db)` is the number of layers, iteration
    yields them in image order, `db["roads"]` and `db[0]` pick one. The
    metadata layer that `write_dataframe` adds is not among them (`core` still
    sees it). Freed by `close()`, at the end of a `with` block, or when the
    object is garbage-collected; using it or its layers afterwards raises
    ValueError "database is closed"."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        raise TypeError("open a database with norldb4py.open(source)")

    @classmethod
    def _load(cls, view: memoryview, source: str, mapping: mmap.mmap | None, owner: Any) -> Database:
        if not _image.looks_like_image(view):
            view.release()
            raise ValueError(f"{source}: not a norldb image (it does not start with the image magic)")
        db = core.KyDatabase.load_xbuffer(view)
        if db is None:
            view.release()
            raise ValueError(f"{source}: damaged norldb image (the reader refused it)")
        self = object.__new__(cls)
        self._source = source
        self._core = db
        self._owner = owner
        self._view = view
        # The reader's layer objects, held here alone (see _release).
        self._cores: list[core.KyLayerTable] = []
        self._finalizer = weakref.finalize(self, _release, db, self._cores, view, mapping)
        try:
            sizes = _image.block_sizes(view)
            self._cores.extend(db.get_layer(i) for i in range(db.get_layer_count()))
            cores = self._cores
            metas: dict[int, _metadata.LayerMeta] = {}
            if cores and _metadata.is_metadata_layer(cores[-1]):
                metas = _metadata.parse(cores[-1], [c.get_feature_count() for c in cores])
                cores = cores[:-1]
            self._layers = [Layer._make(self, i, c, sizes[i], metas.get(i)) for i, c in enumerate(cores)]
            del cores
        except BaseException:
            self._finalizer()
            raise
        return self

    # ---------------------------------------------------------------- state

    @property
    def closed(self) -> bool:
        """True once the database has been closed."""
        return not self._finalizer.alive

    def close(self) -> None:
        """Frees the reader and releases the image's memory (unmaps the file). Idempotent."""
        self._finalizer()

    def _check(self) -> None:
        if not self._finalizer.alive:
            raise ValueError("database is closed")

    def __enter__(self) -> Database:
        self._check()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # --------------------------------------------------------------- layers

    @property
    def source(self) -> str:
        """The path, or a description of the buffer, the image came from."""
        return self._source

    @property
    def layers(self) -> list[Layer]:
        """The layers in image order (the metadata layer left out)."""
        self._check()
        return list(self._layers)

    @property
    def layer_names(self) -> list[str]:
        """The layer names in image order."""
        self._check()
        return [layer.name for layer in self._layers]

    @property
    def core(self) -> core.KyDatabase:
        """The low-level `core.KyDatabase` over the same image; valid only while this database is open.

        Objects taken from it (layers, features, views) hold its reader: release them before
        `close()`, which raises BufferError while any is alive."""
        self._check()
        return self._core

    @property
    def nbytes(self) -> int:
        """The size of the image in bytes."""
        self._check()
        return self._view.nbytes

    def __len__(self) -> int:
        self._check()
        return len(self._layers)

    def __iter__(self) -> Iterator[Layer]:
        return iter(self.layers)

    def __contains__(self, name: object) -> bool:
        return name in self.layer_names

    def __getitem__(self, key: str | int) -> Layer:
        self._check()
        if isinstance(key, str):
            for layer in self._layers:
                if layer.name == key:
                    return layer
            raise KeyError(f"{self._source} has no layer {key!r} (it has {', '.join(self.layer_names) or 'none'})")
        if isinstance(key, (int, np.integer)) and not isinstance(key, bool):
            return self._layers[key]
        raise TypeError(f"layers are picked by name (str) or position (int), not {type(key).__name__}")

    def layer(self, layer: str | int | None = None) -> Layer:
        """The layer named or numbered `layer`; the first for None (ValueError when there is none)."""
        if layer is None:
            self._check()
            if not self._layers:
                raise ValueError(f"{self._source} has no layers")
            return self._layers[0]
        return self[layer]

    def __repr__(self) -> str:
        if self.closed:
            return f"<norldb4py.Database {self._source} (closed)>"
        return f"<norldb4py.Database {self._source}: {len(self._layers)} layers {self.layer_names}>"


class Layer:
    """One layer of an open `Database`.

    `len(layer)` is its feature count; iteration yields its features as
    read-only mappings (`Feature`); `layer[i]` is feature i; `read()` gives
    whole columns. The layer keeps its database alive; after the database is
    closed every call raises ValueError "database is closed"."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        raise TypeError("layers come from a Database: norldb4py.open(source)[name]")

    @classmethod
    def _make(cls, db: Database, index: int, layer: core.KyLayerTable, nbytes: int, meta) -> Layer:
        self = object.__new__(cls)
        self._db = db
        self._index = index
        self._nbytes = nbytes
        self._meta = meta
        self._kind = layer.get_geometry_type()
        self._fields = _fields.fields_of(layer, meta)
        return self

    def _check(self) -> None:
        self._db._check()

    @property
    def _core(self) -> core.KyLayerTable:
        # Reached through the database, which alone holds it, so that closing
        # the database leaves no reader object behind.
        self._db._check()
        return self._db._cores[self._index]

    @property
    def database(self) -> Database:
        """The database the layer belongs to."""
        return self._db

    @property
    def index(self) -> int:
        """The layer's position in the image (what feature references name)."""
        return self._index

    @property
    def name(self) -> str:
        """The layer name: the full one written by `write_dataframes`, else the one stored (at most 63 bytes)."""
        self._check()
        if self._meta is not None and self._meta.name:
            return self._meta.name
        return self._core.name() or ""

    @property
    def geometry_type(self) -> str | None:
        """ "Point", "LineString", "Polygon", "Raw" (opaque bytes per feature) or None (a table)."""
        return GEOMETRY_TYPE_NAMES.get(self._kind)

    @property
    def coordinate_format(self) -> str | None:
        """How coordinates are stored: "f32", "f64", "tx16", "tx24" or "tx32"; None without geometry."""
        if self._kind not in _geometry.READ_TYPE:
            return None
        self._check()
        return COORDINATE_FORMAT_NAMES.get(self._core.get_coordinate_format())

    @property
    def boxes(self) -> bool:
        """Whether every line or polygon carries its 16-bit bounding box."""
        self._check()
        return bool(self._core.has_feature_boxes())

    @property
    def nbytes(self) -> int:
        """The size of the layer's block in the image."""
        return self._nbytes

    @property
    def extent(self) -> tuple[float, float, float, float]:
        """The layer extent (min x, min y, max x, max y) the quantised formats map onto."""
        self._check()
        return tuple(self._core.get_extent())

    @property
    def crs(self) -> str | None:
        """The coordinate reference system recorded by `write_dataframe` (PROJJSON text), or None."""
        return self._meta.crs if self._meta is not None else None

    @property
    def geometry_column(self) -> str | None:
        """The name the geometry column had (None for a table layer)."""
        if self._kind not in _geometry.READ_TYPE:
            return None
        if self._meta is not None and self._meta.geometry_column:
            return self._meta.geometry_column
        return "geometry"

    @property
    def fields(self) -> dict[str, str]:
        """Column names to field type names ("u8", "u16", "u32", "i32", "u8n", "u16n", "f32", "f64",
        "str", "wstr", "ref", "list"), in field order."""
        return {f.column: _fields.TYPE_NAMES.get(f.type, str(f.type)) for f in self._fields}

    @property
    def core(self) -> core.KyLayerTable:
        """The low-level `core.KyLayerTable`; valid only while the database is open."""
        self._check()
        return self._core

    def __len__(self) -> int:
        self._check()
        return self._core.get_feature_count()

    def __repr__(self) -> str:
        if self._db.closed:
            return "<norldb4py.Layer (database closed)>"
        kind = self.geometry_type or "table"
        return f"<norldb4py.Layer {self.name!r}: {len(self)} features, {kind}, fields {list(self.fields)}>"

    # -------------------------------------------------------------- reading

    def read(
        self, columns: list[str] | None = None, bbox: tuple[float, float, float, float] | None = None
    ) -> dict[str, Any]:
        """Whole columns as NumPy arrays, by column name, and the geometry as ragged arrays.

        `columns` picks and orders the columns (all for None). `bbox`, a box
        (min x, min y, max x, max y), keeps only the rows whose geometry's
        bounds meet it (edges included), in row order; ValueError for a box
        that is not 4 finite numbers with min <= max, or on a layer without
        geometry. Numbers come in the dtype they were written with (else the
        field's natural one), as masked arrays where rows are null; texts as
        object arrays of str (None where null); datetimes as datetime64 (UTC).
        The geometry, under the name of the geometry column, is the tuple
        (geometry_type, coords, offsets) that `shapely.from_ragged_array`
        takes: POINT, MULTILINESTRING or MULTIPOLYGON as an int, an (n, 2)
        float64 array and a tuple of int64 offset arrays. Everything returned
        is a copy."""
        self._check()
        fields = _fields.select(self._fields, columns, f"layer {self.name!r}")
        rows = self._rows_in_bbox(bbox)
        count = self._core.get_feature_count() if rows is None else len(rows)
        out: dict[str, Any] = {}
        numeric = _fields.read_numeric(self._core, fields, 0, count, rows)
        for f in fields:
            out[f.column] = _numpy_column(self._core, f, numeric.get(f.index), 0, count, rows)
        if self._kind in _geometry.READ_TYPE:
            out[self.geometry_column] = _geometry.read_geometries(self._core, 0, count, rows)
        return out

    def _rows_in_bbox(self, bbox) -> np.ndarray | None:
        """The rows whose geometry's bounds meet `bbox`, ascending (None for no bbox)."""
        if bbox is None:
            return None
        box = _bbox(bbox)
        if self._kind not in _geometry.READ_TYPE:
            raise ValueError(f"layer {self.name!r} has no geometry to select by bbox")
        rows = self._core.rows_in_box(*box, exact=True)
        meta = self._meta
        # Rows the metadata marks as without geometry: a point layer stores them at the
        # extent's corner.
        for nowhere in (meta.geometry_nulls, meta.geometry_empty) if meta is not None else ():
            if nowhere is not None and len(rows):
                rows = rows[~nowhere[rows]]
        return rows

    def read_geometries(self, first_row: int = 0, count: int | None = None) -> tuple[int, np.ndarray, tuple]:
        """The geometries of `count` rows from `first_row` (to the end for None) as ragged arrays:
        (geometry_type, coords, offsets), see `read`."""
        self._check()
        return _geometry.read_geometries(self._core, first_row, count)

    def _block(self, first: int, count: int) -> tuple[list[dict[str, Any]], Any]:
        """Rows first .. first + count - 1 as dicts of Python values, and their geometries."""
        numeric = _fields.read_numeric(self._core, self._fields, first, count)
        columns = {
            f.column: _numpy_column(self._core, f, numeric.get(f.index), first, count, None) for f in self._fields
        }
        lists = {}
        for name, values in columns.items():
            if np.ma.isMaskedArray(values):
                lists[name] = np.where(values.mask, None, values.data.astype(object)).tolist()
            elif values.dtype.kind == "M":
                lists[name] = list(values)
            else:
                lists[name] = values.tolist()
        rows = [dict(zip(lists, vals)) for vals in zip(*lists.values())] if lists else [{} for _ in range(count)]
        geometry = None
        if self._kind in _geometry.READ_TYPE:
            geometry = _geometry.read_geometries(self._core, first, count)
        return rows, geometry

    def __iter__(self) -> Iterator[Feature]:
        first = 0
        while True:
            self._check()
            total = self._core.get_feature_count()
            if first >= total:
                return
            count = min(FEATURE_BLOCK, total - first)
            rows, geometry = self._block(first, count)
            block = _GeometryBlock(self, geometry, first)
            for i, values in enumerate(rows):
                yield Feature(self, first + i, values, block, i)
            first += count

    def __getitem__(self, row: int) -> Feature:
        self._check()
        total = self._core.get_feature_count()
        if not isinstance(row, (int, np.integer)) or isinstance(row, bool):
            raise TypeError(f"features are picked by position (int), not {type(row).__name__}")
        index = row + total if row < 0 else row
        if not 0 <= index < total:
            raise IndexError(f"layer {self.name!r} has {total} features, no feature {row}")
        rows, geometry = self._block(index, 1)
        return Feature(self, index, rows[0], _GeometryBlock(self, geometry, index), 0)


def _numpy_dtype(dtype: str | None) -> np.dtype | None:
    """The NumPy dtype standing for a recorded pandas dtype (None when there is none)."""
    if dtype is None:
        return None
    if dtype.startswith("datetime64"):
        unit = dtype[dtype.index("[") + 1 :].split(",")[0].rstrip("]").strip() if "[" in dtype else "ns"
        try:
            return np.dtype(f"datetime64[{unit}]")
        except TypeError:
            return None  # a dtype this version does not know: the field's own values
    lower = dtype.lower()
    if lower == "boolean":
        return np.dtype(bool)
    if lower in (
        "int8",
        "int16",
        "int32",
        "int64",
        "uint8",
        "uint16",
        "uint32",
        "uint64",
        "float32",
        "float64",
        "bool",
    ):
        return np.dtype(lower)
    if lower == "float16":
        return np.dtype(np.float16)
    return None


def _bbox(bbox) -> tuple[float, float, float, float]:
    """A bbox argument as 4 floats, checked."""
    wrong = f"bbox must be 4 finite numbers (minx, miny, maxx, maxy) with min <= max, not {bbox!r}"
    if isinstance(bbox, (str, bytes)):
        raise ValueError(wrong)
    try:
        box = tuple(float(v) for v in bbox)
    except (TypeError, ValueError):
        raise ValueError(wrong) from None
    if len(box) != 4 or not np.isfinite(box).all() or box[0] > box[2] or box[1] > box[3]:
        raise ValueError(wrong)
    return box


def _numpy_column(layer: core.KyLayerTable, f: Field, numeric: np.ndarray | None, first: int, count: int, rows):
    nulls = _fields.pick(f.meta.nulls, first, count, rows) if f.meta is not None and f.meta.nulls is not None else None
    dtype = _numpy_dtype(f.meta.dtype if f.meta is not None else None)
    if f.type in _fields.NATURAL_DTYPES:
        values = _fields.numeric_values(f, numeric)
        if dtype is not None and dtype.kind in "biuf":
            values = values.astype(dtype)
        if nulls is not None and nulls.any():
            return np.ma.masked_array(values, mask=nulls)
        return values
    if f.type in _fields.TEXT_TYPES:
        texts = np.array(_fields.read_texts(layer, f, first, count, rows) if count else [], dtype=object)
        if dtype is not None and dtype.kind == "M":
            return _fields.parse_datetimes(texts, np.datetime_data(dtype)[0], nulls)
        if nulls is not None and nulls.any():
            texts[nulls] = None
        return texts
    return _fields.read_other(layer, f, first, count, rows)


class _GeometryBlock:
    """The geometries of one block of features, turned into shapely objects on first use."""

    def __init__(self, layer: Layer, ragged, first: int):
        self.layer, self.ragged, self.first, self.shapes = layer, ragged, first, None

    def get(self, i: int):
        if self.ragged is None:
            return None
        if self.shapes is None:
            self.shapes = _shapes.to_shapely(self.ragged, self.layer._meta, self.first)
        return self.shapes[i]


class Feature(Mapping):
    """One feature: a read-only mapping of column names to values, with its `geometry`.

    The values were read when the feature was made; it holds no view into the image."""

    __slots__ = ("_layer", "_row", "_values", "_block", "_at")

    def __init__(self, layer: Layer, row: int, values: dict[str, Any], block: _GeometryBlock, at: int):
        self._layer, self._row, self._values, self._block, self._at = layer, row, values, block, at

    @property
    def row(self) -> int:
        """The feature's position in its layer."""
        return self._row

    @property
    def geometry(self) -> Any:
        """The geometry as a shapely object (None for a table layer or a row without one); needs shapely."""
        return self._block.get(self._at)

    def __getitem__(self, key: str) -> Any:
        return self._values[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._values)

    def __len__(self) -> int:
        return len(self._values)

    def __repr__(self) -> str:
        return f"<norldb4py.Feature {self._row} of {self._layer.name!r}: {self._values!r}>"
