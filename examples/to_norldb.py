#!/usr/bin/env python3
"""Converts vector data that pyogrio reads (Shapefile, GeoPackage, FlatGeobuf,
GeoJSON, ...) into one norldb image: one norldb layer per source layer.

    python examples/to_norldb.py countries.shp countries.norldb --coords tx24 --boxes

Every attribute keeps its value: integers go into the narrowest integer field
that holds them, floats into f32 or f64 fields, texts into the layer's string
table (or, with --strings column, into string columns). Geometries keep their
vertices exactly with --coords f64, within one quantum of the layer extent
with the quantised formats, and as the nearest 32-bit float with f32. A
geometry the format cannot hold (a part of more than 65535 vertices, a
multi-point, a collection) is left out of its feature with a warning.

Needs pyogrio (pip install pyogrio) besides norldb4py.
"""

from __future__ import annotations

import dataclasses
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import norldb_ogr as ogr  # noqa: E402
from norldb4py import core  # noqa: E402

# Conversions with more features than this show a progress bar on a terminal.
PROGRESS_THRESHOLD = 20000


def read_source(source: str, layer: str | None = None):
    """(layer name, OGR geometry type, shapes, field names, columns, problems)
    of one source layer. A geometry no norldb layer can hold (a multi-point, a
    collection) becomes None, with (feature index, reason) in the problems;
    Z and M values are dropped, with (None, reason)."""
    import pyogrio.raw

    meta, _, geometry, columns = pyogrio.raw.read(source, layer=layer)
    shapes, problems, extra_dims = [], [], set()
    for i, wkb in enumerate(geometry if geometry is not None else []):
        try:
            shapes.append(ogr.shape_from_wkb(wkb, extra_dims))
        except ogr.GeometryError as e:
            shapes.append(None)
            problems.append((i, str(e)))
    if geometry is None:
        shapes = [None] * (len(columns[0]) if columns else 0)
    if extra_dims:
        problems.append((None, "norldb stores x and y: the Z and M values are left out"))
    name = layer if layer is not None else meta.get("layer_name") or os.path.splitext(os.path.basename(source))[0]
    return name, meta.get("geometry_type"), shapes, list(meta["fields"]), list(columns), problems


def source_layers(source: str) -> list[str]:
    import pyogrio

    return [str(name) for name, _ in pyogrio.list_layers(source)]


def unique_layer_name(name: str, used: set) -> str:
    short = ogr.cut_utf8(name, ogr.MAX_LAYER_NAME) or "layer"
    base, n = short, 1
    while short in used:
        n += 1
        short = ogr.cut_utf8(base, ogr.MAX_LAYER_NAME - len(str(n)) - 1) + f"_{n}"
    used.add(short)
    return short


def convert(
    source: str,
    layers: list[str] | None = None,
    coords: str = "f64",
    boxes: bool = False,
    strings: str = "table",
    progress: bool | None = None,
    log=print,
):
    """Builds the image of the chosen layers (all when None) of `source`.

    Returns (image bytes, list of LayerReport, timings in seconds)."""
    timer = ogr.Timer()
    fmt = ogr.COORDINATE_FORMATS[coords]
    builder = core.KyDatabaseBuild()
    reports = []
    used = set()
    for layer in layers or source_layers(source):
        with timer("read"):
            name, geometry_type, shapes, names, columns, problems = read_source(source, layer)
        for index, reason in problems[:10]:
            where = "" if index is None else f" feature {index} stored without its geometry:"
            log(f"{name}:{where} {reason}")
        with timer("build"):
            plans = ogr.plan_fields(names, columns)
            for p in plans:
                if p.note:
                    log(f"{name}.{p.source}: {p.note}")
            groups = ogr.split_by_kind(geometry_type, shapes)
            for kind, rows in groups:
                part_name = name if len(groups) == 1 else f"{name}_{ogr.KIND_NAMES[kind].replace(' ', '')}s"
                part_shapes = [shapes[i] for i in rows]
                part_plans = [dataclasses.replace(p, values=p.values[rows]) for p in plans]
                bar = (
                    ogr.Progress(len(rows), ogr.cut_utf8(part_name, 20), force=bool(progress))
                    if (progress or (progress is None and len(rows) >= PROGRESS_THRESHOLD))
                    else None
                )
                report = ogr.add_layer(
                    builder,
                    unique_layer_name(part_name, used),
                    kind,
                    part_shapes,
                    part_plans,
                    coordinate_format=fmt,
                    boxes=boxes,
                    string_columns=(strings == "column"),
                    progress=bar,
                )
                if bar is not None:
                    bar.close()
                for index, reason in report.skipped_geometries[:10]:
                    log(f"{part_name}: feature {index} stored without its geometry: {reason}")
                if len(report.skipped_geometries) > 10:
                    log(
                        f"{part_name}: {len(report.skipped_geometries) - 10} more features stored without "
                        "their geometry"
                    )
                # Geometries the source had but no layer can hold count as
                # left out too (they were logged when read).
                in_part = {int(row): k for k, row in enumerate(rows)}
                report.skipped_geometries += [
                    (in_part[i], reason) for i, reason in problems if i is not None and i in in_part
                ]
                reports.append(report)
    with timer("post"):
        image = ogr.post_image(builder)
    return image, reports, timer.seconds


def main(argv=None) -> int:
    parser = ogr.example_parser(__doc__)
    parser.add_argument("source", help="any file or folder pyogrio reads")
    parser.add_argument("output", help="the norldb image to write")
    parser.add_argument("--layer", action="append", help="source layer to convert (repeatable; default: all)")
    parser.add_argument(
        "--coords",
        choices=sorted(ogr.COORDINATE_FORMATS),
        default="f64",
        help="coordinate format: 32/64-bit floats or 16/24/32-bit codes over the layer extent " "(default f64)",
    )
    parser.add_argument(
        "--boxes", action="store_true", help="store a 16-bit bounding box in front of every line and polygon"
    )
    parser.add_argument(
        "--strings",
        choices=("table", "column"),
        default="table",
        help="texts in a string table shared by the layer (default) or as string columns",
    )
    parser.add_argument("--quiet", action="store_true", help="leave out the summary the builder prints for every layer")
    bar = parser.add_mutually_exclusive_group()
    bar.add_argument(
        "--progress", dest="progress", action="store_true", default=None, help="always show the progress bar"
    )
    bar.add_argument("--no-progress", dest="progress", action="store_false", help="never show it")
    args = parser.parse_args(argv)

    start = time.perf_counter()
    try:
        with ogr.quiet_stdout(args.quiet):
            image, reports, seconds = convert(
                args.source,
                args.layer,
                args.coords,
                args.boxes,
                args.strings,
                args.progress,
                log=lambda m: print(m, file=sys.stderr),
            )
    except (ValueError, OSError, RuntimeError) as e:  # pyogrio's errors derive from RuntimeError
        print(f"to_norldb: {e}", file=sys.stderr)
        return 1
    try:
        with open(args.output, "wb") as f:
            f.write(image)
    except OSError as e:
        print(f"to_norldb: cannot write {args.output}: {e.strerror or e}", file=sys.stderr)
        return 1
    features = sum(r.features for r in reports)
    print(
        f"{args.output}: {len(reports)} layers, {features} features, {len(image)} bytes "
        f"({len(image) / max(features, 1):.1f} bytes per feature) in {time.perf_counter() - start:.2f} s"
    )
    for r in reports:
        fields = ", ".join(f"{n}:{ogr.TYPE_NAMES.get(t, t)}" for n, t in r.fields)
        print(f"  {r.name}: {ogr.KIND_NAMES.get(r.kind, 'no geometry')}, {r.features} features; {fields}")
    # A conversion that left geometries out is not a clean one.
    dropped = sum(len(r.skipped_geometries) for r in reports)
    if dropped:
        print(f"to_norldb: {dropped} features stored without their geometry", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
