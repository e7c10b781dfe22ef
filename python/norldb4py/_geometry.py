"""Whole layers of geometry in and out as ragged arrays (the GeoArrow layout
that shapely.from_ragged_array and shapely.to_ragged_array use).

Everything above this module reads and writes geometry through
`read_geometries` and `fill_rows` only, over the layer classes' columnar
calls `KyLayerTable.get_geometries` and `KyLayerTableBuild.set_geometries`."""

from __future__ import annotations

import numpy as np

from . import core

# shapely.GeometryType values, as plain ints so that reading needs no shapely.
POINT, LINESTRING, POLYGON, MULTIPOINT, MULTILINESTRING, MULTIPOLYGON = 0, 1, 3, 4, 5, 6

# The ragged type each layer kind reads back as, and the types it takes.
READ_TYPE = {core.gtPoint: POINT, core.gtLineString: MULTILINESTRING, core.gtPolygon: MULTIPOLYGON}
ACCEPTED = {
    core.gtPoint: (POINT,),
    core.gtLineString: (LINESTRING, MULTILINESTRING),
    core.gtPolygon: (POLYGON, MULTIPOLYGON),
}

# A chunk counts parts and their vertices in 16 bits.
MAX_PART_VERTICES = 0xFFFF
MAX_PARTS = 0xFFFF


def read_geometries(layer: core.KyLayerTable, first_row: int = 0, count: int | None = None, rows=None):
    """(geometry type, coords, offsets) of the rows `first_row` .. `first_row + count - 1`
    (to the end for None), or of the `rows` listed (an integer array, in its order), of a
    point, line-string or polygon layer: POINT, MULTILINESTRING or MULTIPOLYGON, an (n, 2)
    float64 array and a tuple of int64 offset arrays in shapely's order. A row without geometry is an empty geometry (a point of NaN, NaN)."""
    kind = layer.get_geometry_type()
    if kind not in READ_TYPE:
        raise ValueError(f"layer {layer.name()!r} has no point, line-string or polygon geometry")
    geometry_type, coords, offsets = layer.get_geometries(first_row, count, rows)
    return int(geometry_type), coords, tuple(offsets)


def fill_rows(
    builder: core.KyDatabaseBuild, layer: core.KyLayerTableBuild, name: str, rows: int, ragged=None, progress=None
):
    """Shapes the layer `name` (just defined: fields and geometry type, no features) as
    `rows` rows ready for the column setters, with the geometries of `ragged` (geometry
    type, coords, offsets as shapely.to_ragged_array gives them; None for a table layer).

    The layer must be the only one of its name in the builder (truncate finds it by name).
    `progress`, when given, is called with a number of rows done now and then."""
    builder.truncate(name, rows)
    if ragged is not None:
        geometry_type, coords, offsets = ragged
        layer.set_geometries(geometry_type, coords, offsets, 0)
    if progress is not None:
        progress(rows)


def without_empty_members(ragged):
    """The same geometries with the empty polygons or line strings inside multi geometries
    left out (shapely.to_ragged_array writes POLYGON EMPTY as a polygon of no rings, which
    shapely.from_ragged_array then cannot read back). Empty geometries stay empty."""
    geometry_type, coords, offsets = ragged
    offsets = tuple(np.asarray(o, np.int64) for o in offsets)
    if geometry_type == MULTIPOLYGON:
        rings, polygons, geometries = offsets
        keep = np.diff(polygons) > 0
        if keep.all():
            return geometry_type, coords, offsets
        kept = np.concatenate([[0], np.cumsum(keep)])
        polygons = np.concatenate([[0], polygons[1:][keep]])
        return geometry_type, coords, (rings, polygons, kept[geometries])
    if geometry_type == MULTILINESTRING:
        parts, geometries = offsets
        keep = np.diff(parts) > 0
        if keep.all():
            return geometry_type, coords, offsets
        kept = np.concatenate([[0], np.cumsum(keep)])
        parts = np.concatenate([[0], parts[1:][keep]])
        return geometry_type, coords, (parts, kept[geometries])
    return geometry_type, coords, offsets


def empty_ragged(kind: int, rows: int):
    """Ragged arrays of `rows` empty geometries of a layer kind (shapely.to_ragged_array
    refuses a column without any geometry)."""
    if kind == core.gtPoint:
        return POINT, np.full((rows, 2), np.nan), ()
    nothing = np.zeros(1, np.int64)
    if kind == core.gtLineString:
        return MULTILINESTRING, np.empty((0, 2)), (nothing, np.zeros(rows + 1, np.int64))
    return MULTIPOLYGON, np.empty((0, 2)), (nothing, nothing, np.zeros(rows + 1, np.int64))
