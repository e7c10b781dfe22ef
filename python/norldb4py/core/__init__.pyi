"""Type stubs of norldb4py.core: the classes, constants and module functions
of the norldb binding, with their documentation, for editors and type checkers.

Build an image with `KyDatabaseBuild`, read one with `KyDatabase`.

Lifetimes, one rule: an object that points into another object's memory
(a layer, feature, reference or view of a database, a view of a memory
stream, a NumPy array from `as_array`, a layer builder, a corner of a box)
keeps that object alive, and a call that would free the memory while such
objects live (a destroy function, `reset`, a write into a memory stream,
`rollback` of an open allocation) raises BufferError and changes nothing.
"""

from collections.abc import Sequence
from typing import Any, overload

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer

from . import _norldb4py as _norldb4py

class _SwigPointer:
    """The pointer object behind every instance (its `this`)."""
    def own(self, flag: bool = ...) -> bool:
        """The ownership flag; own(flag) sets it and returns the one before."""
    def acquire(self) -> None:
        """Let Python destroy the object with its last reference."""
    def disown(self) -> None:
        """Keep Python from destroying the object."""
    def append(self, other: _SwigPointer) -> None:
        """appends another 'this' object"""
    def next(self) -> _SwigPointer | None:
        """returns the next 'this' object"""

# ---------------------------------------------------------------- constants

gtAny: int
"""Geometry type: opaque bytes per feature (set with `set_geometry_raw`)."""
gtPoint: int
gtLineString: int
gtPolygon: int
gtNone: int
"""Geometry type: no geometry, a plain table."""

cfF32: int
"""Coordinates as 32-bit floats (8 bytes a vertex)."""
cfF64: int
"""Coordinates as 64-bit floats (16 bytes a vertex), kept bit for bit."""
cfTx16: int
"""Coordinates as 16-bit codes over the layer extent (4 bytes a vertex)."""
cfTx24: int
"""Coordinates as 24-bit codes over the layer extent (6 bytes a vertex)."""
cfTx32: int
"""Coordinates as 32-bit codes over the layer extent (8 bytes a vertex)."""
cfDefault: int
"""The default coordinate format, `cfF32`."""

ftU8: int
ftU16: int
ftU32: int
ftI32: int
ftU8n: int
"""A number in [min, max] stored as an 8-bit code."""
ftU16n: int
"""A number in [min, max] stored as a 16-bit code."""
ftF32: int
ftF64: int
ftSTR: int
"""UTF-8 text, stored once per layer in its string table (or in a string column)."""
ftWSTR: int
"""Text of 16-bit units (set with `set_field_wstring`)."""
ftFeatureRef: int
"""A five-byte reference to a feature of any layer."""
ftREF: int
"""Same as `ftFeatureRef`."""
ftList: int

ginWKT: int
ginWKB: int
ginPoint2: int
ginLineString: int
ginRAW: int

gptPoint2: int
gptLineString: int
gptRingExternal: int
gptRingInternal: int

def get_swig_ptr_as_long(obj: Any) -> int:
    """The address held by a `void *` pointer object (cookies, `get_address`); 0 for None."""

# -------------------------------------------------------------- value types

class chunk_data_t:
    """A view of bytes owned by a database or stream: `size` bytes at `pdata`.

    Keeps its source alive, and the source refuses to free or move the bytes
    while the view lives."""

    this: _SwigPointer
    thisown: bool
    @property
    def size(self) -> int:
        """The byte count (read-only)."""
    @property
    def pdata(self) -> Any:
        """The address, as a `u8 *` pointer object (read-only)."""
    def __init__(self) -> None: ...
    def to_bytes(self) -> bytes:
        """A copy of the bytes."""
    def as_array(self, dtype: npt.DTypeLike) -> npt.NDArray[Any]:
        """A 1-D NumPy array of `dtype` over the same bytes, without a copy; writing it writes the source.
        The array keeps the source alive like the view.

        Raises ValueError when `size` is not a whole number of elements."""
    def copy_to_buffer(self, destination: Buffer) -> None:
        """Copies the bytes to the start of a writable buffer of at least `size` bytes, letting other
        threads run; in-place writes into the bytes raise RuntimeError until the copy ends."""

class point2_t:
    this: _SwigPointer
    thisown: bool
    x: float
    y: float
    def __init__(self) -> None: ...
    @staticmethod
    def make(x: float, y: float) -> point2_t: ...

class aabbox_t:
    """An axis-aligned box; the maximum corner comes first."""

    this: _SwigPointer
    thisown: bool
    maxEdge: point2_t
    minEdge: point2_t
    def __init__(self) -> None: ...
    def width(self) -> float: ...
    def height(self) -> float: ...
    def minx(self) -> float: ...
    def miny(self) -> float: ...
    def maxx(self) -> float: ...
    def maxy(self) -> float: ...
    def repair(self) -> None:
        """Swaps the corners of an axis given in reverse."""
    @overload
    @staticmethod
    def make(a: point2_t, b: point2_t) -> aabbox_t: ...
    @overload
    @staticmethod
    def make(x1: float, y1: float, x2: float, y2: float) -> aabbox_t: ...
    def intersects(self, other: aabbox_t) -> bool:
        """True also for boxes that only touch."""
    @overload
    def contains(self, value: point2_t) -> bool: ...
    @overload
    def contains(self, value: aabbox_t) -> bool: ...

class utf8_view_t:
    """One text of a string column: `data` and its byte length `len`."""

    this: _SwigPointer
    thisown: bool
    data: str | None
    len: int
    def __init__(self) -> None: ...

class KyFeatureRef:
    """A reference to feature `decodeIFeature()` of layer `ilayer`."""

    this: _SwigPointer
    thisown: bool
    ilayer: int
    ifeature: int
    ifeatureH: int
    def __init__(self) -> None: ...
    @staticmethod
    def make(layer: int, feature: int) -> KyFeatureRef:
        """A new reference (the low 16 bits of `layer`, the low 24 of `feature`)."""
    @staticmethod
    def make_ref(layer: int, feature: int) -> KyFeatureRef: ...
    def decodeIFeature(self) -> int:
        """The feature index."""

class GeometryUtils:
    """Collects the geometry that `fetchGeometry` decodes into it.

    Points: `point`. Lines and polygons: `np()` vertices in `get_point_at(i)`;
    `get_part_count()` parts (line strings or rings), part i holding
    `get_part_length(i)` vertices from `get_part_first_point(i)`; polygons: part
    `get_polygon_first_part(p)` is the exterior ring of polygon p and the next
    `get_polygon_part_count(p) - 1` parts are its holes. `minx`..`maxy` hold the
    stored per-feature box, or NaN when the layer stores none."""

    this: _SwigPointer
    thisown: bool
    minx: float
    miny: float
    maxx: float
    maxy: float
    gtype: int
    point: point2_t
    points: Any
    part_length: Any
    part_first_point: Any
    part_type: Any
    polygon_part_count: Any
    polygon_first_part: Any
    def __init__(self) -> None: ...
    def get_point_count(self) -> int: ...
    def np(self) -> int:
        """Same as `get_point_count`."""
    def get_point_at(self, i: int) -> point2_t:
        """A copy of vertex i (the list moves when the collector decodes again)."""
    def get_points_array(self) -> npt.NDArray[np.float64]:
        """A copy of the `np()` vertices as a new array of shape (n, 2): x, y per row."""
    def get_part_count(self) -> int: ...
    def get_part_length(self, i: int) -> int: ...
    def get_part_first_point(self, i: int) -> int: ...
    def get_polygon_count(self) -> int: ...
    def get_polygon_part_count(self, i: int) -> int: ...
    def get_polygon_first_part(self, i: int) -> int: ...
    def part_data(self) -> Any: ...
    def udpate_bounding_box(self) -> None:
        """Sets `minx`..`maxy` to the bounds of the collected vertices (needs at least one)."""
    def begin(self, box: Any) -> bool: ...
    def returnGeomrtryPart(self, type: int, points: point2_t, count: int) -> None: ...
    def end(self) -> None: ...

# ------------------------------------------------------------------ reading

class KyDatabase:
    """A loaded image, read in place.

    Hand it to Python with `db.this.acquire()` to have it freed with the last
    reference to it or to anything taken from it; otherwise end it with
    `_norldb4py.delete_KyDatabase(db)`, which raises BufferError while layers,
    features, references, views or arrays taken from it live."""

    this: _SwigPointer
    thisown: bool
    @staticmethod
    def load(path: str | None) -> KyDatabase | None:
        """Reads the image file into memory the database owns, letting other threads run meanwhile;
        None when it is no valid image."""
    @staticmethod
    def load_xbuffer(buffer: Buffer) -> KyDatabase | None:
        """Loads a database over the bytes of any object with the buffer protocol,
        without copying them.

        Returns a borrowed KyDatabase, or None when the bytes hold no valid image.
        The database keeps the object and its buffer view until the database is
        destroyed (delete_KyDatabase, or the death of its Python object after
        acquire()): the bytes stay alive, and a bytearray cannot be resized under it.
        Layers, features, references, views and arrays taken from the database keep
        it alive in turn; delete_KyDatabase raises BufferError while they live.

        Read-only buffers stay unchanged. The image of a read-only buffer (bytes, a
        read-only memoryview) is read in place and every write into it is refused
        with TypeError: set_field, set_fields_from_doubles and setFieldsFromDoubles
        of its features and setting the attributes of its KyFeatureRefs; as_array
        over its bytes gives read-only arrays. Load from a writable buffer (a
        bytearray) to write into an image in place."""
    def get_layer_count(self) -> int: ...
    def get_layer(self, index: int) -> KyLayerTable | None:
        """Layer `index` in image order; every call returns a new object over the same layer (one cursor)."""
    def tryGetFeature(self, ref: KyFeatureRef | None) -> KyFeature | None:
        """The referenced feature, or None when the reference leads nowhere."""
    def buffer(self) -> chunk_data_t:
        """The whole image."""

class KyLayerTable:
    """One layer of a loaded image: metadata, a cursor over its features and
    reads of the feature under the cursor. Field arguments are field indexes."""

    this: _SwigPointer
    thisown: bool
    def __init__(self, impl: Any) -> None: ...
    def name(self) -> str | None: ...
    def get_geometry_type(self) -> int:
        """`gtPoint`, `gtLineString`, `gtPolygon`, `gtAny` or `gtNone`."""
    def get_coordinate_format(self) -> int:
        """The coordinate format of the layer's vertices (`cfF32` .. `cfTx32`), as stored."""
    def has_feature_boxes(self) -> bool:
        """True when the layer's line or polygon geometries carry a 16-bit box."""
    def get_field_count(self) -> int: ...
    def get_field_offset(self, field: int) -> int: ...
    def get_feature_byte_size(self) -> int: ...
    def get_feature_count(self) -> int: ...
    def rewind(self) -> None:
        """Puts the cursor before the first feature."""
    def next(self) -> bool:
        """Moves to the next feature; False after the last."""
    def row(self) -> int:
        """The feature under the cursor, -1 before the first."""
    def fetchGeometry(self, sink: GeometryUtils) -> None:
        """Decodes the geometry of the feature under the cursor into `sink`."""
    def get_geometry_like_chunk(self) -> chunk_data_t:
        """The raw geometry chunk of the feature under the cursor."""
    def get_field_as_float(self, field: int) -> float:
        """Any numeric field (normalised fields dequantised); NaN for other types."""
    def get_field_as_int(self, field: int) -> int: ...
    def get_field_as_string(self, field: int) -> str | None:
        """A string-table text; None for string columns (use `get_field_as_string_view`)."""
    def get_field_as_wstring(self, field: int) -> str | None: ...
    def get_field_as_string_view(self, field: int) -> chunk_data_t:
        """The UTF-8 bytes of a text field or a string-column entry, without a copy."""
    def get_string_column_offsets(self, field: int) -> chunk_data_t:
        """The whole offsets area of a string column (uint32, one more than the features)."""
    def get_string_column_data(self, field: int) -> chunk_data_t:
        """The whole data area of a string column."""
    def get_field_as_ref(self, field: int) -> KyFeatureRef | None:
        """The reference stored in the row (inside the image)."""
    def set_feature_cookie(self, cookie: Any) -> Any: ...
    def get_feature_cookie(self) -> Any: ...
    def tryGetFeature(self, index: int) -> KyFeature | None:
        """A handle on feature `index` that reads without moving the cursor."""
    def get_field_defn(self, field: int) -> list[Any]:
        """[name, type, range minimum, range maximum]."""
    def get_extent(self) -> list[float]:
        """[min x, min y, max x, max y]."""
    def getAABBox(self) -> aabbox_t: ...
    def getFieldName(self, field: int) -> str | None: ...
    def getFieldType(self, field: int) -> int: ...
    def getExtent(self, minx: Any, miny: Any, maxx: Any, maxy: Any) -> None: ...
    # Batch reads of the rows first_row .. first_row + count - 1 (count None:
    # to the end), cut at the feature count; the cursor does not move. A count
    # to the end beyond what the image's bytes can hold raises ValueError.
    def get_fields_into(
        self, field_ids: npt.NDArray[np.uint32], out: npt.NDArray[np.float64], first_row: int = 0
    ) -> int:
        """Fills `out` with the values of the fields in `field_ids` (a numpy uint32
        array) of the rows from `first_row` on, as get_fields_into of each row's
        feature gives them.

        `out` is a writable C-contiguous float64 array of any shape, read as rows of
        len(field_ids) values: out.size // len(field_ids) rows, cut at the feature
        count. Returns the number of rows written (0 from a first_row at or past the
        end, or for no field ids); the rest of `out` is left as it was. The cursor
        does not move."""
    def get_fields_as_doubles(
        self,
        field_ids: npt.NDArray[np.uint32],
        first_row: int = 0,
        count: int | None = None,
        rows: npt.ArrayLike | None = None,
    ) -> npt.NDArray[np.float64]:
        """The values of the fields in `field_ids` (a numpy uint32 array) as a new
        float64 array of shape (rows, len(field_ids)): `count` rows from `first_row`
        (every row to the end for None), cut at the feature count, or the `rows`
        given (an integer array such as rows_in_box returns, in its order; IndexError
        for a row outside the layer)."""
    def get_points(
        self, first_row: int = 0, count: int | None = None, rows: npt.ArrayLike | None = None
    ) -> npt.NDArray[np.float64]:
        """The points of a point layer as a new float64 array of shape (rows, 2): x and
        y of `count` rows from `first_row` (every row to the end for None), cut at
        the feature count, or of the `rows` given (an integer array, in its order;
        IndexError for a row outside the layer); NaN, NaN for a row without a point.
        Shape (0, 2) for any other layer."""
    def get_points_into(self, out: npt.NDArray[np.float64], first_row: int = 0) -> int:
        """Fills `out`, a writable C-contiguous float64 array read as rows of x and y,
        with the points of a point layer from `first_row` on, as get_points gives
        them. Returns the number of rows written: 0 for any other layer."""
    def get_strings(
        self, field: int, first_row: int = 0, count: int | None = None, rows: npt.ArrayLike | None = None
    ) -> list[str | None]:
        """The text of `field` in `count` rows from `first_row` (every row to the end
        for None), cut at the feature count: one str per row, decoded from UTF-8 with
        bytes that are not UTF-8 kept as lone surrogates (surrogateescape), or None
        where the row has no text (not a text field, an index outside the string
        table). An empty entry of a string column is "". With `rows` (an integer
        array, in its order) the texts of those rows; IndexError for a row outside
        the layer."""
    def get_geometries(
        self,
        first_row: int = 0,
        count: int | None = None,
        rows: npt.ArrayLike | None = None,
        with_missing: bool = False,
    ) -> tuple[Any, ...]:
        """The geometries of `count` rows from `first_row` (every row to the end for
        None, cut at the feature count), or of the `rows` given (an integer array,
        in its order; IndexError for a row outside the layer), as the ragged arrays
        shapely.from_ragged_array takes: (geometry_type, coords, offsets).

        geometry_type is an int, a shapely.GeometryType value: 0 (POINT) for a point
        layer, 5 (MULTILINESTRING) for a line-string layer, 6 (MULTIPOLYGON) for a
        polygon layer. coords is a new float64 array of shape (n, 2), every vertex
        the value fetchGeometry gives. offsets is a tuple of new int64 arrays,
        innermost first: () for points, (line offsets into coords, row offsets into
        lines) for line strings, (ring offsets into coords, polygon offsets into
        rings, row offsets into polygons) for polygons. A row without geometry is an
        empty geometry (NaN, NaN for a point); with `with_missing=True` a fourth item,
        a bool array, is True for those rows. ValueError for a layer of another
        geometry type. The interpreter is released while the library decodes; the
        database is busy meanwhile (RuntimeError for calls on it from other threads)."""
    def rows_in_box(
        self, minx: float, miny: float, maxx: float, maxy: float, exact: bool = False
    ) -> npt.NDArray[np.uint32]:
        """The rows whose geometry's bounds meet the box [minx, maxx] x [miny, maxy]
        (edges included), ascending, as a new uint32 array. Where the layer keeps
        16-bit boxes they are used and may return a row whose exact bounds miss the
        box; `exact=True` uses the decoded vertices. The first query builds the
        layer's index. The interpreter is released meanwhile, the database busy."""

class KyFeature:
    """A handle on one feature row of a loaded layer; owned by the layer."""

    this: _SwigPointer
    thisown: bool
    def layer(self) -> KyLayerTable: ...
    def fetchGeometry(self, sink: GeometryUtils) -> None: ...
    def get_geometry_like_chunk(self) -> chunk_data_t: ...
    def get_field_as_float(self, field: int) -> float: ...
    def get_field_as_int(self, field: int) -> int: ...
    def get_field_as_string(self, field: int) -> str | None: ...
    def get_field_as_wstring(self, field: int) -> str | None: ...
    def get_field_as_string_view(self, field: int) -> chunk_data_t: ...
    def get_field_as_ref(self, field: int) -> KyFeatureRef | None: ...
    def get_field_as_list_view(self, field: int) -> chunk_data_t: ...
    def get_field_list_size(self, field: int) -> int: ...
    def get_field_list_ref_at(self, field: int, index: int) -> KyFeatureRef | None: ...
    def set_feature_cookie(self, cookie: Any) -> Any: ...
    def get_feature_cookie(self) -> Any: ...
    def get_address(self) -> Any: ...
    def set_field(self, field: int, value: KyFeature | int | float | None) -> None:
        """Overwrites a fixed-width number, or a reference (to `value`), in the image in place."""
    def get_fields_as_doubles(self, field_ids: npt.NDArray[np.uint32]) -> npt.NDArray[np.float64]:
        """The numeric fields `field_ids` of this feature as a new float64 array."""
    def get_fields_into(self, field_ids: npt.NDArray[np.uint32], out: npt.NDArray[np.float64]) -> None:
        """Like `get_fields_as_doubles`, into `out` (C-contiguous, at least as long as `field_ids`)."""
    def set_fields_from_doubles(self, field_ids: npt.NDArray[np.uint32], values: npt.NDArray[np.float64]) -> None: ...
    def getFieldsAsDoubles(self, ids: Any, count: int, out: Any) -> None: ...
    def setFieldsFromDoubles(self, ids: Any, values: Any, count: int) -> None: ...

# ----------------------------------------------------------------- building

class KyLayerTableBuild:
    """One layer being built; belongs to the `KyDatabaseBuild` that created it, which it keeps alive.

    Per feature: `add_feature_begin`, a geometry setter, `set_field` for the
    fields, `add_feature_end`. Field arguments are field indexes (the result of
    `add_field` minus 1)."""

    this: _SwigPointer
    thisown: bool
    def name(self) -> str | None: ...
    def add_field(self, name: str, type: int, rangeMin: float = 0.0, rangeMax: float = 1.0) -> int:
        """Appends a field (name cut to 15 bytes) and returns the number of fields now defined.
        `rangeMin`/`rangeMax` are the values of the lowest and highest code of `ftU8n`/`ftU16n`."""
    def add_list_field(self, name: str, elementType: int) -> None: ...
    def set_geometry_type(self, type: int, format: int, aabbox: bool = False) -> None:
        """Geometry type, coordinate format and whether lines and polygons get a 16-bit box."""
    def enable_st32(self, enable: bool = True) -> None:
        """32-bit string indexes (more than 65536 distinct texts); call before the first field."""
    def set_extent(self, minx: float, miny: float, maxx: float, maxy: float) -> None:
        """The box quantised coordinates and boxes are mapped onto; it must hold the data."""
    def setDbIndex(self, index: int) -> None: ...
    def byte_length(self) -> int: ...
    def table_buffer_bytes(self) -> int: ...
    def _set_table_buffer_materialized(self, flag: bool) -> None: ...
    def add_feature_begin(self) -> None: ...
    def add_feature_end(self) -> None: ...
    def set_field(self, field: int, value: KyFeatureRef | int | float | str | None) -> None:
        """Sets a field of the open feature: numbers convert to the field's type, str to a table
        text (or a string-column entry; ValueError for an embedded NUL), a `KyFeatureRef` to a
        reference."""
    def set_field_cstring(self, field: int, text: str | None) -> None: ...
    def set_field_wstring(self, field: int, text: str | None) -> None:
        """Sets an `ftWSTR` field."""
    def set_field_string_view(self, field: int, text: str | None, length: int) -> None:
        """The first `length` UTF-8 bytes of `text` as a string-column entry (ValueError beyond them)."""
    def set_geometry_wkt(self, text: str) -> None:
        """The open feature's geometry as WKT."""
    def set_geometry_wkb(self, data: Buffer | None = None) -> None:
        """The open feature's geometry as WKB bytes."""
    def set_geometry_raw(self, data: Buffer | None = None) -> None:
        """The open feature's bytes in a `gtAny` layer."""
    def set_geometries(
        self,
        geometry_type: int,
        coords: npt.NDArray[np.float64],
        offsets: tuple[npt.NDArray[np.integer[Any]], ...] | None = None,
        first_row: int = 0,
    ) -> int:
        """Sets the geometries of rows `first_row` .. from the ragged arrays
        shapely.to_ragged_array returns: `layer.set_geometries(*shapely.to_ragged_array(geoms))`
        fills a truncated layer (or rows already added). geometry_type is an int or a
        shapely.GeometryType: POINT (0) for a point layer, LINESTRING (1) or
        MULTILINESTRING (5) for a line-string layer, POLYGON (3) or MULTIPOLYGON (6)
        for a polygon layer. coords is a float64 array of shape (n, 2); offsets a
        tuple of integer arrays, innermost first, as shapely orders them (() or None
        for points). Each row gets exactly what the per-feature setters store for its
        geometry, box included; an empty geometry is stored empty. Returns the rows
        set.

        TypeError for a wrong type or dtype; ValueError for a wrong shape, a
        geometry type that is not the layer's, offsets that decrease or run past the
        level below, a part of more than 65535 vertices or a geometry of more than
        65535 parts, or rows past the layer's feature count. Nothing is written when
        it raises. The interpreter is released while the library encodes; the
        database builder is busy meanwhile."""
    def set_geometry_parts(self, points: npt.NDArray[np.float64], part_lengths: npt.NDArray[np.uint32]) -> None:
        """The open feature's line strings, or its polygon (outer ring first, then the holes), as the
        vertices of every part one after another (float64, shape (n, 2) or (2n,)) and the vertex count
        of each part (uint32)."""
    def create_feature_ref(self, row: int = 0xFFFFFFFF) -> KyFeatureRef:
        """A reference to feature `row` of this layer (default: the last one ended); it may name a
        feature not added yet. Belongs to the builder, which it keeps alive."""
    def freeFeatureRef(self, ref: KyFeatureRef | None) -> None: ...
    def set_field_list_refs(self, field: int, refs: KyFeatureRef | None, count: int) -> None: ...
    def update_feature_ref(self, row: int, field: int, ref: KyFeatureRef | None) -> None: ...
    def update_list_ref_at(self, row: int, field: int, index: int, ref: KyFeatureRef | None) -> None: ...
    def setStringColumnFromViews(
        self, field: int, views: utf8_view_t | None, count: int, valid: Any = None
    ) -> None: ...
    def set_field_list_numeric(self, field: int, values: Buffer) -> None:
        """The list value of the open feature, as stored elements."""
    def set_numeric_column_bulk(self, field: int, values: Buffer) -> None:
        """A whole numeric column after `truncate`, in the field's stored type (one value per row):
        TypeError naming both types for another element type, ValueError for another length; nothing
        is written then."""
    def set_string_column_bulk(self, field: int, offsets: Buffer, data: Buffer) -> None:
        """A whole string column: uint32 offsets (one more than the rows) and the UTF-8 bytes.
        TypeError for offsets of another type, ValueError for another count."""
    def set_string_column_from_sequence(self, field: int, texts: Sequence[str | None]) -> None:
        """A whole string column from one str (or None, an empty text) per row."""
    def push_from_dict(
        self,
        row: dict[Any, Any],
        numeric_keys: list[Any],
        numeric_field_ids: npt.NDArray[np.uint32],
        string_keys: list[Any],
        string_field_ids: npt.NDArray[np.uint32],
    ) -> None:
        """Adds one feature (without geometry) from a dict, keys mapped to field ids."""
    def push_from_dict_fc(
        self,
        numeric_keys: list[Any],
        numeric_field_ids: npt.NDArray[np.uint32],
        string_keys: list[Any],
        string_field_ids: npt.NDArray[np.uint32],
        counter: npt.NDArray[np.int64],
        row: dict[Any, Any],
    ) -> None:
        """Like `push_from_dict`, counting the feature in `counter[0]`."""
    def push_many_from_dicts_fc(
        self,
        numeric_keys: list[Any],
        numeric_field_ids: npt.NDArray[np.uint32],
        string_keys: list[Any],
        string_field_ids: npt.NDArray[np.uint32],
        counter: npt.NDArray[np.int64],
        rows: list[dict[Any, Any]],
    ) -> None:
        """One feature per dict of `rows`, each counted in `counter[0]`."""

class KyDatabaseBuild:
    """Builds an image: layers in creation order (a layer's position is its index), then one of
    `save`, `post`, `post_into_buffer` or `post_to_final_backing`.

    The feature and field calls forward to the open layer."""

    this: _SwigPointer
    thisown: bool
    def __init__(self) -> None: ...
    def begin(self, name: str | None) -> None: ...
    def create_layer_begin(self, name: str | None) -> KyLayerTableBuild:
        """A new layer (name cut to 63 bytes), open until `create_layer_end`."""
    def create_layer_end(self) -> None:
        """Ends the open layer and prints its summary."""
    def truncate(self, name: str | None, rows: int) -> None:
        """Shapes the named layer as `rows` empty rows for the column setters; turns its text fields
        into string columns."""
    def post(self, stream: WriteStream | None) -> None: ...
    def save(self, path: str | None) -> None:
        """Writes the image to a file, letting other threads run; OSError when the file was not
        written whole."""
    def byte_length(self) -> int:
        """The exact length of the image `post` would write now."""
    def table_buffer_bytes(self) -> int: ...
    def post_into_buffer(self, destination: Buffer) -> int:
        """Writes the image into the first bytes of a writable buffer, letting other threads run;
        returns its length. ValueError when the buffer is too small. Meanwhile calls on this builder
        and its layer builders from other threads raise RuntimeError."""
    def post_to_final_backing(self, resource: KyFinalBackingResource | None) -> KyFinalBackingAllocation | None:
        """The image in a committed allocation from `resource`, or None."""
    def add_field(self, name: str, type: int, rangeMin: float = 0.0, rangeMax: float = 1.0) -> int: ...
    def set_geometry_type(self, type: int, format: int = ..., aabbox: bool = False) -> None:
        """Default for later layers and, when one is open, for the open layer."""
    def enable_st32(self, enable: bool = True) -> None: ...
    def set_extent(self, minx: float, miny: float, maxx: float, maxy: float) -> None: ...
    def add_feature_begin(self) -> None: ...
    def add_feature_end(self) -> None: ...
    def set_field(self, field: int, value: int | float | str | None) -> None: ...
    def set_field_cstring(self, field: int, text: str | None) -> None: ...
    def set_field_wstring(self, field: int, text: str | None) -> None: ...
    def set_geometry_wkt(self, text: str) -> None: ...
    def set_geometry_wkb(self, data: Buffer | None = None) -> None: ...
    def set_geometry_raw(self, data: Buffer | None = None) -> None: ...
    def set_geometry_parts(self, points: npt.NDArray[np.float64], part_lengths: npt.NDArray[np.uint32]) -> None: ...

# ------------------------------------------------------ streams and memory

class WriteStream:
    """A byte sink an image is written into."""

    this: _SwigPointer
    thisown: bool
    def write(self, data: Buffer) -> None: ...

class KyMemoryStream(WriteStream):
    """Collects what is written in memory it owns."""
    def __init__(self) -> None: ...
    def data(self) -> chunk_data_t:
        """The content; while the view lives, `reset`, `write` and `post` into the stream raise
        BufferError."""
    def get_bytes(self) -> bytes:
        """A copy of the content."""
    def reset(self) -> None: ...

class FixedBufferWriteStream(WriteStream):
    """Writes into a caller's buffer of fixed size; a write that does not fit is refused whole."""
    def __init__(self, buffer: Buffer) -> None:
        """A stream that writes into a writable buffer (a bytearray, a writable
        memoryview, a NumPy array) from its first byte on, up to its length.

        The stream holds the buffer's view for as long as it lives: the object stays
        alive and a bytearray cannot be resized meanwhile. Read-only buffers such as
        bytes are refused with TypeError."""
    def bytesWritten(self) -> int: ...
    def overflowed(self) -> bool: ...

class KyScratchAllocation:
    this: _SwigPointer
    thisown: bool
    def size(self) -> int: ...
    def _writable_buffer(self) -> memoryview: ...

class KyScratchAllocator:
    this: _SwigPointer
    thisown: bool
    def allocate(self, size: int, alignment: int) -> KyScratchAllocation | None: ...
    def _allocate_for_context(self, size: int) -> KyScratchAllocation | None: ...

class KyHeapScratchAllocation(KyScratchAllocation): ...

class KyHeapScratchAllocator(KyScratchAllocator):
    def __init__(self) -> None: ...
    def allocation_count(self) -> int: ...
    def release_count(self) -> int: ...

class KyFinalBackingAllocation:
    """A block holding a finished image once committed."""

    this: _SwigPointer
    thisown: bool
    def size(self) -> int: ...
    def used_size(self) -> int: ...
    def committed(self) -> bool: ...
    def rolled_back(self) -> bool: ...
    def commit(self, used_size: int) -> bool: ...
    def rollback(self) -> None:
        """Gives an open block up (BufferError while memoryviews of it live); changes nothing on a
        committed or rolled-back allocation."""
    def _writable_buffer(self) -> memoryview: ...
    def _readonly_buffer(self) -> memoryview:
        """The committed image as a read-only memoryview, without a copy. The view keeps the allocation
        alive; destroying the allocation raises BufferError while views of it live."""
    def to_bytes(self) -> bytes:
        """A copy of the committed image."""

class KyFinalBackingResource:
    this: _SwigPointer
    thisown: bool
    def _allocate_for_context(self, size: int) -> KyFinalBackingAllocation | None: ...

class KyHeapFinalBackingAllocation(KyFinalBackingAllocation): ...

class KyHeapFinalBackingResource(KyFinalBackingResource):
    def __init__(self) -> None: ...
    def allocation_count(self) -> int: ...
    def commit_count(self) -> int: ...
    def rollback_count(self) -> int: ...
