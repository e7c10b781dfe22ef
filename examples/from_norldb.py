#!/usr/bin/env python3
"""Writes the layers of a norldb image as GeoJSON or GeoPackage, so that an
image can be inspected in any GIS.

    python examples/from_norldb.py world.norldb world.gpkg
    python examples/from_norldb.py world.norldb world.geojson --layer countries --crs EPSG:4326

A GeoPackage holds every layer; GeoJSON holds one, so with several layers
each goes into its own file, OUTPUT's name with "_<layer>" added. Geometries
are written as the reader decodes them (lines and polygons as their multi
types); integers, floats and texts keep their values; a feature reference
becomes the index of the feature it names (-1 when it names none), a list its
elements joined by commas. An image does not record a coordinate reference
system: give it with --crs.

Needs pyogrio (pip install pyogrio) besides norldb4py.
"""

from __future__ import annotations

import os
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import norldb_ogr as ogr  # noqa: E402
import numpy as np  # noqa: E402
from norldb4py import core  # noqa: E402

DRIVERS = {".geojson": "GeoJSON", ".json": "GeoJSON", ".gpkg": "GPKG"}
OGR_TYPES = {core.gtPoint: "Point", core.gtLineString: "MultiLineString", core.gtPolygon: "MultiPolygon"}


def layer_columns(db: core.KyDatabase, layer: core.KyLayerTable):
    """(field names, columns) of a layer, columns as NumPy arrays pyogrio writes."""
    names, columns = [], []
    for f in range(layer.get_field_count()):
        names.append(layer.get_field_defn(f)[0])
        columns.append(ogr.read_field(layer, f, db))
    return names, columns


def export(
    image_path: str, output: str, layers: list[str] | None = None, driver: str | None = None, crs: str | None = None
) -> list[tuple[str, str, int]]:
    """Writes the chosen layers (all when None); returns (layer, file, features) per layer written."""
    import pyogrio.raw

    driver = driver or DRIVERS.get(os.path.splitext(output)[1].lower())
    if driver is None:
        raise ValueError(f"cannot tell the format of {output}: use .geojson or .gpkg, or --driver")
    db, _image = ogr.open_image(image_path)
    available = ogr.layer_names(db)
    chosen = layers or available
    for name in chosen:
        if name not in available:
            raise ValueError(f"{image_path} has no layer {name!r} (it has {', '.join(available)})")
    written = []
    for name in chosen:
        layer = db.get_layer(available.index(name))
        kind = layer.get_geometry_type()
        if kind not in OGR_TYPES:
            geometry, geometry_type = None, None
        else:
            geometry = np.array([ogr.shape_to_wkb(s) for s in ogr.read_shapes(layer)], dtype=object)
            geometry_type = OGR_TYPES[kind]
        names, columns = layer_columns(db, layer)
        path = output
        if driver == "GeoJSON" and len(chosen) > 1:
            stem, ext = os.path.splitext(output)
            path = f"{stem}_{name}{ext}"
        if not written and os.path.exists(path):
            os.remove(path)  # a new file, not layers added to an old one
        if geometry is None:
            geometry = np.array([None] * layer.get_feature_count(), dtype=object)
        with warnings.catch_warnings():
            # Without a crs pyogrio warns once per layer; main() says it once.
            warnings.filterwarnings("ignore", "'crs' was not provided", UserWarning)
            pyogrio.raw.write(
                path, geometry, columns, names, layer=name, driver=driver, geometry_type=geometry_type, crs=crs
            )
        written.append((name, path, layer.get_feature_count()))
    return written


def main(argv=None) -> int:
    parser = ogr.example_parser(__doc__)
    parser.add_argument("image", help="the norldb image to read")
    parser.add_argument("output", help="the .geojson or .gpkg file to write")
    parser.add_argument("--layer", action="append", help="layer to write (repeatable; default: all)")
    parser.add_argument("--driver", choices=("GeoJSON", "GPKG"), help="format, when the suffix does not tell")
    parser.add_argument("--crs", help="coordinate reference system to record, e.g. EPSG:4326")
    args = parser.parse_args(argv)
    try:
        written = export(args.image, args.output, args.layer, args.driver, args.crs)
    except (ValueError, OSError, RuntimeError) as e:  # pyogrio's errors derive from RuntimeError
        print(f"from_norldb: {e}", file=sys.stderr)
        return 1
    for name, path, count in written:
        print(f"{path}: layer {name}, {count} features")
    if args.crs is None:
        print("no --crs given: the output records no coordinate reference system")
    return 0


if __name__ == "__main__":
    sys.exit(main())
