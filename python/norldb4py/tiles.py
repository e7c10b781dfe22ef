"""Cutting an image into the tile pyramid the C++ tile cache reads
(`NorlVectorTileDb`, docs/tile-cache.md): levels 0 to N, level L a grid of
2**L by 2**L tiles over the image's extent, one image file per tile that
holds something, and a list of them, ``tiles.txt``, whose lines read::

    level time minx miny maxx maxy path

(the path relative to the list). Each tile image has every layer of the
source in the same order, with the features that reach into the tile:
polygons and lines clipped to the tile box, points that lie in it (cells are
half-open, so a point on a shared edge goes to one tile). Geometries are
thinned on every level but the last (simplified with a tolerance of 1/512 of
the tile width), so coarse tiles stay small. Coordinates are stored as codes
over the tile box. Attributes are copied with their field definitions
(wide texts and lists become texts); a feature reference is pointed at the
referenced feature's copy in the same tile, or leads nowhere when that
feature is not in the tile.

The work is three steps, each a function of its own so that they can be
spread over processes: `partition` (the tiles of the pyramid), `assign`
(which features, clipped and thinned, go into one tile) and `build_tile`
(the tile's image); `cut` runs them in order.

Needs shapely and pyarrow (the extra ``norldb4py[geo]``)."""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

from . import _build, _fields, _geometry, core
from ._optional import require
from .database import Database
from .database import open as open_database

NOWHERE = 0xFFFF  # the layer index of a reference that leads nowhere
# Largest code of u8n and u16n fields.
_CODE_SCALE = {core.ftU8n: 255.0, core.ftU16n: 65535.0}


@dataclass
class SourceLayer:
    """One layer of the source image, read whole: its field definitions and stored values,
    its geometries as shapely objects and their bounds."""

    name: str
    kind: int
    fields: list[_fields.Field]
    values: list[np.ndarray]  # per field: numbers in the stored type, texts as str objects, refs as (n, 2)
    geometries: np.ndarray | None
    bounds: np.ndarray  # (n, 4), NaN for a row without geometry
    count: int

    @classmethod
    def read(cls, db: Database, index: int) -> SourceLayer:
        """Layer `index` of an open database, read whole."""
        shapely = require("shapely", "norldb4py.tiles")
        layer = db.layers[index]
        c = layer.core
        count = len(layer)
        fields = layer._fields
        numeric = _fields.read_numeric(c, fields, 0, count)
        values = []
        for f in fields:
            if f.type in _fields.STORED_DTYPES:
                values.append(_stored(f, numeric[f.index]))
            elif f.type in _fields.TEXT_TYPES:
                values.append(np.array(_fields.read_texts(c, f, 0, count) if count else [], dtype=object))
            elif f.type == core.ftREF:
                refs = _fields.read_other(c, f, 0, count)
                values.append(np.array([(NOWHERE, 0) if r is None else r for r in refs], np.int64).reshape(-1, 2))
            else:
                lists = _fields.read_other(c, f, 0, count)
                values.append(np.array([",".join(str(v) for v in np.asarray(x).tolist()) for x in lists], dtype=object))
        geometries, bounds = None, np.full((count, 4), np.nan)
        if layer.geometry_type in ("Point", "LineString", "Polygon"):
            geometry_type, coords, offsets = layer.read_geometries()
            geometries = shapely.from_ragged_array(geometry_type, coords, offsets or None)
            empty = shapely.is_empty(geometries)
            bounds = shapely.bounds(geometries)
            bounds[empty] = np.nan
        return cls(c.name() or "", c.get_geometry_type(), fields, values, geometries, bounds, count)


def _stored(f: _fields.Field, values: np.ndarray) -> np.ndarray:
    """A numeric column as the field stores it: u8n and u16n back to their codes."""
    scale = _CODE_SCALE.get(f.type)
    if scale is None:
        return values.astype(_fields.STORED_DTYPES[f.type])
    if f.hi == f.lo:
        return np.zeros(len(values), _fields.STORED_DTYPES[f.type])
    codes = np.rint((values - f.lo) * scale / (f.hi - f.lo))
    return np.clip(codes, 0, scale).astype(_fields.STORED_DTYPES[f.type])


@dataclass(frozen=True)
class Tile:
    level: int
    column: int
    row: int
    box: tuple[float, float, float, float]
    last_column: bool
    last_row: bool

    @property
    def path(self) -> str:
        """The tile's file, relative to the pyramid's folder."""
        return os.path.join(str(self.level), f"{self.column}_{self.row}.norldb")


def partition(extent: tuple[float, float, float, float], levels: int) -> list[Tile]:
    """Every tile of levels 0 to `levels` over `extent`, level by level, column by column."""
    minx, miny, maxx, maxy = (float(v) for v in extent)
    tiles = []
    for level in range(levels + 1):
        n = 1 << level
        width, height = (maxx - minx) / n, (maxy - miny) / n
        for column in range(n):
            for row in range(n):
                box = (
                    minx + column * width,
                    miny + row * height,
                    maxx if column == n - 1 else minx + (column + 1) * width,
                    maxy if row == n - 1 else miny + (row + 1) * height,
                )
                tiles.append(Tile(level, column, row, box, column == n - 1, row == n - 1))
    return tiles


def tolerance(tile: Tile, levels: int) -> float:
    """The thinning tolerance of a tile: 1/512 of its width, none on the last level."""
    return (tile.box[2] - tile.box[0]) / 512 if tile.level < levels else 0.0


def assign(layers: list[SourceLayer], tile: Tile, thin: float = 0.0) -> list[tuple[np.ndarray, np.ndarray | None]]:
    """Per layer, the source rows that reach into the tile and their geometries clipped to
    the tile box and thinned by `thin` (rows whose geometry vanishes are left out)."""
    shapely = require("shapely", "norldb4py.tiles")
    minx, miny, maxx, maxy = tile.box
    members = []
    for layer in layers:
        if layer.geometries is None:
            members.append((np.empty(0, np.int64), None))
            continue
        b = layer.bounds
        near = np.nonzero((b[:, 0] <= maxx) & (b[:, 2] >= minx) & (b[:, 1] <= maxy) & (b[:, 3] >= miny))[0]
        geometries = layer.geometries[near]
        if layer.kind == core.gtPoint:
            x, y = b[near, 0], b[near, 1]
            inside = (x < maxx) | tile.last_column
            inside &= (y < maxy) | tile.last_row
            members.append((near[inside], geometries[inside]))
            continue
        clipped = shapely.clip_by_rect(geometries, minx, miny, maxx, maxy)
        clipped = _keep_kind(shapely, clipped, layer.kind)
        if thin > 0:
            clipped = shapely.simplify(clipped, thin, preserve_topology=False)
            clipped = _keep_kind(shapely, clipped, layer.kind)
        kept = ~shapely.is_empty(clipped) & ~shapely.is_missing(clipped)
        members.append((near[kept], clipped[kept]))
    return members


def _keep_kind(shapely, geometries: np.ndarray, kind: int) -> np.ndarray:
    """Clipping can leave collections (a polygon touching the box edge gives a line too):
    only the parts of the layer's kind stay."""
    wanted = (1, 5) if kind == core.gtLineString else (3, 6)
    types = shapely.get_type_id(geometries)
    odd = np.nonzero((types >= 0) & ~np.isin(types, wanted))[0]
    if len(odd):
        geometries = geometries.copy()
        make = shapely.multilinestrings if kind == core.gtLineString else shapely.multipolygons
        for i in odd.tolist():
            parts = shapely.get_parts(geometries[i])
            parts = parts[np.isin(shapely.get_type_id(parts), wanted[:1])]
            geometries[i] = make(parts) if len(parts) else None
    return geometries


def build_tile(layers: list[SourceLayer], members, tile: Tile, coords: str = "tx16") -> bytearray:
    """The image of one tile: every layer, with the given (rows, geometries) of each."""
    shapely = require("shapely", "norldb4py.tiles")
    pa = require("pyarrow", "norldb4py.tiles")
    # Where each source feature went in this tile, for the references.
    positions = []
    for layer, (rows, _) in zip(layers, members):
        at = np.full(layer.count, -1, np.int64)
        at[rows] = np.arange(len(rows))
        positions.append(at)
    out = []
    for layer, (rows, geometries) in zip(layers, members):
        data = _build.LayerData(layer.name, len(rows), extent=tile.box)
        if geometries is not None:
            data.kind = layer.kind
            data.coordinate_format = _build.COORDINATE_FORMATS[coords]
            geometry_type, xy, offsets = (
                shapely.to_ragged_array(geometries) if len(rows) else _geometry.empty_ragged(layer.kind, 0)
            )
            data.ragged = (int(geometry_type), xy, tuple(offsets))
        for f, values in zip(layer.fields, layer.values):
            taken = values[rows]
            if f.type in _fields.STORED_DTYPES:
                data.fields.append(_build.FieldData(f.stored, f.type, taken, f.lo, f.hi))
            elif f.type == core.ftREF:
                targets = taken.copy()
                for k, (target_layer, target) in enumerate(taken.tolist()):
                    moved = (
                        positions[target_layer][target]
                        if target_layer < len(positions) and 0 <= target < len(positions[target_layer])
                        else -1
                    )
                    targets[k] = (target_layer, moved) if moved >= 0 else (NOWHERE, 0)
                data.fields.append(_build.FieldData(f.stored, f.type, targets))
            else:
                texts = _build.utf8_column(pa.array(taken.tolist(), pa.large_string()))
                data.fields.append(_build.FieldData(f.stored, core.ftSTR, texts))
        out.append(data)
    return _build.build_image(out)


@dataclass
class TileFile:
    tile: Tile
    path: str
    nbytes: int
    features: int


def cut(
    source,
    out_dir: str | os.PathLike,
    levels: int,
    coords: str = "tx16",
    time_value: float = 0.0,
    extent: tuple[float, float, float, float] | None = None,
    progress: Callable[[int], None] | None = None,
) -> list[TileFile]:
    """Writes the pyramid of `source` (a path, a bytes-like image or an open Database) into
    `out_dir` and returns the tiles written. `progress`, when given, is called with 1 for
    every tile looked at."""
    if not 0 <= levels <= 31:
        raise ValueError(f"levels must be 0 to 31, not {levels}")
    if coords not in _build.COORDINATE_FORMATS:
        raise ValueError(f"coords must be one of {', '.join(_build.COORDINATE_FORMATS)}, not {coords!r}")
    db = source if isinstance(source, Database) else open_database(source)
    try:
        layers = [SourceLayer.read(db, i) for i in range(len(db))]
        if extent is None:
            extents = np.array(
                [lyr.extent for lyr in db.layers if lyr.geometry_type in ("Point", "LineString", "Polygon")]
            )
            if len(extents) == 0:
                raise ValueError(f"{db.source} has no layer with geometry to cut")
            extent = (extents[:, 0].min(), extents[:, 1].min(), extents[:, 2].max(), extents[:, 3].max())
    finally:
        if db is not source:
            db.close()
    out_dir = os.fspath(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    written = []
    for tile in partition(extent, levels):
        members = assign(layers, tile, tolerance(tile, levels))
        features = sum(len(rows) for rows, _ in members)
        if progress is not None:
            progress(1)
        if features == 0:
            continue
        image = build_tile(layers, members, tile, coords)
        os.makedirs(os.path.join(out_dir, str(tile.level)), exist_ok=True)
        with open(os.path.join(out_dir, tile.path), "wb") as f:
            f.write(image)
        written.append(TileFile(tile, tile.path, len(image), features))
    with open(os.path.join(out_dir, "tiles.txt"), "w") as f:
        f.write("# level time minx miny maxx maxy path\n")
        for t in written:
            box = t.tile.box
            f.write(f"{t.tile.level} {time_value!r} {box[0]!r} {box[1]!r} {box[2]!r} {box[3]!r} {t.path}\n")
    return written
