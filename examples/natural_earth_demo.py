#!/usr/bin/env python3
"""The library's main job on real map data.

Reads the Natural Earth 1:110m countries and cities with GeoPandas, finds the
country of every city with one query of a spatial index (shapely's STRtree)
and builds one norldb image of two layers, each filled a whole column at a
time: countries (name, population as a normalised 16-bit number, continent)
and cities (name and a reference to the country that contains the city). It
then opens the image with norldb4py.open, reads both layers back as
GeoDataFrames, follows every city's reference, prints a summary and draws a
map from the geometries the reader decoded.

    python examples/natural_earth_demo.py --data build/natural-earth --out build/demo
    norldb info build/demo/natural_earth.norldb

The data comes from demo/fetch-natural-earth.sh. Needs norldb4py[geo] and
matplotlib.

norldb4py.write_dataframes writes every column a data frame holds, but a data
frame has no feature references, so this image is built with the builder of
norldb4py.core; reading it back needs nothing but the Pythonic layer.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import norldb4py
import numpy as np
from norldb4py import core

COUNTRIES = "naturalearth_lowres/naturalearth_lowres.shp"
CITIES = "naturalearth_cities/naturalearth_cities.shp"
COORDINATE_FORMATS = {
    "f32": core.cfF32,
    "f64": core.cfF64,
    "tx16": core.cfTx16,
    "tx24": core.cfTx24,
    "tx32": core.cfTx32,
}

# Field ids of the two layers. References name a layer by its position in
# the image: countries is layer 0.
C_NAME, C_POPULATION, C_CONTINENT = range(3)
T_NAME, T_COUNTRY = range(2)
COUNTRY_LAYER = 0
# A reference to a layer no image has leads nowhere.
NOWHERE = (0xFFFF, 0xFFFFFF)
# The layer norldb4py.open reads the CRS from (docs/file-format.md, "The metadata layer").
METADATA_LAYER = "norldb:metadata"
WHOLE_IMAGE = 0xFFFFFFFF

# A few cities to look up through their country reference.
SAMPLE_CITIES = ("Paris", "Tokyo", "Nairobi", "Rio de Janeiro", "Sydney", "Moscow", "New Delhi", "Mexico City")


def read_sources(data_dir: str):
    """The countries and the cities as GeoDataFrames."""
    import geopandas as gpd

    return tuple(gpd.read_file(os.path.join(data_dir, path)) for path in (COUNTRIES, CITIES))


def locate_cities(cities, countries) -> np.ndarray:
    """For each city, the row of the country that contains it, or -1 (small
    islands and coastal cities the 1:110m outlines leave out): one query of a
    spatial index over the countries for all the cities at once."""
    import shapely

    tree = shapely.STRtree(countries.geometry.values)
    city, country = tree.query(cities.geometry.values, predicate="within")
    located = np.full(len(cities), -1, np.int64)
    first = np.unique(city, return_index=True)[1]  # one country per city
    located[city[first]] = country[first]
    return located


def begin_layer(builder: core.KyDatabaseBuild, name: str, kind: int, coords: str, geometries, fields):
    """A new layer of `kind` over the bounds of `geometries`, with the (name, type[, lo, hi]) fields."""
    layer = builder.create_layer_begin(name)
    layer.set_geometry_type(kind, COORDINATE_FORMATS[coords], kind != core.gtPoint)  # a box per polygon
    layer.set_extent(*(float(v) for v in geometries.total_bounds))
    for field in fields:
        layer.add_field(*field)
    return layer


def set_geometries(builder: core.KyDatabaseBuild, layer: core.KyLayerTableBuild, name: str, geometries) -> None:
    """Shapes the layer as one row per geometry, every geometry set: the rows
    the column setters then fill."""
    import shapely

    if hasattr(layer, "set_geometries"):
        # The whole layer in one call, from the ragged arrays shapely makes.
        builder.truncate(name, len(geometries))
        layer.set_geometries(*shapely.to_ragged_array(geometries))
        return
    # Where the binding has no whole-layer call yet: one WKB per feature. The
    # empty truncate first turns the text fields into the string columns the
    # column setters fill; the last one keeps the rows added.
    builder.truncate(name, 0)
    for wkb in shapely.to_wkb(geometries).tolist():
        layer.add_feature_begin()
        layer.set_geometry_wkb(wkb)
        layer.add_feature_end()
    builder.truncate(name, len(geometries))


def add_crs_layer(builder: core.KyDatabaseBuild, crs_by_layer: dict) -> None:
    """Records each layer's CRS in the metadata layer: an ordinary table at the
    end of the image that norldb4py.open reads and hides, and any other reader
    sees as one more layer."""
    rows = [(WHOLE_IMAGE, "version", "1")]
    rows += [(index, "crs", crs.to_json()) for index, crs in crs_by_layer.items() if crs is not None]
    layer = builder.create_layer_begin(METADATA_LAYER)
    layer.set_geometry_type(core.gtNone, core.cfF64, False)
    for name, ftype in (("layer", core.ftU32), ("field", core.ftSTR), ("key", core.ftSTR), ("value", core.ftSTR)):
        layer.add_field(name, ftype)
    builder.truncate(METADATA_LAYER, len(rows))
    layers, keys, values = zip(*rows)
    layer.set_numeric_column_bulk(0, np.array(layers, "<u4"))
    layer.set_string_column_from_sequence(1, [""] * len(rows))  # about the layer, not one of its fields
    layer.set_string_column_from_sequence(2, list(keys))
    layer.set_string_column_from_sequence(3, list(values))


def build_image(countries, cities, located: np.ndarray, coords: str = "tx24") -> bytearray:
    """The two-layer image, posted into a new bytearray. Layers are left open:
    ending one prints its summary, and an open layer is written all the same."""
    builder = core.KyDatabaseBuild()
    builder.begin("natural earth")

    top = float(countries["pop_est"].max())
    layer = begin_layer(
        builder,
        "countries",
        core.gtPolygon,
        coords,
        countries.geometry,
        # 16-bit codes over 0 .. the largest population: a step of about 21,000 people.
        [("name", core.ftSTR), ("population", core.ftU16n, 0.0, top), ("continent", core.ftSTR)],
    )
    set_geometries(builder, layer, "countries", countries.geometry.values)
    layer.set_string_column_from_sequence(C_NAME, countries["name"].tolist())
    codes = np.rint(countries["pop_est"].to_numpy(np.float64) / top * 65535.0)
    layer.set_numeric_column_bulk(C_POPULATION, codes.astype("<u2"))
    layer.set_string_column_from_sequence(C_CONTINENT, countries["continent"].tolist())

    layer = begin_layer(
        builder, "cities", core.gtPoint, coords, cities.geometry, [("name", core.ftSTR), ("country", core.ftREF)]
    )
    set_geometries(builder, layer, "cities", cities.geometry.values)
    layer.set_string_column_from_sequence(T_NAME, cities["name"].tolist())
    # The binding sets references one row at a time (no whole-column call for them).
    for row, country in enumerate(located.tolist()):
        target = core.KyFeatureRef.make(*((COUNTRY_LAYER, country) if country >= 0 else NOWHERE))
        layer.update_feature_ref(row, T_COUNTRY, target)

    add_crs_layer(builder, {0: countries.crs, 1: cities.crs})
    image = bytearray(builder.byte_length())
    builder.post_into_buffer(image)
    return image


def read_image(source):
    """(countries, cities, country row of each city) read back through
    norldb4py.open: the layers as GeoDataFrames, and the row of the country
    each city's reference leads to (-1 where it leads nowhere)."""
    with norldb4py.open(source) as db:
        countries = norldb4py.read_dataframe(db, "countries")
        cities = norldb4py.read_dataframe(db, "cities")
        country_layer = db["countries"].index
    # A reference reads as (layer index, feature index), None where it leads nowhere.
    located = np.array(
        [ref[1] if ref is not None and ref[0] == country_layer else -1 for ref in cities["country"]], np.int64
    )
    return countries, cities, located


def render(countries, cities, located: np.ndarray, png: str, size: int) -> None:
    """Draws the decoded countries, coloured by continent, and the cities."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import shapely
    from matplotlib.patches import Patch

    continents = sorted(countries["continent"].unique())
    palette = plt.get_cmap("tab10")
    colour = {c: palette(i % 10) for i, c in enumerate(continents)}

    fig, ax = plt.subplots(figsize=(14, 7.4), dpi=110)
    ax.set_facecolor("#dbe9f4")
    countries.plot(ax=ax, color=countries["continent"].map(colour).tolist(), alpha=0.55, edgecolor="#333333", lw=0.4)
    xy = shapely.get_coordinates(cities.geometry.values)
    inside = located >= 0
    ax.scatter(
        *xy[inside].T, s=9, color="#b2182b", edgecolor="white", linewidth=0.4, zorder=3, label="city (with its country)"
    )
    ax.scatter(
        *xy[~inside].T,
        s=9,
        color="#111111",
        marker="x",
        linewidth=0.7,
        zorder=3,
        label="city outside every 1:110m outline",
    )
    names = cities["name"].tolist()
    for name in SAMPLE_CITIES:
        if name in names:
            ax.annotate(name, xy[names.index(name)], xytext=(4, 3), textcoords="offset points", fontsize=8, zorder=4)
    ax.set_xlim(-180, 180)
    ax.set_ylim(-90, 90)
    ax.set_aspect("equal")
    ax.set_xlabel("longitude")
    ax.set_ylabel("latitude")
    ax.set_title(
        f"Natural Earth 1:110m: {len(countries)} countries and {len(cities)} cities, "
        f"drawn from what the norldb reader decodes ({size:,} byte image)"
    )
    handles = [Patch(facecolor=colour[c], alpha=0.55, edgecolor="#333333", label=c) for c in continents]
    handles += ax.get_legend_handles_labels()[0]
    ax.legend(handles=handles, loc="lower left", fontsize=8, framealpha=0.9)
    fig.tight_layout()
    fig.savefig(png)
    plt.close(fig)


def summary(countries, cities, located: np.ndarray, image_size: int, seconds: dict) -> str:
    import shapely

    features = len(countries) + len(cities)
    vertices = int(shapely.get_num_coordinates(countries.geometry.values).sum()) + len(cities)
    lines = [
        f"image: 2 layers, {features} features, {vertices:,} vertices, {image_size:,} bytes "
        f"({image_size / features:.1f} bytes per feature)",
        f"reading the shapefiles (pyogrio): {seconds['source'] * 1e3:.1f} ms; finding each city's country "
        f"(STRtree): {seconds['locate'] * 1e3:.1f} ms",
        f"building and posting the image: {seconds['build'] * 1e3:.1f} ms; opening it and reading both layers "
        f"back as GeoDataFrames: {seconds['read'] * 1e3:.1f} ms",
        f"cities with a country reference: {int((located >= 0).sum())} of {len(cities)}",
    ]
    names = cities["name"].tolist()
    for name in SAMPLE_CITIES:
        if name not in names:
            continue
        row = located[names.index(name)]
        if row < 0:
            lines.append(f"  {name:<15} -> (no country outline at 1:110m)")
            continue
        country = countries.iloc[row]
        lines.append(
            f"  {name:<15} -> {country['name']} ({country['continent']}, "
            f"population about {country['population'] / 1e6:.1f} million)"
        )
    return "\n".join(lines)


def main(argv=None) -> int:
    doc = __doc__.split("\n\n")
    parser = argparse.ArgumentParser(
        description=doc[0], epilog="\n\n".join(doc[1:]), formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--data", default="build/natural-earth", help="folder of demo/fetch-natural-earth.sh")
    parser.add_argument("--out", default="build/demo", help="folder for the image and the map")
    parser.add_argument(
        "--coords", choices=sorted(COORDINATE_FORMATS), default="tx24", help="coordinate format (default tx24)"
    )
    args = parser.parse_args(argv)
    for path in (COUNTRIES, CITIES):
        if not os.path.exists(os.path.join(args.data, path)):
            print(
                f"natural_earth_demo: no {path} in {args.data}; run demo/fetch-natural-earth.sh first", file=sys.stderr
            )
            return 1
    os.makedirs(args.out, exist_ok=True)

    seconds = {}
    t = time.perf_counter()
    countries, cities = read_sources(args.data)
    seconds["source"] = time.perf_counter() - t
    t = time.perf_counter()
    located = locate_cities(cities, countries)
    seconds["locate"] = time.perf_counter() - t
    t = time.perf_counter()
    image = build_image(countries, cities, located, args.coords)
    seconds["build"] = time.perf_counter() - t
    image_path = os.path.join(args.out, "natural_earth.norldb")
    with open(image_path, "wb") as f:
        f.write(image)

    t = time.perf_counter()
    countries, cities, located = read_image(image_path)
    seconds["read"] = time.perf_counter() - t

    png = os.path.join(args.out, "natural_earth.png")
    render(countries, cities, located, png, len(image))
    print("norldb demo: Natural Earth 1:110m countries and cities")
    print(summary(countries, cities, located, len(image), seconds))
    print(f"image: {image_path}")
    print(f"map:   {png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
