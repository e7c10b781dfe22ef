#!/usr/bin/env python3
"""Cuts a norldb image into a tile pyramid: levels 0 to N, level L a grid of
2**L by 2**L tiles over the image's extent, one image file per tile that holds
something.

    python examples/cut_tiles.py build/demo/natural_earth.norldb build/demo/tiles --levels 3

Each tile image has every layer of the source, in the same order, with the
features that reach into the tile: polygons and lines clipped to the tile box,
points that lie in it. Geometries are thinned on every level but the last
(vertices closer than 1/512 of the tile width to the one before are dropped),
so coarse tiles stay small; the last level keeps every vertex. Coordinates are
stored as codes over the tile box (--coords, default tx16). Attributes are
copied; a feature reference is pointed at the referenced feature's copy in
the same tile, or leads nowhere when that feature is not in the tile.

The folder gets one file per tile, <level>/<column>_<row>.norldb, and a list
of all of them, tiles.txt, whose lines read

    level time minx miny maxx maxy path

(the path relative to the list). examples/tile_views.cpp serves views from it
with NorlVectorTileDb.
"""

from __future__ import annotations

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import norldb_ogr as ogr  # noqa: E402
import numpy as np  # noqa: E402
from norldb4py import core  # noqa: E402

NOWHERE = (0xFFFF, 0xFFFFFF)  # a reference to a layer no image has


# ------------------------------------------------------------- clipping ----


def _clip_ring(ring: np.ndarray, box) -> np.ndarray | None:
    """Sutherland-Hodgman: the part of a closed ring inside the box, closed
    again, or None when less than a triangle is left."""
    minx, miny, maxx, maxy = box
    points = [tuple(p) for p in ring.tolist()]
    if len(points) > 1 and points[0] == points[-1]:
        points.pop()
    edges = (
        (lambda p: p[0] >= minx, lambda a, b: (minx, a[1] + (b[1] - a[1]) * (minx - a[0]) / (b[0] - a[0]))),
        (lambda p: p[0] <= maxx, lambda a, b: (maxx, a[1] + (b[1] - a[1]) * (maxx - a[0]) / (b[0] - a[0]))),
        (lambda p: p[1] >= miny, lambda a, b: (a[0] + (b[0] - a[0]) * (miny - a[1]) / (b[1] - a[1]), miny)),
        (lambda p: p[1] <= maxy, lambda a, b: (a[0] + (b[0] - a[0]) * (maxy - a[1]) / (b[1] - a[1]), maxy)),
    )
    for inside, cross in edges:
        if not points:
            return None
        kept = []
        previous = points[-1]
        for current in points:
            if inside(current):
                if not inside(previous):
                    kept.append(cross(previous, current))
                kept.append(current)
            elif inside(previous):
                kept.append(cross(previous, current))
            previous = current
        points = kept
    if len(points) < 3:
        return None
    points.append(points[0])
    return np.array(points)


def _clip_line(line: np.ndarray, box) -> list[np.ndarray]:
    """Liang-Barsky on every segment: the pieces of a line inside the box."""
    minx, miny, maxx, maxy = box
    pieces, current = [], []
    for (x0, y0), (x1, y1) in zip(line[:-1].tolist(), line[1:].tolist()):
        dx, dy = x1 - x0, y1 - y0
        t0, t1 = 0.0, 1.0
        for p, q in ((-dx, x0 - minx), (dx, maxx - x0), (-dy, y0 - miny), (dy, maxy - y0)):
            if p == 0:
                if q < 0:
                    t0, t1 = 1.0, 0.0
                    break
            else:
                t = q / p
                if p < 0:
                    t0 = max(t0, t)
                else:
                    t1 = min(t1, t)
        if t0 > t1:
            if current:
                pieces.append(current)
                current = []
            continue
        a = (x0 + t0 * dx, y0 + t0 * dy) if t0 > 0 else (x0, y0)
        b = (x0 + t1 * dx, y0 + t1 * dy) if t1 < 1 else (x1, y1)
        if current and current[-1] == a:
            current.append(b)
        else:
            if current:
                pieces.append(current)
            current = [a, b]
        if t1 < 1:
            pieces.append(current)
            current = []
    if current:
        pieces.append(current)
    return [np.array(p) for p in pieces if len(p) >= 2]


def clip(shape: ogr.Shape, box) -> ogr.Shape | None:
    """The part of a shape inside the box, or None when nothing is."""
    if shape.kind == core.gtPoint:
        x, y = shape.parts[0][0]
        return shape if box[0] <= x <= box[2] and box[1] <= y <= box[3] else None
    if shape.kind == core.gtLineString:
        parts = [piece for line in shape.parts for piece in _clip_line(line, box)]
    else:
        parts = []
        for polygon in shape.parts:
            exterior = _clip_ring(polygon[0], box)
            if exterior is not None:
                holes = [h for h in (_clip_ring(r, box) for r in polygon[1:]) if h is not None]
                parts.append([exterior] + holes)
    return ogr.Shape(shape.kind, parts) if parts else None


def thin(shape: ogr.Shape, tolerance: float) -> ogr.Shape | None:
    """Drops vertices closer than `tolerance` to the last vertex kept; rings
    that fall below a triangle and lines below two vertices go."""

    def thin_run(xy, closed):
        kept = [xy[0]]
        for p in xy[1:-1]:
            if abs(p[0] - kept[-1][0]) >= tolerance or abs(p[1] - kept[-1][1]) >= tolerance:
                kept.append(p)
        kept.append(xy[-1])
        return np.array(kept) if len(kept) >= (4 if closed else 2) else None

    if shape.kind == core.gtPoint or tolerance <= 0:
        return shape
    if shape.kind == core.gtLineString:
        parts = [t for t in (thin_run(line, False) for line in shape.parts) if t is not None]
    else:
        parts = []
        for polygon in shape.parts:
            exterior = thin_run(polygon[0], True)
            if exterior is not None:
                parts.append([exterior] + [h for h in (thin_run(r, True) for r in polygon[1:]) if h is not None])
    return ogr.Shape(shape.kind, parts) if parts else None


# --------------------------------------------------------- the source -----


class SourceLayer:
    """One layer of the source image, read whole."""

    def __init__(self, db: core.KyDatabase, index: int):
        layer = db.get_layer(index)
        self.name = layer.name()
        self.kind = layer.get_geometry_type()
        self.fields = ogr.field_defs(layer)
        self.shapes = ogr.read_shapes(layer) if self.kind in ogr.KIND_NAMES else []
        self.count = layer.get_feature_count()
        self.boxes = np.array([s.bounds() or (np.nan,) * 4 for s in self.shapes]).reshape(-1, 4)
        self.values = []
        for f, (_, ftype, _, _) in enumerate(self.fields):
            if ftype == core.ftREF:
                refs = []
                layer.rewind()
                while layer.next():
                    ref = layer.get_field_as_ref(f)
                    refs.append(NOWHERE if ref is None else (ref.ilayer, ref.decodeIFeature()))
                self.values.append(refs)
            else:
                self.values.append(ogr.read_field(layer, f).tolist())
        layer.rewind()


def stored_value(ftype: int, lo: float, hi: float, value):
    """The value to set so that a normalised field gets back the code it had:
    the middle of its code step, which truncation maps onto that code."""
    if ftype in (core.ftU8n, core.ftU16n) and hi != lo:
        scale = 255.0 if ftype == core.ftU8n else 65535.0
        code = round((value - lo) * scale / (hi - lo))
        return lo + (code + 0.5) * (hi - lo) / scale
    return value


def build_tile(layers: list[SourceLayer], members: list[list[tuple[int, ogr.Shape | None]]], box, fmt: int):
    """The image of one tile: for each layer the given (source feature, shape) pairs."""
    # Where each source feature went in this tile, for the references.
    position = [{src: i for i, (src, _) in enumerate(m)} for m in members]
    b = core.KyDatabaseBuild()
    for layer, chosen in zip(layers, members):
        out = b.create_layer_begin(layer.name)
        kind = layer.kind if layer.kind in ogr.KIND_NAMES else core.gtNone
        out.set_geometry_type(kind, fmt, False)
        out.set_extent(*box)
        for name, ftype, lo, hi in layer.fields:
            if ftype == core.ftList:
                ftype = core.ftSTR  # lists travel as their text
            out.add_field(name, ftype, lo, hi)
        for src, shape in chosen:
            out.add_feature_begin()
            if shape is not None:
                out.set_geometry_wkb(ogr.shape_to_wkb(shape))
            for f, (_, ftype, lo, hi) in enumerate(layer.fields):
                value = layer.values[f][src]
                if ftype == core.ftREF:
                    target_layer, target = value
                    at = position[target_layer].get(target) if target_layer < len(position) else None
                    value = core.KyFeatureRef.make(*(NOWHERE if at is None else (target_layer, at)))
                elif ftype == core.ftWSTR:
                    out.set_field_wstring(f, value)
                    continue
                out.set_field(f, stored_value(ftype, lo, hi, value))
            out.add_feature_end()
        b.create_layer_end()
    return ogr.post_image(b)


def tile_members(layers: list[SourceLayer], box, tolerance: float, last_column: bool, last_row: bool):
    """Per layer, the (source feature, shape in the tile) pairs of one tile."""
    minx, miny, maxx, maxy = box
    members = []
    for layer in layers:
        chosen = []
        if layer.kind in ogr.KIND_NAMES and len(layer.boxes):
            b = layer.boxes
            near = np.nonzero((b[:, 0] <= maxx) & (b[:, 2] >= minx) & (b[:, 1] <= maxy) & (b[:, 3] >= miny))[0]
            for src in near.tolist():
                shape = layer.shapes[src]
                if layer.kind == core.gtPoint:
                    # Half-open cells, so a point on a shared edge lands in one tile.
                    x, y = shape.parts[0][0]
                    if (x < maxx or last_column) and (y < maxy or last_row):
                        chosen.append((src, shape))
                    continue
                piece = clip(shape, box)
                piece = thin(piece, tolerance) if piece is not None else None
                if piece is not None:
                    chosen.append((src, piece))
        members.append(chosen)
    return members


def cut(
    image_path: str, out_dir: str, levels: int, coords: str = "tx16", time_value: float = 0.0, extent=None, log=print
):
    """Writes the pyramid; returns a list of (level, column, row, box, path, bytes, features)."""
    with open(image_path, "rb") as f:
        data = f.read()
    db = core.KyDatabase.load_xbuffer(data)
    if db is None:
        raise ValueError(f"{image_path} holds no norldb image")
    # Freed by Python with the last layer taken from it.
    db.this.acquire()
    layers = [SourceLayer(db, i) for i in range(db.get_layer_count())]
    if extent is None:
        extents = [
            db.get_layer(i).get_extent() for i in range(db.get_layer_count()) if layers[i].kind in ogr.KIND_NAMES
        ]
        e = np.array(extents)
        extent = (e[:, 0].min(), e[:, 1].min(), e[:, 2].max(), e[:, 3].max())

    fmt = ogr.COORDINATE_FORMATS[coords]
    os.makedirs(out_dir, exist_ok=True)
    minx, miny, maxx, maxy = (float(v) for v in extent)
    tiles = []
    for level in range(levels + 1):
        n = 1 << level
        width, height = (maxx - minx) / n, (maxy - miny) / n
        tolerance = width / 512 if level < levels else 0.0
        os.makedirs(os.path.join(out_dir, str(level)), exist_ok=True)
        for column in range(n):
            for row in range(n):
                box = (
                    minx + column * width,
                    miny + row * height,
                    maxx if column == n - 1 else minx + (column + 1) * width,
                    maxy if row == n - 1 else miny + (row + 1) * height,
                )
                members = tile_members(layers, box, tolerance, column == n - 1, row == n - 1)
                features = sum(len(m) for m in members)
                if features == 0:
                    continue
                image = build_tile(layers, members, box, fmt)
                path = os.path.join(str(level), f"{column}_{row}.norldb")
                with open(os.path.join(out_dir, path), "wb") as f:
                    f.write(image)
                tiles.append((level, column, row, box, path, len(image), features))
    with open(os.path.join(out_dir, "tiles.txt"), "w") as f:
        f.write("# level time minx miny maxx maxy path\n")
        for level, _, _, box, path, _, _ in tiles:
            f.write(f"{level} {time_value!r} {box[0]!r} {box[1]!r} {box[2]!r} {box[3]!r} {path}\n")
    return tiles


def main(argv=None) -> int:
    parser = ogr.example_parser(__doc__)
    parser.add_argument("image", help="the norldb image to cut")
    parser.add_argument("out", help="folder for the tiles and tiles.txt")
    parser.add_argument("--levels", type=int, default=3, help="finest level N (default 3: 85 tiles at most)")
    parser.add_argument(
        "--coords",
        choices=sorted(ogr.COORDINATE_FORMATS),
        default="tx16",
        help="coordinate format of the tiles (default tx16)",
    )
    parser.add_argument("--time", type=float, default=0.0, help="time value of every tile (newer wins)")
    parser.add_argument(
        "--extent",
        type=float,
        nargs=4,
        metavar=("MINX", "MINY", "MAXX", "MAXY"),
        help="area of the pyramid (default: the image's extent)",
    )
    args = parser.parse_args(argv)
    if not 0 <= args.levels <= 31:
        parser.error("--levels must be 0 to 31")
    start = time.perf_counter()
    try:
        # The builder prints a summary of every layer it ends; the table below is enough here.
        with ogr.quiet_stdout():
            tiles = cut(args.image, args.out, args.levels, args.coords, args.time, args.extent)
    except (ValueError, OSError) as e:
        print(f"cut_tiles: {e}", file=sys.stderr)
        return 1
    for level in range(args.levels + 1):
        at = [t for t in tiles if t[0] == level]
        size = sum(t[5] for t in at)
        print(
            f"level {level}: {len(at):3} tiles of {4 ** level:5}, {size:9,} bytes, "
            f"{sum(t[6] for t in at):6} features"
        )
    print(
        f"{len(tiles)} tiles in {args.out} ({time.perf_counter() - start:.2f} s), list: "
        f"{os.path.join(args.out, 'tiles.txt')}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
