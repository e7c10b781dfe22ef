"""Cutting a source into the tile pyramid the C++ tile cache reads
(`NorlVectorTileDb`, docs/tile-cache.md): levels 0 to N, level L a grid of
2**L by 2**L tiles over the source's extent, one image file per tile that
holds something, and a list of them, ``tiles.txt``, whose lines read::

    level time minx miny maxx maxy path

(the path relative to the list). Each tile image has every layer of the
source in the same order, with the features that reach into the tile, in
source order: polygons and lines clipped to the tile box, points that lie in
it (cells are half-open, so a point on a shared edge goes to one tile).
Coordinates are stored as codes over the tile box. Attributes are copied with
their field definitions (wide texts and lists become texts); a feature
reference is pointed at the referenced feature's copy in the same tile, or
leads nowhere when that feature is not in the tile.

Every level but the last is a generalised view, bounded as tile cutters for
web maps bound theirs. A tile is `RESOLUTION` (512) units across, and there

- geometries are thinned with a tolerance of one unit, and those that vanish
  (polygons smaller than that) leave;
- a line or polygon smaller than `min_size` units (default 1: below the
  level's resolution) is left out. A feature's size is the larger of its
  width and height as a share of the pyramid's width, so it is the same on
  every level and in every partition;
- each layer of a tile keeps at most `max_features` features (default
  50,000): the largest, ties going to the earlier in the source. Largest
  first because they are what a coarse view can show, the small ones being
  the next to fall under the resolution; points, which have no size, go by
  their place in the source.

The last level keeps every feature that reaches into a tile, so that each is
reachable there. Size and place in the source are properties of the feature
alone, so the selection is the same whatever the partitioning: each
partition sends a tile only its own `max_features` largest, and the tile
keeps the largest of those.

The source is a norldb image, a file pyogrio reads, a GeoParquet file or
dataset folder, a GeoDataFrame, or a Dask (dask-geopandas) DataFrame
(docs/scaling.md). `cut` reads it in partitions, `records` assigns the
features of one partition to the tiles of every level their bounds touch
(clipped, thinned and selected as above), the records are grouped by tile
key, and `build_records` builds each tile's image with the columnar builder.
Without a cluster this runs in the calling process; with a
`dask.distributed` client (or its address, or a number of local worker
processes) the partitions are read and assigned on the workers, the records
shuffled by tile key and the tiles built and written where they land.
Whatever the number of partitions and workers, every tile comes out byte for
byte the same: its features are sorted by their place in the source before
it is built.

`partition`, `assign` and `build_tile` are the same steps for one tile of a
whole layer in memory.

Needs shapely and pyarrow (the extra ``norldb4py[geo]``); a cluster needs
dask, distributed and dask-geopandas (the extra ``norldb4py[dask]``), an
output URL fsspec."""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from . import _build, _fields, _geometry, core
from ._optional import DASK_EXTRA, require
from .database import Database

NOWHERE = 0xFFFF  # the layer index of a reference that leads nowhere
# Units across a tile: the thinning tolerance is one, `min_size` counts them.
RESOLUTION = 512
# The defaults of the selection on every level but the last.
MIN_SIZE = 1.0
MAX_FEATURES = 50_000
# Largest code of u8n and u16n fields.
_CODE_SCALE = {core.ftU8n: 255.0, core.ftU16n: 65535.0}
LIST_NAME = "tiles.txt"


@dataclass
class SourceLayer:
    """Rows of one layer of the source: its field definitions and stored values, its
    geometries as shapely objects and their bounds, and each row's place in the source
    (`order`: rows are sorted by it inside a tile; a reference names its target by it)."""

    name: str
    kind: int | None  # None: taken from each geometry (a data frame's column)
    fields: list[_fields.Field]
    values: list[Any]  # per field: numbers in the stored type, texts as str objects or Arrow, refs as (n, 2)
    geometries: np.ndarray | None
    bounds: np.ndarray  # (n, 4), NaN for a row without geometry
    count: int
    order: np.ndarray | None = field(default=None, repr=False)  # int64; None: 0 .. count - 1

    @classmethod
    def read(cls, db: Database, index: int, first: int = 0, count: int | None = None) -> SourceLayer:
        """`count` rows from `first` (to the end for None) of layer `index` of an open database."""
        shapely = require("shapely", "norldb4py.tiles")
        layer = db.layers[index]
        c = layer.core
        total = len(layer)
        first = min(max(first, 0), total)
        count = total - first if count is None else max(0, min(count, total - first))
        fields = [f._replace(meta=None) for f in layer._fields]
        numeric = _fields.read_numeric(c, fields, first, count)
        values = []
        for f in fields:
            if f.type in _fields.STORED_DTYPES:
                values.append(_stored(f, numeric[f.index]))
            elif f.type in _fields.TEXT_TYPES:
                values.append(np.array(_fields.read_texts(c, f, first, count) if count else [], dtype=object))
            elif f.type == core.ftREF:
                refs = _fields.read_other(c, f, first, count)
                values.append(np.array([(NOWHERE, 0) if r is None else r for r in refs], np.int64).reshape(-1, 2))
            else:
                lists = _fields.read_other(c, f, first, count)
                values.append(np.array([",".join(str(v) for v in np.asarray(x).tolist()) for x in lists], dtype=object))
        geometries, bounds = None, np.full((count, 4), np.nan)
        if layer.geometry_type in ("Point", "LineString", "Polygon"):
            geometry_type, coords, offsets = layer.read_geometries(first, count)
            geometries = shapely.from_ragged_array(geometry_type, coords, offsets or None)
            bounds = _bounds(shapely, geometries)
        order = np.arange(first, first + count, dtype=np.int64)
        return cls(c.name() or "", c.get_geometry_type(), fields, values, geometries, bounds, count, order)

    @property
    def rows(self) -> np.ndarray:
        """The `order` of every row."""
        return self.order if self.order is not None else np.arange(self.count, dtype=np.int64)


def _bounds(shapely, geometries: np.ndarray) -> np.ndarray:
    bounds = shapely.bounds(geometries)
    bounds[shapely.is_empty(geometries)] = np.nan
    return bounds


def _stored(f: _fields.Field, values: np.ndarray) -> np.ndarray:
    """A numeric column as the field stores it: u8n and u16n back to their codes."""
    scale = _CODE_SCALE.get(f.type)
    if scale is None:
        return values.astype(_fields.STORED_DTYPES[f.type])
    if f.hi == f.lo:
        return np.zeros(len(values), _fields.STORED_DTYPES[f.type])
    codes = np.rint((values - f.lo) * scale / (f.hi - f.lo))
    return np.clip(codes, 0, scale).astype(_fields.STORED_DTYPES[f.type])


# ------------------------------------------------------------------ the grid


@dataclass(frozen=True)
class Tile:
    """One tile of the pyramid: its place, its box and whether it is the last of its row
    or column (whose box keeps its far edge)."""

    level: int
    column: int
    row: int
    box: tuple[float, float, float, float]
    last_column: bool
    last_row: bool

    @property
    def path(self) -> str:
        """The tile's file, relative to the pyramid's folder."""
        return f"{self.level}/{self.column}_{self.row}.norldb"

    @property
    def key(self) -> int:
        """The tile's number in pyramid order (level, column, row): unique below 2**63."""
        return _level_start(self.level) + (self.column << self.level) + self.row


def _level_start(level: int) -> int:
    """The key of a level's first tile: the number of tiles on the levels above."""
    return ((1 << (2 * level)) - 1) // 3


def _edges(start: float, end: float, n: int, index):
    """The low and high edges of cells `index` (int or int64 array) of a row of `n` cells:
    the same arithmetic for one tile and for an array of them, so boxes agree to the bit."""
    width = (end - start) / n
    low = start + index * width
    high = start + (index + 1) * width
    if isinstance(index, np.ndarray):
        return low, np.where(index == n - 1, end, high)
    return low, (end if index == n - 1 else high)


def tile_of(extent: tuple[float, float, float, float], key: int) -> Tile:
    """The tile of pyramid key `key` over `extent`."""
    level = 0
    while _level_start(level + 1) <= key:
        level += 1
    column, row = divmod(key - _level_start(level), 1 << level)
    minx, miny, maxx, maxy = (float(v) for v in extent)
    n = 1 << level
    x0, x1 = _edges(minx, maxx, n, column)
    y0, y1 = _edges(miny, maxy, n, row)
    return Tile(level, column, row, (x0, y0, x1, y1), column == n - 1, row == n - 1)


def partition(extent: tuple[float, float, float, float], levels: int) -> list[Tile]:
    """Every tile of levels 0 to `levels` over `extent`, level by level, column by column."""
    return [tile_of(extent, key) for key in range(_level_start(levels + 1))]


def tolerance(tile: Tile, levels: int) -> float:
    """The thinning tolerance of a tile: one unit (1/512 of its width), none on the last level."""
    return (tile.box[2] - tile.box[0]) / RESOLUTION if tile.level < levels else 0.0


# ------------------------------------------------------- one tile, whole layers


def assign(layers: list[SourceLayer], tile: Tile, grid: Grid) -> list[tuple[np.ndarray, np.ndarray | None]]:
    """Per layer, the rows (indices into the layer, ascending) that the tile holds and their
    geometries clipped to the tile box and thinned for its level: those that reach into it,
    less those that vanish and, on every level but the last, those under the grid's
    `min_size` and those beyond its `max_features` (module docstring)."""
    shapely = require("shapely", "norldb4py.tiles")
    minx, miny, maxx, maxy = tile.box
    thin, min_share, limit = grid.limits(tile)
    members = []
    for layer in layers:
        if layer.geometries is None:
            members.append((np.empty(0, np.int64), None))
            continue
        b = layer.bounds
        near = np.nonzero((b[:, 0] <= maxx) & (b[:, 2] >= minx) & (b[:, 1] <= maxy) & (b[:, 3] >= miny))[0]
        kinds = _kinds(shapely, layer, near)
        sizes = grid.sizes(b)
        large = _large_enough(kinds, sizes[near], min_share)
        near, kinds = near[large], kinds[large]
        rows, pieces = [], []
        for kind in np.unique(kinds).tolist():
            at = near[kinds == kind]
            n = len(at)
            cell = (np.tile(tile.box, (n, 1)), np.tile((tile.last_column, tile.last_row), (n, 1)), np.full(n, thin))
            kept, clipped = _clip_and_thin(shapely, kind, layer.geometries[at], b[at], *cell)
            rows.append(at[kept])
            pieces.append(clipped)
        rows = np.concatenate(rows) if rows else np.empty(0, np.int64)
        pieces = np.concatenate(pieces) if pieces else np.empty(0, object)
        chosen = _largest(sizes[rows], layer.rows[rows], limit)
        rows, pieces = rows[chosen], pieces[chosen]
        sort = np.argsort(rows, kind="stable")
        members.append((rows[sort], pieces[sort]))
    return members


def _large_enough(kinds: np.ndarray, sizes: np.ndarray, min_share: float) -> np.ndarray:
    """Which features pass the size rule: points always, lines and polygons of at least
    `min_share` (a size as `Grid.sizes` gives it)."""
    return (kinds == core.gtPoint) | (sizes >= min_share)


def _largest(sizes: np.ndarray, orders: np.ndarray, limit: int | None) -> np.ndarray:
    """Positions of the `limit` largest features, ties to the earlier in the source (all
    for None), ascending: the one selection of a tile's layer and of a partition's part of it."""
    if limit is None or len(sizes) <= limit:
        return np.arange(len(sizes))
    return np.sort(np.lexsort((orders, -sizes))[:limit])


def _kinds(shapely, layer: SourceLayer, rows: np.ndarray) -> np.ndarray:
    """The layer kind (gtPoint, gtLineString, gtPolygon) of rows: the layer's own, or for a
    layer of a data frame each geometry's (a multi-point or a collection is refused)."""
    if layer.kind is not None:
        return np.full(len(rows), layer.kind, np.int64)
    types = shapely.get_type_id(layer.geometries[rows])
    kinds = np.full(len(rows), -1, np.int64)
    for type_id, kind in _KIND_OF_TYPE.items():
        kinds[types == type_id] = kind
    bad = np.nonzero(kinds < 0)[0]
    if len(bad):
        name = shapely.get_type_id(layer.geometries[rows[bad[0]]])
        raise ValueError(
            f"layer {layer.name!r}: a {_TYPE_NAMES.get(int(name), 'geometry')} has no place in a tile "
            "(points, lines and polygons only)"
        )
    return kinds


_KIND_OF_TYPE = {0: core.gtPoint, 1: core.gtLineString, 5: core.gtLineString, 3: core.gtPolygon, 6: core.gtPolygon}
_TYPE_NAMES = {2: "LinearRing", 4: "MultiPoint", 7: "GeometryCollection"}


def _clip_and_thin(
    shapely, kind: int, geometries: np.ndarray, bounds: np.ndarray, boxes: np.ndarray, closed: np.ndarray, thin
):
    """(kept mask, kept geometries) of geometries of one kind whose bounds meet their cells,
    given per geometry: the box (minx, miny, maxx, maxy), whether it keeps its far x and y
    edges (the last column and row) and the thinning tolerance (0: none). Points that lie
    in the half-open cell; lines and polygons clipped to the box and thinned, those that
    vanish left out. The one definition of a tile's content."""
    if kind == core.gtPoint:
        x, y = bounds[:, 0], bounds[:, 1]
        inside = ((x < boxes[:, 2]) | closed[:, 0]) & ((y < boxes[:, 3]) | closed[:, 1])
        return inside, geometries[inside]
    # Only what crosses its box's edge is clipped (on fine levels that is few), one call
    # per box: clipping takes one box at a time.
    crossing = np.nonzero(
        (bounds[:, 0] < boxes[:, 0])
        | (bounds[:, 1] < boxes[:, 1])
        | (bounds[:, 2] > boxes[:, 2])
        | (bounds[:, 3] > boxes[:, 3])
    )[0]
    clipped = geometries.copy()
    if len(crossing):
        box = boxes[crossing]
        starts = np.nonzero(np.r_[True, (box[1:] != box[:-1]).any(axis=1)])[0]
        for s, e in zip(starts.tolist(), np.r_[starts[1:], len(crossing)].tolist()):
            at = crossing[s:e]
            clipped[at] = _keep_kind(shapely, shapely.clip_by_rect(geometries[at], *box[s].tolist()), kind)
    thinned = np.nonzero(thin > 0)[0]
    if len(thinned):
        clipped[thinned] = _keep_kind(
            shapely, shapely.simplify(clipped[thinned], thin[thinned], preserve_topology=False), kind
        )
    kept = ~shapely.is_empty(clipped) & ~shapely.is_missing(clipped)
    return kept, clipped[kept]


def _keep_kind(shapely, geometries: np.ndarray, kind: int) -> np.ndarray:
    """Clipping can leave collections (a polygon touching the box edge gives a line too):
    only the parts of the layer's kind stay."""
    wanted = (1, 5) if kind == core.gtLineString else (3, 6)
    types = shapely.get_type_id(geometries)
    odd = np.nonzero((types >= 0) & (types != wanted[0]) & (types != wanted[1]))[0]
    if len(odd):
        geometries = geometries.copy()
        make = shapely.multilinestrings if kind == core.gtLineString else shapely.multipolygons
        for i in odd.tolist():
            parts = shapely.get_parts(geometries[i])
            parts = parts[np.isin(shapely.get_type_id(parts), wanted[:1])]
            geometries[i] = make(parts) if len(parts) else None
    return geometries


def build_tile(layers: list[SourceLayer], members, tile: Tile, coords: str = "tx16") -> bytearray:
    """The image of one tile: every layer, with the given (rows, geometries) of each.

    A reference's target is the `order` of a row of the target layer; it is pointed at that
    row's copy in the tile, or nowhere."""
    shapely = require("shapely", "norldb4py.tiles")
    pa = require("pyarrow", "norldb4py.tiles")
    shapes = []
    for layer, (_, geometries) in zip(layers, members):
        if geometries is None:
            shapes.append(None)
            continue
        kinds = np.array([_KIND_OF_TYPE.get(t, -1) for t in shapely.get_type_id(geometries).tolist()], np.int8)
        _tile_kind(layer, kinds)  # one kind, before shapely is asked for its arrays
        shapes.append((kinds, _flat(shapely, pa, geometries)))
    return _tile_image(layers, [rows for rows, _ in members], shapes, tile, coords)


def _tile_image(layers: list[SourceLayer], rows: list[np.ndarray], shapes, tile: Tile, coords: str) -> bytearray:
    """The image of one tile: every layer with its `rows` and, per layer, None (no geometry)
    or the (kinds, geometries as `_flat` gives them) of those rows."""
    pa = require("pyarrow", "norldb4py.tiles")
    # The order of each layer's rows in this tile, for the references.
    placed = [layer.rows[at] for layer, at in zip(layers, rows)]
    out = []
    for layer, at, shape in zip(layers, rows, shapes):
        data = _build.LayerData(layer.name, len(at), extent=tile.box)
        kind = None if shape is None else _tile_kind(layer, shape[0])
        if kind is not None:
            data.kind = kind
            data.coordinate_format = _build.COORDINATE_FORMATS[coords]
            data.ragged = _ragged(kind, *shape[1]) if len(at) else _geometry.empty_ragged(kind, 0)
        for f, values in zip(layer.fields, layer.values):
            if isinstance(values, pa.Array):
                taken = values.take(pa.array(at, pa.int64()))
            elif f.type in _fields.STORED_DTYPES or f.type == core.ftREF:
                taken = values[at]
            else:
                taken = pa.array(values[at], pa.large_string(), from_pandas=True)
            if f.type in _fields.STORED_DTYPES:
                data.fields.append(_build.FieldData(f.stored, f.type, taken, f.lo, f.hi))
            elif f.type == core.ftREF:
                data.fields.append(_build.FieldData(f.stored, f.type, _references(taken, placed)))
            else:
                data.fields.append(_build.FieldData(f.stored, core.ftSTR, _build.utf8_column(taken)))
        out.append(data)
    return _build.build_image(out)


def _tile_kind(layer: SourceLayer, kinds: np.ndarray) -> int | None:
    """The kind of a layer in a tile: its own, else the one kind of its geometries there
    (None for none: a layer of no geometry in this tile)."""
    if layer.kind is not None:
        return layer.kind
    found = set(np.unique(kinds).tolist())
    if len(found) > 1 or -1 in found:
        names = {core.gtPoint: "points", core.gtLineString: "lines", core.gtPolygon: "polygons"}
        raise ValueError(
            f"layer {layer.name!r} mixes {' and '.join(sorted(names.get(k, 'other geometries') for k in found))}: "
            "a layer holds one kind (split it by kind first)"
        )
    return found.pop() if found else None


# How a record carries its geometry: three binary columns, per record its x, y pairs
# (float64), the vertices of each of its rings or lines and the rings of each of its
# polygons (int64; a line string is one group of its lines, a point one ring of one
# vertex). They are the coordinates and offsets of shapely's ragged arrays, which a tile
# is built from: a shuffle moves them as bytes and `take` gathers a tile's without a
# Python object per geometry.
GEOMETRY_COLUMNS = ("xy", "rings", "groups")


def _flat(shapely, pa, geometries: np.ndarray) -> tuple:
    """Geometries of one kind (none empty) as the arrays of `GEOMETRY_COLUMNS`."""
    n = len(geometries)
    if n == 0:
        return tuple(pa.array([], pa.large_binary()) for _ in GEOMETRY_COLUMNS)
    geometry_type, xy, offsets = shapely.to_ragged_array(geometries)
    each = np.arange(n + 1, dtype=np.int64)
    if geometry_type == _geometry.POINT:
        vertices, rings, groups = each, each, each
    elif geometry_type == _geometry.LINESTRING:
        vertices, rings, groups = offsets[0], each, each
    elif geometry_type in (_geometry.MULTILINESTRING, _geometry.POLYGON):
        vertices, rings, groups = offsets[0], offsets[1], each
    else:  # MULTIPOLYGON
        vertices, rings, groups = offsets
    vertices, rings, groups = (np.asarray(o, np.int64) for o in (vertices, rings, groups))

    def column(data: np.ndarray, starts: np.ndarray):
        # Byte offsets of each record's run of `data`.
        ends = (starts * data.itemsize).astype(np.int64)
        return pa.LargeBinaryArray.from_buffers(pa.large_binary(), n, [None, pa.py_buffer(ends), pa.py_buffer(data)])

    return (
        column(np.ascontiguousarray(xy, np.float64).reshape(-1), vertices[rings[groups]] * 2),
        column(np.diff(vertices), rings[groups]),
        column(np.diff(rings), groups),
    )


def _ragged(kind: int, xy, rings, groups) -> tuple:
    """The ragged arrays (geometry type, coords, offsets) of geometries of a kind from the
    arrays of `GEOMETRY_COLUMNS`: POINT, MULTILINESTRING or MULTIPOLYGON, as the builder
    takes them."""
    coords, _ = _runs(xy, np.float64)
    coords = coords.reshape(-1, 2)
    if kind == core.gtPoint:
        return _geometry.POINT, coords, ()
    vertices, per_record = _runs(rings, np.int64)
    parts = _cumulative(vertices)
    if kind == core.gtLineString:
        return _geometry.MULTILINESTRING, coords, (parts, per_record)
    polygons, per_record = _runs(groups, np.int64)
    return _geometry.MULTIPOLYGON, coords, (parts, _cumulative(polygons), per_record)


def _runs(array, dtype) -> tuple[np.ndarray, np.ndarray]:
    """(values, where each record's run starts, counted in values) of a binary column whose
    records are runs of `dtype` values."""
    size = np.dtype(dtype).itemsize
    _, offsets_buffer, data_buffer = array.buffers()
    offsets = np.frombuffer(offsets_buffer, np.int64)[array.offset : array.offset + len(array) + 1]
    first, last = int(offsets[0]), int(offsets[-1])
    data = np.frombuffer(data_buffer, np.uint8)[first:last] if data_buffer is not None else np.empty(0, np.uint8)
    return data.view(dtype), (offsets - first) // size


def _cumulative(counts: np.ndarray) -> np.ndarray:
    out = np.zeros(len(counts) + 1, np.int64)
    np.cumsum(counts, out=out[1:])
    return out


def _references(targets: np.ndarray, placed: list[np.ndarray]) -> np.ndarray:
    """(layer, order) targets as (layer, position in the tile), or nowhere."""
    out = np.empty_like(targets)
    out[:] = (NOWHERE, 0)
    for target_layer in np.unique(targets[:, 0]).tolist():
        if not 0 <= target_layer < len(placed):
            continue
        rows = np.nonzero(targets[:, 0] == target_layer)[0]
        orders = placed[target_layer]
        at = np.searchsorted(orders, targets[rows, 1])
        found = at < len(orders)
        found[found] = orders[at[found]] == targets[rows[found], 1]
        out[rows[found], 0] = target_layer
        out[rows[found], 1] = at[found]
    return out


# ---------------------------------------------------- partitions and records


@dataclass(frozen=True)
class Grid:
    """The pyramid's extent and finest level, and the selection on the levels above it
    (`min_size` units, at most `max_features` features per layer of a tile; None: no
    limit): what assigning and building share."""

    extent: tuple[float, float, float, float]
    levels: int
    min_size: float = MIN_SIZE
    max_features: int | None = MAX_FEATURES

    def tile(self, key: int) -> Tile:
        """The tile of a pyramid key."""
        return tile_of(self.extent, key)

    def sizes(self, bounds: np.ndarray) -> np.ndarray:
        """The size of features of these bounds: the larger of width and height as a share of
        the extent's width (its height where it has no width), the measure of the thinning
        tolerance; NaN without bounds."""
        minx, miny, maxx, maxy = self.extent
        span = maxx - minx if maxx > minx else maxy - miny
        larger = np.maximum(bounds[:, 2] - bounds[:, 0], bounds[:, 3] - bounds[:, 1])
        return larger / span if span > 0 else np.zeros(len(bounds))

    def limits(self, tile: Tile) -> tuple[float, float, int | None]:
        """(thinning tolerance, smallest size kept as `sizes` gives it, most features per
        layer) of a tile: none of them on the last level."""
        if tile.level >= self.levels:
            return 0.0, -np.inf, None
        return tolerance(tile, self.levels), self.min_size / (RESOLUTION << tile.level), self.max_features


@dataclass(frozen=True)
class LayerSchema:
    """What every tile knows of a source layer before any row is read: its name, kind
    (None: from the geometries) and fields."""

    name: str
    kind: int | None
    fields: list[_fields.Field]


def has_geometry(kind: int | None) -> bool:
    """Whether a layer of this kind has geometry to cut (None: a data frame's column)."""
    return kind is None or kind in (core.gtPoint, core.gtLineString, core.gtPolygon)


# Columns of a records table before the field columns.
RECORD_COLUMNS = ("tile", "layer", "order", "size", "kind", *GEOMETRY_COLUMNS)
# Texts travel as Arrow: no Python object per record in the shuffle.
_TEXT_DTYPE = "large_string[pyarrow]"


def record_columns(schema: list[LayerSchema]) -> dict[str, Any]:
    """The columns of a records table and their dtypes: the tile key, the layer, the row's
    place in the source, its size (`Grid.sizes`), the kind and the coordinates of its
    clipped geometry (`GEOMETRY_COLUMNS`), then per layer and field the values (numbers as
    float64, which holds every stored type exactly; texts as Arrow strings; references as
    two numbers)."""
    # Arrow binary (Dask would turn an object column into text), 64-bit offsets for
    # partitions of more than 2 GiB of it.
    columns = {"tile": "int64", "layer": "int64", "order": "int64", "size": "float64", "kind": "int8"}
    columns.update((name, "large_binary[pyarrow]") for name in GEOMETRY_COLUMNS)
    for i, layer in enumerate(schema):
        for j, f in enumerate(layer.fields):
            if f.type == core.ftREF:
                columns[f"{i}.{j}.layer"] = "float64"
                columns[f"{i}.{j}.row"] = "float64"
            elif f.type in _fields.STORED_DTYPES:
                columns[f"{i}.{j}"] = "float64"
            else:
                columns[f"{i}.{j}"] = _TEXT_DTYPE
    return columns


def records_meta(schema: list[LayerSchema]) -> Any:
    """A records table of no rows: the columns and dtypes of every partition's."""
    pd = require("pandas", "norldb4py.tiles")
    return pd.DataFrame({name: pd.Series(dtype=dtype) for name, dtype in record_columns(schema).items()})


def records(layers: list[SourceLayer], grid: Grid) -> Any:
    """The records of one partition of the source (a `pandas.DataFrame`, columns as
    `record_columns` says): one row per feature and tile that holds it on every level its
    bounds touch, with the feature's geometry clipped to the tile and thinned for its
    level, in WKB. A coarse tile gets at most the grid's `max_features` of the partition's
    features per layer: its own selection takes the largest of what every partition sends."""
    pd = require("pandas", "norldb4py.tiles")
    pa = require("pyarrow", "norldb4py.tiles")
    shapely = require("shapely", "norldb4py.tiles")
    schema = [LayerSchema(layer.name, layer.kind, layer.fields) for layer in layers]
    columns = record_columns(schema)
    parts = []
    for i, layer in enumerate(layers):
        keys, rows, pieces = _layer_records(shapely, pa, layer, grid)
        parts.append((i, layer, keys, rows, pieces))
    total = sum(len(keys) for _, _, keys, _, _ in parts)
    numbers = {
        name: np.full(total, np.nan)
        for name, dtype in columns.items()
        if dtype == "float64" and name not in RECORD_COLUMNS
    }
    texts: dict[str, list] = {name: [] for name, dtype in columns.items() if dtype == _TEXT_DTYPE}
    tile_keys, layer_ids, orders, sizes, kinds, shapes = [], [], [], [], [], []
    at = 0
    for i, layer, keys, rows, pieces in parts:
        n = len(keys)
        tile_keys.append(keys)
        layer_ids.append(np.full(n, i, np.int64))
        orders.append(layer.rows[rows])
        sizes.append(grid.sizes(layer.bounds[rows]))
        kinds.append(np.concatenate([k for k, _ in pieces]) if pieces else np.empty(0, np.int8))
        shapes.extend(flat for _, flat in pieces)
        for j, (f, values) in enumerate(zip(layer.fields, layer.values)):
            if f.type == core.ftREF:
                taken = values[rows]
                numbers[f"{i}.{j}.layer"][at : at + n] = taken[:, 0]
                numbers[f"{i}.{j}.row"][at : at + n] = taken[:, 1]
            elif f.type in _fields.STORED_DTYPES:
                numbers[f"{i}.{j}"][at : at + n] = values[rows]
            else:
                # The layer's texts become Arrow once, then are taken by row.
                column = texts[f"{i}.{j}"]
                column.append((at, pa.array(values, pa.large_string(), from_pandas=True).take(pa.array(rows))))
        at += n
    frame = {
        "tile": pd.Series(_concat(tile_keys, np.int64)),
        "layer": pd.Series(_concat(layer_ids, np.int64)),
        "order": pd.Series(_concat(orders, np.int64)),
        "size": pd.Series(_concat(sizes, np.float64)),
        "kind": pd.Series(_concat(kinds, np.int8)),
    }
    for k, name in enumerate(GEOMETRY_COLUMNS):
        # Chunks, not one array: the coordinates are not copied again.
        chunks = pa.chunked_array([flat[k] for flat in shapes], pa.large_binary())
        frame[name] = pd.Series(pd.arrays.ArrowExtensionArray(chunks))
    for name in columns:
        if name in numbers:
            frame[name] = pd.Series(numbers[name])
        elif name in texts:
            frame[name] = pd.Series(pd.arrays.ArrowExtensionArray(_text_column(pa, texts[name], total)))
    return pd.DataFrame(frame)


def _text_column(pa, taken: list[tuple[int, Any]], total: int):
    """A records text column of `total` rows from (first row, texts) runs, null elsewhere."""
    chunks, at = [], 0
    for first, values in taken:
        if first > at:
            chunks.append(pa.nulls(first - at, pa.large_string()))
        chunks.append(values)
        at = first + len(values)
    if at < total:
        chunks.append(pa.nulls(total - at, pa.large_string()))
    return pa.chunked_array(chunks, pa.large_string())


def _concat(arrays: list[np.ndarray], dtype) -> np.ndarray:
    return np.concatenate(arrays).astype(dtype, copy=False) if arrays else np.empty(0, dtype)


# Features clipped in one call.
_CLIP_BATCH = 8192


def _layer_records(shapely, pa, layer: SourceLayer, grid: Grid):
    """(tile keys, rows, (kinds, clipped geometries as `_flat`) per batch) of one layer's
    features, by tile, as `assign` selects them. Geometries become Arrow batch by batch,
    so that few of the pieces are shapely objects at a time."""
    if layer.geometries is None or layer.count == 0:
        return np.empty(0, np.int64), np.empty(0, np.int64), []
    minx, miny, maxx, maxy = (float(v) for v in grid.extent)
    b = layer.bounds
    sizes = grid.sizes(b)
    present = np.nonzero(np.isfinite(b).all(axis=1))[0]
    kind_of = np.full(layer.count, -1, np.int64)
    kind_of[present] = _kinds(shapely, layer, present)
    all_keys, all_rows, all_pieces = [], [], []
    for level in range(grid.levels + 1):
        n = 1 << level
        _, min_share, limit = grid.limits(grid.tile(_level_start(level)))
        entering = present[_large_enough(kind_of[present], sizes[present], min_share)]
        feature, column, row = _candidates(b[entering], (minx, miny, maxx, maxy), n)
        feature = entering[feature]
        x0, x1 = _edges(minx, maxx, n, column)
        y0, y1 = _edges(miny, maxy, n, row)
        fb = b[feature]
        near = np.nonzero((fb[:, 0] <= x1) & (fb[:, 2] >= x0) & (fb[:, 1] <= y1) & (fb[:, 3] >= y0))[0]
        if len(near) == 0:
            continue
        feature, column, row = feature[near], column[near], row[near]
        keys = _level_start(level) + (column << level) + row
        # The pairs go by tile, within a tile largest first where the tile keeps a
        # selection (so that its clipping can stop once it has it), else in source order.
        if limit is None:
            sort = np.lexsort((feature, keys))
        else:
            sort = np.lexsort((layer.rows[feature], -sizes[feature], keys))
        feature, keys, near = feature[sort], keys[sort], near[sort]
        # Each pair's cell: the same arithmetic as `tile_of` and `tolerance`, to the bit.
        x0, x1, y0, y1 = x0[near], x1[near], y0[near], y1[near]
        cells = (
            np.stack([x0, y0, x1, y1], axis=1),
            np.stack([column[sort] == n - 1, row[sort] == n - 1], axis=1),
            (x1 - x0) / RESOLUTION if level < grid.levels else np.zeros(len(x0)),
        )
        starts = np.nonzero(np.r_[True, keys[1:] != keys[:-1]])[0]
        ends = np.r_[starts[1:], len(keys)]
        full = np.zeros(len(keys), bool)
        if limit is not None:
            # Tiles with more candidates than they keep: one at a time, until they have it.
            for s, e in zip(starts.tolist(), ends.tolist()):
                if e - s > limit:
                    full[s:e] = True
                    rows, pieces = _tile_pieces(shapely, pa, layer, feature[s:e], kind_of, b, _cut(cells, s, e), limit)
                    all_keys.append(np.full(len(rows), keys[s], np.int64))
                    all_rows.append(rows)
                    all_pieces.extend(pieces)
        # The others keep every candidate that stays: many tiles a call.
        rest = np.nonzero(~full)[0]
        for a in range(0, len(rest), _CLIP_BATCH):
            at = rest[a : a + _CLIP_BATCH]
            kept, flat = _pieces(shapely, pa, layer, feature[at], kind_of, b, _cut(cells, at))
            all_keys.append(keys[at][kept])
            all_rows.append(feature[at][kept])
            all_pieces.append((kind_of[feature[at][kept]].astype(np.int8), flat))
    return _concat(all_keys, np.int64), _concat(all_rows, np.int64), all_pieces


def _cut(cells, first, end=None):
    """Some pairs' cells: a run (first, end) or an index array (first)."""
    at = slice(first, end) if end is not None else first
    return tuple(c[at] for c in cells)


def _tile_pieces(shapely, pa, layer: SourceLayer, candidates: np.ndarray, kind_of, bounds, cells, limit: int):
    """(rows, (kinds, `_flat` geometries) per batch) of the `limit` first candidates one
    tile keeps (they come in the order of its selection): clipped and thinned in batches
    until the tile has them."""
    rows_kept, pieces_kept, found = [], [], 0
    for a in range(0, len(candidates), _CLIP_BATCH):
        rows = candidates[a : a + _CLIP_BATCH]
        kept, flat = _pieces(shapely, pa, layer, rows, kind_of, bounds, _cut(cells, a, a + len(rows)))
        room = limit - found
        rows = rows[kept][:room]
        rows_kept.append(rows)
        pieces_kept.append((kind_of[rows].astype(np.int8), tuple(column.slice(0, room) for column in flat)))
        found += len(rows)
        if found >= limit:
            break
    return _concat(rows_kept, np.int64), pieces_kept


def _pieces(shapely, pa, layer: SourceLayer, rows: np.ndarray, kind_of, bounds, cells):
    """(kept mask, kept geometries as `_flat`, in the order of `rows`) of features in cells."""
    kinds = kind_of[rows]
    if layer.kind is not None or (kinds == kinds[0]).all():
        kept, pieces = _clip_and_thin(shapely, int(kinds[0]), layer.geometries[rows], bounds[rows], *cells)
        return kept, _flat(shapely, pa, pieces)
    # A data frame's column of mixed kinds: each clipped and converted as its kind, then put
    # back in order.
    kept, parts, places = np.zeros(len(rows), bool), [], []
    for kind in np.unique(kinds).tolist():
        at = np.nonzero(kinds == kind)[0]
        mask, clipped = _clip_and_thin(shapely, kind, layer.geometries[rows[at]], bounds[rows[at]], *_cut(cells, at))
        kept[at[mask]] = True
        parts.append(_flat(shapely, pa, clipped))
        places.append(at[mask])
    order = pa.array(np.argsort(np.concatenate(places), kind="stable"))
    return kept, tuple(pa.concat_arrays([p[k] for p in parts]).take(order) for k in range(len(GEOMETRY_COLUMNS)))


def _candidates(bounds: np.ndarray, extent, n: int):
    """(feature, column, row) of every cell of an n by n grid that the bounds may meet: the
    cells found by division, widened by one on every side for rounding (the caller tests
    the exact boxes)."""
    minx, miny, maxx, maxy = extent
    width, height = (maxx - minx) / n, (maxy - miny) / n

    def span(lo, hi, start, size):
        with np.errstate(invalid="ignore", over="ignore"):
            first = np.floor((lo - start) / size) - 1 if size > 0 else np.zeros(len(lo))
            last = np.floor((hi - start) / size) + 1 if size > 0 else np.full(len(hi), n - 1.0)
        first = np.clip(np.nan_to_num(first, nan=0.0), 0, n - 1).astype(np.int64)
        last = np.clip(np.nan_to_num(last, nan=n - 1.0), 0, n - 1).astype(np.int64)
        return first, np.maximum(last - first + 1, 0)

    c0, columns = span(bounds[:, 0], bounds[:, 2], minx, width)
    r0, rows = span(bounds[:, 1], bounds[:, 3], miny, height)
    counts = columns * rows
    feature = np.repeat(np.arange(len(bounds), dtype=np.int64), counts)
    step = np.arange(len(feature), dtype=np.int64) - np.repeat(np.cumsum(counts) - counts, counts)
    per_row = rows[feature]
    return feature, c0[feature] + step // np.maximum(per_row, 1), r0[feature] + step % np.maximum(per_row, 1)


def build_records(
    frame: Any,
    schema: list[LayerSchema],
    grid: Grid,
    out: str,
    coords: str = "tx16",
    progress: Callable[[int], None] | None = None,
) -> Any:
    """Builds and writes the tile of every tile key in a records table (any mix of keys, in
    any order: one shuffled partition) into `out` (a folder or an fsspec URL), each layer
    of a tile above the last level keeping the grid's `max_features` largest of its
    records. Returns a `pandas.DataFrame` of the tiles written: key, bytes, features.
    `progress`, when given, is called with 1 for every tile written."""
    pd = require("pandas", "norldb4py.tiles")
    pa = require("pyarrow", "norldb4py.tiles")
    target = Output(out)
    summary = {"tile": [], "nbytes": [], "features": []}
    if len(frame):
        tile_keys = frame["tile"].to_numpy(np.int64)
        layer_ids = frame["layer"].to_numpy(np.int64)
        orders = frame["order"].to_numpy(np.int64)
        sizes = frame["size"].to_numpy(np.float64)
        kinds = frame["kind"].to_numpy(np.int8)
        sort = np.lexsort((orders, layer_ids, tile_keys))
        # Geometries and texts stay Arrow arrays, taken tile by tile.
        shapes = [_arrow(pa, frame[name]) for name in GEOMETRY_COLUMNS]
        columns = {name: _record_values(pa, frame[name]) for name in frame.columns if name not in RECORD_COLUMNS}
        sorted_keys = tile_keys[sort]
        starts = np.nonzero(np.r_[True, sorted_keys[1:] != sorted_keys[:-1]])[0]
        ends = np.r_[starts[1:], len(sorted_keys)]
        for s, e in zip(starts.tolist(), ends.tolist()):
            tile = grid.tile(int(sorted_keys[s]))
            _, _, limit = grid.limits(tile)
            here = sort[s:e]
            layers, tile_shapes = [], []
            for i, spec in enumerate(schema):
                at = here[layer_ids[here] == i]
                at = at[_largest(sizes[at], orders[at], limit)]
                if has_geometry(spec.kind):
                    taken = pa.array(at)
                    tile_shapes.append((kinds[at], tuple(column.take(taken) for column in shapes)))
                else:
                    tile_shapes.append(None)
                values = []
                for j, f in enumerate(spec.fields):
                    if f.type == core.ftREF:
                        refs = np.stack([columns[f"{i}.{j}.layer"][at], columns[f"{i}.{j}.row"][at]], axis=1)
                        values.append(refs.astype(np.int64).reshape(-1, 2))
                    elif f.type in _fields.STORED_DTYPES:
                        values.append(columns[f"{i}.{j}"][at].astype(_fields.STORED_DTYPES[f.type]))
                    else:
                        values.append(columns[f"{i}.{j}"].take(at))
                n = len(at)
                layers.append(
                    SourceLayer(spec.name, spec.kind, spec.fields, values, None, np.empty((n, 4)), n, orders[at])
                )
            image = _tile_image(layers, [np.arange(layer.count) for layer in layers], tile_shapes, tile, coords)
            target.write(tile.path, image)
            summary["tile"].append(tile.key)
            summary["nbytes"].append(len(image))
            summary["features"].append(sum(layer.count for layer in layers))
            if progress is not None:
                progress(1)
    return pd.DataFrame({name: np.asarray(values, np.int64) for name, values in summary.items()})


def _arrow(pa, column):
    """A column of a records table as one Arrow array."""
    array = pa.array(column, from_pandas=True)
    return array.combine_chunks() if isinstance(array, pa.ChunkedArray) else array


def _record_values(pa, column):
    """A records column: float64 numbers as NumPy, texts as an Arrow string array (whatever
    dtype a shuffle hands them back in; a missing text is null)."""
    if column.dtype == np.float64:
        return column.to_numpy(np.float64)
    array = _arrow(pa, column)
    if not (pa.types.is_string(array.type) or pa.types.is_large_string(array.type)):
        array = array.cast(pa.large_string())
    return array


class Output:
    """Where the tiles go: a local folder, or any URL fsspec opens (s3://, gcs://, memory://
    ...). Pickles as its URL, so every worker opens its own."""

    def __init__(self, url: str | os.PathLike):
        url = os.fspath(url)
        # A local folder as the workers see it, wherever they were started.
        self.url = url if "://" in url else os.path.abspath(url)
        self._fs = None
        self._root = None

    def __reduce__(self):
        return Output, (self.url,)

    @property
    def is_local(self) -> bool:
        """Whether the URL is a local path (no protocol, or file://)."""
        return "://" not in self.url or self.url.startswith("file://")

    def _filesystem(self):
        if self._fs is None:
            fsspec = require("fsspec", "writing tiles to a URL", extra=DASK_EXTRA)
            self._fs, self._root = fsspec.core.url_to_fs(self.url)
        return self._fs, self._root

    @property
    def _local_root(self) -> str:
        return self.url[len("file://") :] if self.url.startswith("file://") else self.url

    def make(self) -> None:
        """Makes the output's folder (a local one; object stores have none)."""
        if self.is_local:
            os.makedirs(self._local_root, exist_ok=True)

    def write(self, path: str, data: bytes | bytearray) -> None:
        """Writes one file under the output, making its folders."""
        if self.is_local:
            full = os.path.join(self._local_root, *path.split("/"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
            return
        fs, root = self._filesystem()
        full = f"{root.rstrip('/')}/{path}"
        fs.makedirs(full.rsplit("/", 1)[0], exist_ok=True)
        with fs.open(full, "wb") as f:
            f.write(bytes(data))


# ------------------------------------------------------------------ the whole


@dataclass
class TileFile:
    """A tile written: the tile, its path relative to the list, its size and features."""

    tile: Tile
    path: str
    nbytes: int
    features: int


def cut(
    source: Any,
    out_dir: str | os.PathLike,
    levels: int,
    coords: str = "tx16",
    time_value: float = 0.0,
    extent: tuple[float, float, float, float] | None = None,
    progress: Callable[[str, int, int], None] | bool | None = None,
    *,
    layer: str | None = None,
    partitions: int | None = None,
    client: Any = None,
    shuffle_partitions: int | None = None,
    min_size: float = MIN_SIZE,
    max_features: int | None = MAX_FEATURES,
) -> list[TileFile]:
    """Writes the pyramid of levels 0 to `levels` of `source` into `out_dir` (a folder or an
    fsspec URL) with its list ``tiles.txt``, and returns the tiles written.

    `source` is a norldb image (a path, bytes or an open `Database`), a file pyogrio reads
    (every layer, or `layer`), a GeoParquet file or folder of files, a GeoDataFrame, or a
    Dask DataFrame of GeoDataFrame partitions (a dask-geopandas one). `partitions` splits a
    file or image into that many parts read one at a time (by default about 250,000
    features each; a GeoParquet source goes by row groups, a Dask DataFrame by its own
    partitions). `extent` is the pyramid's area (the source's bounds for None).

    `client` runs the cut on Dask: a `distributed.Client`, a scheduler address such as
    "tcp://host:8786", or a number of worker processes for a cluster on this machine (made
    and closed here). Without it the cut runs in this process. `shuffle_partitions` is the
    number of groups of tiles the records are shuffled into (the source partitions by
    default).

    On every level but the last, a line or polygon smaller than `min_size` units (a tile
    is 512 across) is left out, and each layer of a tile keeps its `max_features` largest
    features (None: all); the last level keeps every feature (module docstring).

    `progress`: a callable gets (stage, done, total) as partitions are assigned
    ("partitions") and tiles built ("tiles"), on a cluster as groups of tiles are done
    ("tile groups"); True shows a bar on standard error, on a cluster Dask's own."""
    if not 0 <= levels <= 31:
        raise ValueError(f"levels must be 0 to 31, not {levels}")
    if coords not in _build.COORDINATE_FORMATS:
        raise ValueError(f"coords must be one of {', '.join(_build.COORDINATE_FORMATS)}, not {coords!r}")
    if partitions is not None and partitions < 1:
        raise ValueError(f"partitions must be at least 1, not {partitions}")
    if not min_size >= 0:
        raise ValueError(f"min_size must be at least 0, not {min_size}")
    if max_features is not None and max_features < 1:
        raise ValueError(f"max_features must be at least 1 or None, not {max_features}")
    from . import _pyramid_sources

    output = Output(out_dir)
    with _pyramid_sources.open_source(source, layer=layer, partitions=partitions) as src:
        if client is None:
            grid = Grid(
                tuple(float(v) for v in (extent if extent is not None else src.extent())),
                levels,
                min_size,
                max_features,
            )
            output.make()
            summary = _cut_here(src, grid, output, coords, progress)
        else:
            from . import _pyramid_dask

            # The client first: a Dask DataFrame's extent is computed on it.
            with _pyramid_dask.connect(client) as dask_client:
                grid = Grid(
                    tuple(float(v) for v in (extent if extent is not None else src.extent())),
                    levels,
                    min_size,
                    max_features,
                )
                output.make()
                summary = _pyramid_dask.cut(src, grid, output, coords, dask_client, shuffle_partitions, progress)
    return _write_list(summary, grid, output, time_value)


def _cut_here(src, grid: Grid, output: Output, coords: str, progress) -> Any:
    """The cut in this process: every partition assigned, the records grouped by tile."""
    pd = require("pandas", "norldb4py.tiles")
    bar = None
    if progress is True:
        from .cli import Progress

        bar = {}

        def progress(stage: str, done: int, total: int) -> None:
            # One bar per stage; a new stage ends the bar before it.
            if stage not in bar:
                for other in bar.values():
                    other.close()
                bar.clear()
                bar[stage] = Progress(total, stage, force=True)
            bar[stage](done - bar[stage].done)

    try:
        parts = []
        total = src.partition_count
        for k in range(total):
            parts.append(records(src.read(k), grid))
            if progress:
                progress("partitions", k + 1, total)
        frame = pd.concat(parts, ignore_index=True) if parts else records_meta(src.schema)
        count = int(frame["tile"].nunique())
        built = [0]

        def tick(n: int) -> None:
            built[0] += n
            progress("tiles", built[0], count)

        return build_records(frame, src.schema, grid, output.url, coords, tick if progress else None)
    finally:
        for b in (bar or {}).values():
            b.close()


def _write_list(summary, grid: Grid, output: Output, time_value: float) -> list[TileFile]:
    keys = np.sort(summary["tile"].to_numpy(np.int64))
    by_key = dict(zip(summary["tile"].tolist(), zip(summary["nbytes"].tolist(), summary["features"].tolist())))
    written = []
    lines = ["# level time minx miny maxx maxy path"]
    for key in keys.tolist():
        tile = grid.tile(key)
        nbytes, features = by_key[key]
        written.append(TileFile(tile, tile.path, nbytes, features))
        box = tile.box
        lines.append(f"{tile.level} {time_value!r} {box[0]!r} {box[1]!r} {box[2]!r} {box[3]!r} {tile.path}")
    output.write(LIST_NAME, ("\n".join(lines) + "\n").encode())
    return written
