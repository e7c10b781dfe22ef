#!/usr/bin/env python3
"""Writes the layers of a norldb image in a format pyogrio writes (GeoPackage,
GeoJSON, FlatGeobuf, ...: by the suffix, or --driver), so that an image can be
inspected in any GIS.

    python examples/from_norldb.py world.norldb world.gpkg
    python examples/from_norldb.py world.norldb world.geojson --layer countries

norldb4py.read_dataframe reads every layer as a GeoDataFrame (the columns
with the names, dtypes and nulls they were written with, the geometry with
its CRS) and pyogrio writes it. A format that holds one layer per file gets a
file per layer when there are several: OUTPUT's name with "_<layer>" added. A
feature reference becomes the index of the feature it names (-1 when it names
none), a list its elements joined by commas. --crs gives the coordinate
reference system of layers whose image records none. A source or destination
that cannot be used ends the program with one line on standard error and
status 1.

Needs norldb4py[geo] (pip install "norldb4py[geo]").
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings

import norldb4py
import numpy as np
from norldb4py import cli


def plain_columns(frame, fields: dict):
    """The frame with its references as the index of the feature they name (-1:
    none) and its lists as their elements joined by commas: values every GIS
    format holds."""
    for column, kind in fields.items():
        if kind == "ref":
            # A reference reads as (layer, feature), None where it leads nowhere.
            frame[column] = np.array([-1 if ref is None else ref[1] for ref in frame[column]], np.int64)
        elif kind == "list":
            frame[column] = [",".join(map(str, np.asarray(v).ravel().tolist())) for v in frame[column]]
    return frame


def export(
    image: str, output: str, layers: list[str] | None = None, driver: str | None = None, crs: str | None = None
) -> list[tuple[str, str, int, bool]]:
    """Writes the chosen layers (all for None); returns (layer, file, features,
    whether it has a geometry without a CRS) per layer written."""
    import geopandas as gpd
    import pyogrio

    written = []
    with norldb4py.open(image) as db:
        names = layers or db.layer_names
        for name in names:
            db[name]  # KeyError naming the layers there are, before anything is written
        stem, suffix = os.path.splitext(output)
        one_per_file = len(names) > 1 and suffix.lower() not in cli.MULTI_LAYER_SUFFIXES
        for name in names:
            frame = plain_columns(norldb4py.read_dataframe(db, name), db[name].fields)
            no_crs = isinstance(frame, gpd.GeoDataFrame) and frame.crs is None  # a table layer: a DataFrame
            if no_crs and crs is not None:
                frame, no_crs = frame.set_crs(crs), False
            path = f"{stem}_{name}{suffix}" if one_per_file else output
            if path not in [p for _, p, _, _ in written] and os.path.exists(path):
                os.remove(path)  # a new file, not layers added to an old one
            with warnings.catch_warnings():
                # Without a CRS pyogrio warns; main() says so in its line about the layer.
                warnings.filterwarnings("ignore", "'crs' was not provided", UserWarning)
                # Each geometry keeps its type (single or multi), as it was written.
                pyogrio.write_dataframe(frame, path, layer=name, driver=driver, promote_to_multi=False)
            written.append((name, path, len(frame), no_crs))
    return written


def main(argv=None) -> int:
    doc = __doc__.split("\n\n")
    parser = argparse.ArgumentParser(
        description=doc[0], epilog="\n\n".join(doc[1:]), formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("image", help="the norldb image to read")
    parser.add_argument("output", help="the file to write (.gpkg, .geojson, .fgb, ...)")
    parser.add_argument("--layer", action="append", help="layer to write (repeatable; default: all)")
    parser.add_argument("--driver", help="the GDAL driver (GPKG, GeoJSON, ...), when the suffix does not tell")
    parser.add_argument("--crs", help="coordinate reference system of layers whose image records none, e.g. EPSG:4326")
    args = parser.parse_args(argv)
    try:
        written = export(args.image, args.output, args.layer, args.driver, args.crs)
    except KeyError as e:
        return fail(str(e.args[0]) if e.args else "no such layer")
    except (ValueError, OSError, RuntimeError, ImportError) as e:  # pyogrio's errors derive from RuntimeError
        return fail(str(e))
    for name, path, count, no_crs in written:
        print(f"{path}: layer {name}, {count} features" + (", no coordinate reference system" if no_crs else ""))
    return 0


def fail(message: str) -> int:
    print(f"from_norldb: {message.splitlines()[0] if message else 'failed'}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
