"""Helpers shared by the Python examples: geometries between WKB and the
norldb reader, field types between pyogrio columns and norldb fields, and
reading a whole layer back into columns.

Every geometry is handled in one plain form, :class:`Shape`:

* ``kind`` is ``core.gtPoint``, ``core.gtLineString`` or ``core.gtPolygon``;
* ``parts`` is, by kind,

  - a point: ``[xy]`` with ``xy`` a float64 array of shape (1, 2);
  - lines: a list of (n, 2) float64 arrays, one per line string;
  - polygons: a list of polygons, each a list of (n, 2) rings, exterior first.

An empty geometry has no parts.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import struct
import sys
import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import NamedTuple

import numpy as np
from norldb4py import core

KIND_NAMES = {core.gtPoint: "point", core.gtLineString: "line string", core.gtPolygon: "polygon"}

# OGR geometry type names (pyogrio's meta["geometry_type"]) to layer kinds.
_OGR_KINDS = {
    "Point": core.gtPoint,
    "LineString": core.gtLineString,
    "MultiLineString": core.gtLineString,
    "Polygon": core.gtPolygon,
    "MultiPolygon": core.gtPolygon,
}

COORDINATE_FORMATS = {
    "f32": core.cfF32,
    "f64": core.cfF64,
    "tx16": core.cfTx16,
    "tx24": core.cfTx24,
    "tx32": core.cfTx32,
}
# Largest code of the quantised formats.
QUANTUM_SCALE = {core.cfTx16: 65535.0, core.cfTx24: 16777215.0, core.cfTx32: 4294967295.0}

# Counts in a geometry chunk are 16 bits wide.
MAX_PART_VERTICES = 0xFFFF
MAX_PARTS = 0xFFFF
# Field names hold at most 15 bytes, layer names 63.
MAX_FIELD_NAME = 15
MAX_LAYER_NAME = 63


class Shape(NamedTuple):
    kind: int
    parts: list

    def rings(self) -> Iterable[np.ndarray]:
        """Every vertex array of the shape: the point, each line, each ring."""
        if self.kind == core.gtPolygon:
            for polygon in self.parts:
                yield from polygon
        else:
            yield from self.parts

    def vertex_count(self) -> int:
        return sum(len(r) for r in self.rings())

    def bounds(self):
        """(minx, miny, maxx, maxy), or None for an empty shape."""
        arrays = [r for r in self.rings() if len(r)]
        if not arrays:
            return None
        xy = np.concatenate(arrays)
        return float(xy[:, 0].min()), float(xy[:, 1].min()), float(xy[:, 0].max()), float(xy[:, 1].max())


# ---------------------------------------------------------------- WKB in ----


class GeometryError(ValueError):
    """A geometry that a norldb layer cannot hold."""


def _wkb_geometry(buf: memoryview, pos: int, extra_dims: set | None = None):
    """Parses one WKB geometry at `pos`; returns (type code 1..7, value, next position).

    The value is an (n, 2) array for a point (n = 1) or line string, a list of
    rings for a polygon and a list of member values for the multi types. Z and
    M ordinates (ISO and EWKB flags) are dropped."""
    order = "<" if buf[pos] == 1 else ">"
    (code,) = struct.unpack_from(order + "I", buf, pos + 1)
    pos += 5
    dims = 2
    if code & 0x20000000:  # EWKB with an SRID
        pos += 4
    if code & 0x80000000:
        dims += 1
    if code & 0x40000000:
        dims += 1
    code &= 0x0FFFFFFF
    if code >= 1000:
        dims += {1: 1, 2: 1, 3: 2}[code // 1000]
        code %= 1000
    if dims > 2 and extra_dims is not None:
        extra_dims.add(dims)
    dtype = np.dtype(order + "f8")

    def coords(count):
        nonlocal pos
        xy = np.frombuffer(buf, dtype, count * dims, pos).reshape(count, dims)[:, :2]
        pos += 8 * dims * count
        return np.array(xy, dtype=np.float64)

    def count():
        nonlocal pos
        (n,) = struct.unpack_from(order + "I", buf, pos)
        pos += 4
        return n

    if code == 1:
        return code, coords(1), pos
    if code == 2:
        return code, coords(count()), pos
    if code == 3:
        return code, [coords(count()) for _ in range(count())], pos
    if code in (4, 5, 6, 7):
        members = []
        for _ in range(count()):
            member_code, value, pos = _wkb_geometry(buf, pos, extra_dims)
            members.append((member_code, value))
        return code, members, pos
    raise GeometryError(f"WKB geometry type {code} is not supported")


def shape_from_wkb(wkb, extra_dims: set | None = None) -> Shape | None:
    """The shape of a WKB geometry, or None for a missing one. Z and M values
    are left out; `extra_dims` (when given) collects the vertex dimensions
    above 2 that were seen."""
    if wkb is None:
        return None
    code, value, _ = _wkb_geometry(memoryview(wkb), 0, extra_dims)
    if code == 1:
        if np.isnan(value).all():  # how WKB writes an empty point
            return Shape(core.gtPoint, [])
        return Shape(core.gtPoint, [value])
    if code == 2:
        return Shape(core.gtLineString, [value] if len(value) else [])
    if code == 3:
        return Shape(core.gtPolygon, [value] if value else [])
    if code == 4 and len(value) <= 1:
        return Shape(core.gtPoint, [value[0][1]] if value else [])
    if code == 5:
        return Shape(core.gtLineString, [v for _, v in value])
    if code == 6:
        return Shape(core.gtPolygon, [v for _, v in value])
    names = {4: "multi-point", 7: "geometry collection"}
    raise GeometryError(f"a {names[code]} does not fit a point, line-string or polygon layer")


# --------------------------------------------------------------- WKB out ----


def _ring_wkb(xy: np.ndarray) -> bytes:
    return struct.pack("<I", len(xy)) + np.ascontiguousarray(xy, dtype="<f8").tobytes()


def shape_to_wkb(shape: Shape, multi: bool = True) -> bytes:
    """WKB of the shape; lines and polygons as their multi types when `multi`."""
    if shape.kind == core.gtPoint:
        if not shape.parts:
            return struct.pack("<BIdd", 1, 1, float("nan"), float("nan"))
        return struct.pack("<BI", 1, 1) + np.ascontiguousarray(shape.parts[0][0], dtype="<f8").tobytes()
    if shape.kind == core.gtLineString:
        lines = [struct.pack("<BI", 1, 2) + _ring_wkb(line) for line in shape.parts]
        if not multi and len(lines) == 1:
            return lines[0]
        return struct.pack("<BII", 1, 5, len(lines)) + b"".join(lines)
    polygons = [struct.pack("<BII", 1, 3, len(p)) + b"".join(_ring_wkb(r) for r in p) for p in shape.parts]
    if not multi and len(polygons) == 1:
        return polygons[0]
    return struct.pack("<BII", 1, 6, len(polygons)) + b"".join(polygons)


# --------------------------------------------------------- reading shapes ----


def shape_from_collector(g: core.GeometryUtils, kind: int) -> Shape:
    """The geometry a `fetchGeometry` call has just decoded into `g`, for a
    layer of geometry type `kind`."""
    if kind == core.gtPoint:
        p = g.point
        xy = np.array([[p.x, p.y]])
        return Shape(kind, [] if np.isnan(xy).all() else [xy])
    xy = g.get_points_array()  # every vertex in one copy; a part is a slice of it

    def ring(part):
        first = g.get_part_first_point(part)
        return xy[first : first + g.get_part_length(part)]

    if kind == core.gtLineString:
        return Shape(kind, [ring(i) for i in range(g.get_part_count())])
    polygons = []
    for i in range(g.get_polygon_count()):
        first = g.get_polygon_first_part(i)
        polygons.append([ring(first + k) for k in range(g.get_polygon_part_count(i))])
    return Shape(kind, polygons)


def read_shapes(layer: core.KyLayerTable) -> list[Shape]:
    """Every feature's geometry, decoded by the reader, in feature order."""
    kind = layer.get_geometry_type()
    if kind not in KIND_NAMES:
        return []
    g = core.GeometryUtils()
    shapes = []
    layer.rewind()
    while layer.next():
        layer.fetchGeometry(g)
        shapes.append(shape_from_collector(g, kind))
    layer.rewind()
    return shapes


# ----------------------------------------------------------- field types ----

INTEGER_TYPES = (core.ftU8, core.ftU16, core.ftU32, core.ftI32)
# How the numeric types lie in a row, for whole-column writes.
STORED_DTYPES = {
    core.ftU8: "<u1",
    core.ftU16: "<u2",
    core.ftU32: "<u4",
    core.ftI32: "<i4",
    core.ftF32: "<f4",
    core.ftF64: "<f8",
}
FLOAT_TYPES = (core.ftU8n, core.ftU16n, core.ftF32, core.ftF64)
TYPE_NAMES = {
    core.ftU8: "u8",
    core.ftU16: "u16",
    core.ftU32: "u32",
    core.ftI32: "i32",
    core.ftU8n: "u8n",
    core.ftU16n: "u16n",
    core.ftF32: "f32",
    core.ftF64: "f64",
    core.ftSTR: "str",
    core.ftWSTR: "wstr",
    core.ftREF: "ref",
    core.ftList: "list",
}


def cut_utf8(text: str, limit: int) -> str:
    """`text` cut to at most `limit` UTF-8 bytes at a whole character."""
    data = text.encode("utf-8")[:limit]
    return data.decode("utf-8", errors="ignore")


def integer_field_type(values: np.ndarray) -> int:
    """The narrowest norldb integer type holding every value exactly, or ftF64
    (exact up to 2**53) when none does."""
    if len(values) == 0:
        return core.ftI32
    lo, hi = int(values.min()), int(values.max())
    if lo >= 0:
        for ftype, top in ((core.ftU8, 0xFF), (core.ftU16, 0xFFFF), (core.ftU32, 0xFFFFFFFF)):
            if hi <= top:
                return ftype
    elif -(2**31) <= lo and hi < 2**31:
        return core.ftI32
    return core.ftF64


@dataclass
class FieldPlan:
    """How one source column becomes one norldb field."""

    name: str  # the field name in the image (at most 15 bytes)
    source: str  # the column name in the source
    ftype: int
    values: np.ndarray  # the column, already converted (str objects or numbers)
    note: str = ""


def plan_fields(names: Sequence[str], columns: Sequence[np.ndarray]) -> list[FieldPlan]:
    """One field per source column, with a type that keeps the values exactly:
    integers in the narrowest integer type, floats as f32 or f64, texts (and
    anything else, as its text) in the UTF-8 string table. Missing texts become
    empty texts; missing numbers stay NaN in float fields."""
    plans = []
    used = set()
    for name, values in zip(names, columns):
        short = cut_utf8(name, MAX_FIELD_NAME)
        base, n = short, 1
        while short in used:  # names cut to 15 bytes may collide
            n += 1
            short = cut_utf8(base, MAX_FIELD_NAME - len(str(n))) + str(n)
        used.add(short)
        values = np.asarray(values)
        kind = values.dtype.kind
        note = ""
        if kind == "b":
            ftype, values = core.ftU8, values.astype(np.uint8)
        elif kind in "iu":
            ftype = integer_field_type(values)
            if ftype == core.ftF64 and len(values) and np.abs(values).max() > 2**53:
                note = "integers beyond 2**53 lose precision"
        elif kind == "f":
            ftype = core.ftF32 if values.dtype.itemsize <= 4 else core.ftF64
        else:
            ftype = core.ftSTR
            if kind == "M":
                values = np.array([None if np.isnat(v) else str(v) for v in values], dtype=object)
            elif kind != "O" or any(v is not None and not isinstance(v, str) for v in values):
                values = np.array([None if v is None else str(v) for v in values], dtype=object)
                note = "stored as text"
        plans.append(FieldPlan(short, name, ftype, values, note))
    return plans


# -------------------------------------------------------- reading fields ----


def _string_column(layer: core.KyLayerTable, field: int) -> list[str] | None:
    """All values of a string-column field at once, or None for a field that
    is not one."""
    offsets_view = layer.get_string_column_offsets(field)
    if offsets_view.size == 0:
        return None
    offsets = offsets_view.as_array(np.uint32)
    data = layer.get_string_column_data(field).to_bytes()
    return [data[offsets[i] : offsets[i + 1]].decode("utf-8", "surrogateescape") for i in range(len(offsets) - 1)]


def read_field(layer: core.KyLayerTable, field: int, db: core.KyDatabase | None = None):
    """Every value of one field, in feature order, as a NumPy array: ints for
    the integer types, floats for the float and normalised types, str objects
    for texts. A reference becomes the target's feature index, or -1 when
    `db` cannot resolve it (or is not given)."""
    name, ftype, _, _ = layer.get_field_defn(field)
    count = layer.get_feature_count()
    if ftype == core.ftSTR:
        column = _string_column(layer, field)
        if column is not None:
            return np.array(column, dtype=object)
    out = []
    layer.rewind()
    if ftype in INTEGER_TYPES:
        while layer.next():
            out.append(int(layer.get_field_as_float(field)))
        result = np.array(out, dtype=np.int64)
    elif ftype in FLOAT_TYPES:
        while layer.next():
            out.append(layer.get_field_as_float(field))
        result = np.array(out, dtype=np.float64)
    elif ftype == core.ftSTR:
        while layer.next():
            out.append(layer.get_field_as_string_view(field).to_bytes().decode("utf-8", "surrogateescape"))
        result = np.array(out, dtype=object)
    elif ftype == core.ftWSTR:
        while layer.next():
            out.append(layer.get_field_as_wstring(field) or "")
        result = np.array(out, dtype=object)
    elif ftype == core.ftREF:
        while layer.next():
            ref = layer.get_field_as_ref(field)
            target = db.tryGetFeature(ref) if (db is not None and ref is not None) else None
            out.append(ref.decodeIFeature() if target is not None else -1)
        result = np.array(out, dtype=np.int64)
    else:
        # Lists: read through feature handles, as text "a,b,c".
        for row in range(count):
            feature = layer.tryGetFeature(row)
            view = feature.get_field_as_list_view(field)
            out.append(",".join(str(v) for v in _list_values(view, feature.get_field_list_size(field))))
        result = np.array(out, dtype=object)
    layer.rewind()
    return result


def _list_values(view: core.chunk_data_t, count: int) -> list:
    if count == 0 or view.size == 0:
        return []
    width = view.size // count
    dtype = {1: np.uint8, 2: np.uint16, 4: np.uint32, 8: np.float64}.get(width)
    if dtype is None:  # five-byte references: shown as their raw bytes
        data = view.to_bytes()
        return [data[i * width : (i + 1) * width].hex() for i in range(count)]
    return view.as_array(dtype).tolist()


def field_defs(layer: core.KyLayerTable) -> list[tuple[str, int, float, float]]:
    return [tuple(layer.get_field_defn(f)) for f in range(layer.get_field_count())]


def layer_names(db: core.KyDatabase) -> list[str]:
    return [db.get_layer(i).name() for i in range(db.get_layer_count())]


def open_image(path: str) -> tuple[core.KyDatabase, bytes]:
    """A database over the image file at `path`, and the bytes it reads.

    The database is handed to Python: it keeps the bytes, and it is freed with
    the last of it and of the layers, features and views taken from it."""
    with open(path, "rb") as f:
        data = f.read()
    db = core.KyDatabase.load_xbuffer(data)
    if db is None:
        raise ValueError(f"{path} holds no norldb image")
    db.this.acquire()
    return db, data


def post_image(builder: core.KyDatabaseBuild) -> bytearray:
    """The builder's image in a new bytearray, written in one pass."""
    image = bytearray(builder.byte_length())
    builder.post_into_buffer(image)
    return image


def example_parser(doc: str) -> argparse.ArgumentParser:
    """A command-line parser whose description is the first paragraph of a
    script's docstring and whose help shows the rest as written."""
    return argparse.ArgumentParser(
        description=doc.split("\n\n")[0],
        epilog="\n\n".join(doc.split("\n\n")[1:]),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )


@contextlib.contextmanager
def quiet_stdout(enabled: bool = True):
    """Sends what the library prints on standard output (the summary of every
    layer a builder ends) to /dev/null for the duration of the block."""
    if not enabled:
        yield
        return
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


# -------------------------------------------------------------- progress ----


class Progress:
    """A one-line progress bar on standard error, drawn at most ten times a
    second and only when standard error is a terminal (or `force`)."""

    def __init__(self, total: int, label: str, force: bool = False, stream=None):
        self.total = max(total, 1)
        self.label = label
        self.stream = stream or sys.stderr
        self.enabled = force or self.stream.isatty()
        self.start = self.last = time.perf_counter()
        self.done = 0
        self.drawn = -1

    def update(self, n: int = 1) -> None:
        self.done += n
        now = time.perf_counter()
        if self.enabled and (now - self.last >= 0.1 or self.done >= self.total):
            self.last = now
            self._draw(now)

    def _draw(self, now: float) -> None:
        self.drawn = self.done
        share = min(self.done / self.total, 1.0)
        bar = "#" * int(share * 30)
        rate = self.done / max(now - self.start, 1e-9)
        self.stream.write(f"\r{self.label} [{bar:<30}] {self.done}/{self.total} {rate:,.0f}/s")
        self.stream.flush()

    def close(self) -> None:
        if self.enabled:
            if self.drawn != self.done:
                self._draw(time.perf_counter())
            self.stream.write("\n")
            self.stream.flush()


@dataclass
class Timer:
    """Wall-clock seconds of named steps."""

    seconds: dict = field(default_factory=dict)

    def __call__(self, name: str):
        timer = self

        class _Step:
            def __enter__(self):
                self.start = time.perf_counter()

            def __exit__(self, *exc):
                timer.seconds[name] = timer.seconds.get(name, 0.0) + time.perf_counter() - self.start

        return _Step()


def split_by_kind(geometry_type: str | None, shapes: Sequence[Shape | None]) -> list[tuple[int, np.ndarray]]:
    """The layers a source layer becomes: (kind, row indexes) for each.

    A layer whose OGR type names one kind stays whole. A layer of mixed or
    unknown type (GeoJSON often is) is split by kind, in the order the kinds
    first appear; features without a geometry go with the first kind, and a
    layer without any geometry becomes one `gtNone` table."""
    rows = np.arange(len(shapes))
    name = (geometry_type or "").removeprefix("3D ").split(" ")[0]  # "Polygon Z" -> "Polygon"
    if name in _OGR_KINDS:
        return [(_OGR_KINDS[name], rows)]
    kinds = np.array([core.gtNone if s is None or not s.parts else s.kind for s in shapes], dtype=np.int64)
    order = list(dict.fromkeys(k for k in kinds.tolist() if k != core.gtNone))
    if not order:
        return [(core.gtNone, rows)]
    kinds[kinds == core.gtNone] = order[0]
    return [(k, rows[kinds == k]) for k in order]


# ------------------------------------------------------- writing a layer ----


def shapes_extent(shapes: Iterable[Shape | None]):
    """The box over every vertex, widened where it has no width or height so
    that quantised coordinates have a scale to map onto; (0, 0, 1, 1) when
    there are no vertices."""
    rings = [r for s in shapes if s is not None for r in s.rings() if len(r)]
    if not rings:
        return 0.0, 0.0, 1.0, 1.0
    xy = np.concatenate(rings)
    (minx, miny), (maxx, maxy) = xy.min(axis=0), xy.max(axis=0)
    if maxx <= minx:
        minx, maxx = minx - 0.5, maxx + 0.5
    if maxy <= miny:
        miny, maxy = miny - 0.5, maxy + 0.5
    return float(minx), float(miny), float(maxx), float(maxy)


def geometry_problem(shape: Shape, kind: int) -> str | None:
    """Why `shape` cannot be stored in a layer of `kind`, or None."""
    if shape.kind != kind:
        return f"a {KIND_NAMES.get(shape.kind, '?')} in a {KIND_NAMES.get(kind, 'geometry-less')} layer"
    if kind == core.gtPoint:
        return None
    rings = list(shape.rings())
    if len(rings) > MAX_PARTS:
        return f"{len(rings)} parts (at most {MAX_PARTS})"
    longest = max((len(r) for r in rings), default=0)
    if longest > MAX_PART_VERTICES:
        return f"a part of {longest} vertices (at most {MAX_PART_VERTICES})"
    return None


@dataclass
class LayerReport:
    name: str
    kind: int
    features: int
    fields: list
    skipped_geometries: list = field(default_factory=list)  # (feature index, reason)


def count_distinct_texts(plans: Sequence[FieldPlan]) -> int:
    texts = set()
    for p in plans:
        if p.ftype == core.ftSTR:
            texts.update("" if v is None else v for v in p.values)
    return len(texts)


def add_layer(
    builder: core.KyDatabaseBuild,
    name: str,
    kind: int,
    shapes: Sequence[Shape | None],
    plans: Sequence[FieldPlan],
    coordinate_format: int = core.cfF64,
    boxes: bool = False,
    string_columns: bool = False,
    extent=None,
    progress: Progress | None = None,
) -> LayerReport:
    """Adds one layer with a feature per entry of `shapes` (None: no geometry)
    and the planned fields, and ends it.

    A geometry the layer cannot hold (another kind, more vertices or parts
    than a chunk counts) is left out of its feature with a note in the
    report: the feature and its attributes are still stored."""
    count = len(shapes) if kind != core.gtNone else (len(plans[0].values) if plans else 0)
    layer = builder.create_layer_begin(name)
    geometry_kind = kind if kind in KIND_NAMES else core.gtNone
    layer.set_geometry_type(geometry_kind, coordinate_format, bool(boxes) and kind != core.gtPoint)
    layer.set_extent(*(extent or shapes_extent(shapes)))
    # Past 65536 distinct texts the 16-bit string indexes would wrap; the
    # width is chosen before the first field.
    if not string_columns and count_distinct_texts(plans) > 0xFFFF:
        layer.enable_st32(True)
    for p in plans:
        layer.add_field(p.name, p.ftype)
    texts = [
        (f, ["" if v is None else v for v in p.values.tolist()]) for f, p in enumerate(plans) if p.ftype == core.ftSTR
    ]
    if string_columns and texts:
        # An empty reset turns every text field of the layer into a string
        # column, filled whole once the rows exist.
        builder.truncate(name, 0)
    report = LayerReport(name, geometry_kind, count, [(p.name, p.ftype) for p in plans])

    # One call per feature for its geometry (and, with a string table, its
    # texts); the numeric columns and string columns follow in one call each.
    row_texts = [] if string_columns else texts
    for i in range(count):
        layer.add_feature_begin()
        shape = shapes[i] if geometry_kind != core.gtNone else None
        if shape is not None and shape.parts:
            problem = geometry_problem(shape, geometry_kind)
            if problem is None:
                layer.set_geometry_wkb(shape_to_wkb(shape))
            else:
                report.skipped_geometries.append((i, problem))
        for f, values in row_texts:
            layer.set_field(f, values[i])
        layer.add_feature_end()
        if progress is not None:
            progress.update()
    for f, p in enumerate(plans):
        if p.ftype in STORED_DTYPES:
            layer.set_numeric_column_bulk(f, np.ascontiguousarray(p.values, dtype=STORED_DTYPES[p.ftype]))
    if string_columns:
        for f, values in texts:
            layer.set_string_column_from_sequence(f, values)
    builder.create_layer_end()
    return report


def point_in_shape(shape: Shape, x: float, y: float) -> bool:
    """Whether (x, y) lies inside a polygon shape: a ray cast over every ring
    with the even-odd rule, so holes are left out."""
    inside = False
    for ring in shape.rings():
        x1, y1 = ring[:, 0], ring[:, 1]
        x2, y2 = np.roll(x1, -1), np.roll(y1, -1)
        crosses = (y1 > y) != (y2 > y)
        with np.errstate(divide="ignore", invalid="ignore"):
            xs = x1 + (y - y1) * (x2 - x1) / (y2 - y1)
        inside ^= bool(np.count_nonzero(crosses & (x < xs)) & 1)
    return inside
