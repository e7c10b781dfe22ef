"""Geometry columns between shapely arrays and the ragged arrays a layer
stores, with what the layer blocks do not keep (single or multi type per row,
rows without geometry) going through the metadata layer."""

from __future__ import annotations

import gc
import warnings
from collections.abc import Iterator
from contextlib import contextmanager

import numpy as np

from . import _geometry, core
from ._fields import pick
from ._metadata import LayerMeta
from ._optional import require

TYPE_NAMES = {0: "Point", 1: "LineString", 2: "LinearRing", 3: "Polygon", 4: "MultiPoint", 5: "MultiLineString"}
TYPE_NAMES.update({6: "MultiPolygon", 7: "GeometryCollection"})
KIND_OF_TYPE = {0: core.gtPoint, 1: core.gtLineString, 5: core.gtLineString, 3: core.gtPolygon, 6: core.gtPolygon}
SINGLE_TYPES = ("Point", "LineString", "Polygon")


@contextmanager
def collector_paused() -> Iterator[None]:
    """Pauses the cyclic garbage collector while a block makes many objects that form no
    cycles (shapely geometries): each of the passes that their allocations would trigger
    walks every object made so far, which takes longer than making them. Another thread
    that paused it too leaves it to the one that found it running."""
    running = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if running:
            gc.enable()


def to_shapely(ragged, meta: LayerMeta | None, first: int = 0, rows: np.ndarray | None = None) -> np.ndarray:
    """Shapely geometries of a block of rows from `first` on (or of the `rows` listed): the
    ragged arrays' (multi) geometries, turned back into the single types and missing values
    the metadata records."""
    shapely = require("shapely", "geometries as shapely objects")
    with collector_paused():
        return _to_shapely(shapely, ragged, meta, first, rows)


def _to_shapely(shapely, ragged, meta: LayerMeta | None, first: int, rows: np.ndarray | None) -> np.ndarray:
    geometry_type, coords, offsets = _geometry.without_empty_members(ragged)
    n = len(offsets[-1]) - 1 if offsets else len(coords)
    single = None
    if meta is not None and meta.multi is not None:
        single = ~pick(meta.multi, first, n, rows)
    elif meta is not None and meta.geometry_types and all(t in SINGLE_TYPES for t in meta.geometry_types):
        single = np.ones(n, bool)
    if geometry_type == _geometry.POINT:
        geometries = shapely.points(coords)
        nowhere = np.isnan(coords[:, 0]) & np.isnan(coords[:, 1])
        if nowhere.any():
            geometries[nowhere] = shapely.from_wkt("POINT EMPTY")
    elif single is not None and single.all() and (np.diff(offsets[-1]) <= 1).all():
        # Every row one line or polygon (or none): made as such, without the multi
        # geometry around it. The row's member range is its single part's.
        members = offsets[-2][offsets[-1]]
        single_type = _geometry.LINESTRING if geometry_type == _geometry.MULTILINESTRING else _geometry.POLYGON
        geometries = shapely.from_ragged_array(single_type, coords, (*offsets[:-2], members))
    else:
        geometries = shapely.from_ragged_array(geometry_type, coords, offsets or None)
        if single is not None and single.any():
            singles = np.nonzero(single)[0]
            members = shapely.get_geometry(geometries[singles], 0)
            empty = shapely.is_missing(members)
            if empty.any():
                kind = "LINESTRING EMPTY" if geometry_type == _geometry.MULTILINESTRING else "POLYGON EMPTY"
                members[empty] = shapely.from_wkt(kind)
            geometries[singles] = members
    if meta is None:
        return geometries
    if meta.geometry_empty is not None:
        geometries[pick(meta.geometry_empty, first, n, rows)] = shapely.from_wkt("POINT EMPTY")
    if meta.geometry_nulls is not None:
        geometries[pick(meta.geometry_nulls, first, n, rows)] = None
    return geometries


class GeometryPlan:
    """A geometry column made ready for a layer: its kind, ragged arrays and metadata."""

    def __init__(self, kind, ragged, types, multi, nulls):
        self.kind, self.ragged, self.types, self.multi, self.nulls = kind, ragged, types, multi, nulls


def plan(geometries: np.ndarray, on_invalid: str, where: str) -> GeometryPlan:
    """Checks a column of shapely geometries (None for a missing one) against what a layer
    holds and turns it into ragged arrays.

    One layer holds one kind: points, line strings (and multi-line-strings) or polygons (and
    multi-polygons), taken from the first geometry present. Another kind, a multi-point, a
    collection, a part of more than 65535 vertices, more than 65535 parts and Z or M values
    are refused with ValueError naming the row, or with `on_invalid="skip"` stored as a
    row without geometry (Z and M values dropped) after a warning."""
    shapely = require("shapely", "writing geometries")
    geometries = np.asarray(geometries, dtype=object)
    type_ids = shapely.get_type_id(geometries)
    present = type_ids >= 0
    kind = KIND_OF_TYPE.get(int(type_ids[present][0]), None) if present.any() else core.gtPoint
    if kind is None:
        kind = core.gtPoint  # the first geometry is itself invalid; reported below
        for t in type_ids[present]:
            if int(t) in KIND_OF_TYPE:
                kind = KIND_OF_TYPE[int(t)]
                break
    accepted = [t for t, k in KIND_OF_TYPE.items() if k == kind]
    problems: list[tuple[np.ndarray, str]] = []
    wrong = present & ~np.isin(type_ids, accepted)
    if wrong.any():
        first = int(np.nonzero(wrong)[0][0])
        name = TYPE_NAMES.get(int(type_ids[first]), "geometry")
        problems.append((wrong, f"row {first}: a {name} does not fit a layer of {TYPE_NAMES[accepted[0]]}s"))
    extra = present & ~wrong & (shapely.has_z(geometries) | _has_m(shapely, geometries))
    if extra.any():
        first = int(np.nonzero(extra)[0][0])
        if on_invalid == "skip":
            warnings.warn(
                f"{where}: Z and M values left out (row {first} and {int(extra.sum()) - 1} more); the format stores x and y",
                UserWarning,
                stacklevel=4,
            )
            geometries = geometries.copy()
            geometries[extra] = shapely.force_2d(geometries[extra])
        else:
            problems.append((extra, f"row {first}: Z or M values (the format stores x and y)"))
    if problems and on_invalid != "skip":
        raise ValueError(f"{where}: {problems[0][1]}; pass on_invalid='skip' to store such rows without geometry")
    bad = np.zeros(len(geometries), bool)
    for mask, reason in problems:
        _warn_skipped(where, mask, reason)
        bad |= mask
    valid = present & ~bad
    if not valid.any():
        return GeometryPlan(kind, _geometry.empty_ragged(kind, len(geometries)), [], None, ~valid)
    clean = np.where(valid, geometries, None)
    ragged = _points_ragged(shapely, clean, len(clean)) if kind == core.gtPoint and valid.all() else None
    if ragged is None:
        ragged = shapely.to_ragged_array(clean)
    too_large = _oversized_rows(ragged, len(clean))
    if too_large is not None:
        mask, reason = too_large
        if on_invalid != "skip":
            raise ValueError(f"{where}: {reason}; pass on_invalid='skip' to store such rows without geometry")
        _warn_skipped(where, mask, reason)
        valid &= ~mask
        if not valid.any():
            return GeometryPlan(kind, _geometry.empty_ragged(kind, len(geometries)), [], None, ~valid)
        clean = np.where(valid, geometries, None)
        ragged = shapely.to_ragged_array(clean)
    present_types = np.nonzero(np.bincount(type_ids[valid], minlength=len(TYPE_NAMES)))[0].tolist()
    types = [TYPE_NAMES[t] for t in present_types]
    multi = np.isin(type_ids, (5, 6)) & valid if len(present_types) > 1 else None
    geometry_type, coords, offsets = _geometry.without_empty_members(ragged)
    return GeometryPlan(kind, (int(geometry_type), coords, offsets), types, multi, ~valid)


def _points_ragged(shapely, points: np.ndarray, rows: int):
    """The ragged arrays of a column of points, every row one, straight from their
    coordinates (shapely.to_ragged_array checks again what `plan` has checked); None when
    some point is empty (it has no coordinates to take)."""
    coords = shapely.get_coordinates(points)
    if len(coords) != rows:
        return None
    return _geometry.POINT, coords, ()


def _has_m(shapely, geometries):
    has_m = getattr(shapely, "has_m", None)
    return has_m(geometries) if has_m is not None else np.zeros(len(geometries), bool)


def _warn_skipped(where: str, mask: np.ndarray, reason: str) -> None:
    more = int(mask.sum()) - 1
    also = f" (and {more} more rows)" if more > 0 else ""
    warnings.warn(f"{where}: stored without geometry: {reason}{also}", UserWarning, stacklevel=5)


def _oversized_rows(ragged, rows: int):
    """(rows mask, reason) for geometries with a part of more than 65535 vertices or more
    than 65535 parts, or None."""
    geometry_type, coords, offsets = ragged
    if int(geometry_type) in (_geometry.POINT, _geometry.MULTIPOINT) or not offsets:
        return None
    offsets = [np.asarray(o, np.int64) for o in offsets]
    part_vertices = np.diff(offsets[0])
    # Which row each part belongs to, through the outer offsets.
    part_row = np.arange(len(part_vertices))
    for outer in offsets[1:]:
        part_row = np.searchsorted(outer, part_row, side="right") - 1
    if int(geometry_type) in (_geometry.LINESTRING, _geometry.POLYGON) and len(offsets) == 1:
        part_row = np.arange(len(part_vertices))
    mask = np.zeros(rows, bool)
    long_parts = part_vertices > _geometry.MAX_PART_VERTICES
    if long_parts.any():
        mask[part_row[long_parts]] = True
        first = int(np.nonzero(mask)[0][0])
        worst = int(part_vertices[part_row == first].max())
        return mask, f"row {first}: a part of {worst} vertices (at most {_geometry.MAX_PART_VERTICES})"
    parts_per_row = np.bincount(part_row, minlength=rows)
    many = parts_per_row > _geometry.MAX_PARTS
    if many.any():
        first = int(np.nonzero(many)[0][0])
        return many, f"row {first}: {int(parts_per_row[first])} parts (at most {_geometry.MAX_PARTS})"
    return None
