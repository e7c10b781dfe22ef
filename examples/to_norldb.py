#!/usr/bin/env python3
"""Converts vector data that pyogrio reads (Shapefile, GeoPackage, FlatGeobuf,
GeoJSON, ...) into one norldb image: one norldb layer per source layer, or per
geometry kind of a source layer that mixes them (GeoJSON often does).

    python examples/to_norldb.py countries.shp countries.norldb --coords tx24 --boxes

pyogrio reads every layer as a GeoDataFrame and norldb4py.write_dataframes
writes them all: columns keep their names, dtypes, values and nulls, the
geometry its CRS, and its vertices exactly with --coords f64 (the default),
as the nearest 32-bit float with f32 and within one quantum of the layer
extent with the quantised formats. What the format cannot hold (a
multi-point, a collection, a part of more than 65535 vertices, Z values, an
integer beyond 2**53) is left out with a warning, and the conversion then
ends with status 2. A source or destination that cannot be used ends it with
one line on standard error and status 1.

`norldb convert SOURCE OUTPUT` converts the same way, but stops at the first
value the format cannot hold unless given --skip-invalid.

Needs norldb4py[geo] (pip install "norldb4py[geo]").
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings

import norldb4py
from norldb4py import cli


def read_layers(source: str, layers: list[str] | None = None) -> dict:
    """{layer name: GeoDataFrame} of the chosen source layers (all for None)."""
    import pyogrio

    frames = {}
    for name in layers or [str(name) for name, _ in pyogrio.list_layers(source)]:
        frames.update(cli.split_by_kind(name, pyogrio.read_dataframe(source, layer=name)))
    return frames


def rows_without_geometry(image: str, frames: dict) -> int:
    """How many rows had a geometry in the source and have none in the image."""
    import geopandas as gpd

    missing = 0
    with norldb4py.open(image) as db:
        for name, frame in frames.items():
            if isinstance(frame, gpd.GeoDataFrame):
                stored = norldb4py.read_arrow(db, name, columns=[]).column(0).null_count
                missing += stored - int(frame.geometry.isna().sum())
    return missing


def main(argv=None) -> int:
    doc = __doc__.split("\n\n")
    parser = argparse.ArgumentParser(
        description=doc[0], epilog="\n\n".join(doc[1:]), formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("source", help="any file or folder pyogrio reads")
    parser.add_argument("output", help="the norldb image to write")
    parser.add_argument("--layer", action="append", help="source layer to convert (repeatable; default: all)")
    parser.add_argument(
        "--coords",
        choices=("f32", "f64", "tx16", "tx24", "tx32"),
        default="f64",
        help="coordinate format: 32/64-bit floats or 16/24/32-bit codes over the layer extent (default f64)",
    )
    parser.add_argument(
        "--boxes", action="store_true", help="store a 16-bit bounding box in front of every line and polygon"
    )
    args = parser.parse_args(argv)

    try:
        frames = read_layers(args.source, args.layer)
    except (OSError, RuntimeError, ValueError, ImportError) as e:  # pyogrio's errors derive from RuntimeError
        return fail(str(e))
    total = sum(len(frame) for frame in frames.values())
    # Drawn on a terminal only.
    bar = cli.Progress(total, os.path.basename(args.output)[:20]) if total >= cli.PROGRESS_THRESHOLD else None
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            norldb4py.write_dataframes(
                frames, args.output, coords=args.coords, boxes=args.boxes, on_invalid="skip", progress=bar
            )
    except OSError as e:
        return fail(f"cannot write {args.output}: {e.strerror or e}")
    except (ValueError, ImportError) as e:
        return fail(str(e))
    finally:
        if bar is not None:
            bar.close()
    for w in caught:
        print(f"warning: {w.message}", file=sys.stderr)

    cli.info(args.output)
    # The writer warns of every column and geometry it left out: not a clean conversion.
    if any(issubclass(w.category, UserWarning) for w in caught):
        missing = rows_without_geometry(args.output, frames)
        what = f"{missing} features stored without their geometry" if missing else "values left out"
        print(f"to_norldb: {what} (see the warnings)", file=sys.stderr)
        return 2
    return 0


def fail(message: str) -> int:
    print(f"to_norldb: {message.splitlines()[0] if message else 'failed'}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
