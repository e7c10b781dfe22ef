#!/usr/bin/env python3
"""The library's main job on real map data.

Reads the Natural Earth 1:110m countries and cities with pyogrio, builds one
norldb image with a polygon layer (countries: name, population as a
normalised 16-bit number, continent) and a point layer (cities: name and a
reference to the country that contains the city), posts it, loads it back,
prints a short summary and draws a map from the geometries the reader
decodes.

    python examples/natural_earth_demo.py --data build/natural-earth --out build/demo

The data comes from demo/fetch-natural-earth.sh. Needs pyogrio and matplotlib.
"""

from __future__ import annotations

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import norldb_ogr as ogr  # noqa: E402
import numpy as np  # noqa: E402
from norldb4py import core  # noqa: E402

COUNTRIES = "naturalearth_lowres/naturalearth_lowres.shp"
CITIES = "naturalearth_cities/naturalearth_cities.shp"

# Field ids of the two layers.
C_NAME, C_POPULATION, C_CONTINENT = range(3)
T_NAME, T_COUNTRY = range(2)

# A few cities to look up through their country reference.
SAMPLE_CITIES = ("Paris", "Tokyo", "Nairobi", "Rio de Janeiro", "Sydney", "Moscow", "New Delhi", "Mexico City")


def read_sources(data_dir: str):
    """The two Natural Earth layers as dicts of shapes and columns."""
    import pyogrio.raw

    layers = []
    for path in (COUNTRIES, CITIES):
        meta, _, geometry, columns = pyogrio.raw.read(os.path.join(data_dir, path))
        layer = dict(zip(meta["fields"], columns))
        layer["shapes"] = [ogr.shape_from_wkb(g) for g in geometry]
        layers.append(layer)
    return layers


def locate_cities(cities, countries) -> list[int | None]:
    """For each city, the index of the country polygon that contains it, or
    None (small islands and coastal cities the 1:110m outlines leave out)."""
    boxes = np.array([s.bounds() for s in countries["shapes"]])
    found = []
    for city in cities["shapes"]:
        x, y = city.parts[0][0]
        candidates = np.nonzero((boxes[:, 0] <= x) & (x <= boxes[:, 2]) & (boxes[:, 1] <= y) & (y <= boxes[:, 3]))[0]
        found.append(next((int(i) for i in candidates if ogr.point_in_shape(countries["shapes"][i], x, y)), None))
    return found


def build_image(countries, cities, located, coords=core.cfTx24) -> bytearray:
    """The two-layer image, posted into a new bytearray."""
    b = core.KyDatabaseBuild()
    b.begin("natural earth")

    population = countries["pop_est"]
    layer = b.create_layer_begin("countries")
    layer.set_geometry_type(core.gtPolygon, coords, True)
    layer.set_extent(*ogr.shapes_extent(countries["shapes"]))
    layer.add_field("name", core.ftSTR)
    # 16-bit codes over 0 .. the largest population: a step of about 21,000 people.
    layer.add_field("population", core.ftU16n, 0.0, float(population.max()))
    layer.add_field("continent", core.ftSTR)
    for shape, name, pop, continent in zip(countries["shapes"], countries["name"], population, countries["continent"]):
        layer.add_feature_begin()
        layer.set_geometry_wkb(ogr.shape_to_wkb(shape))
        layer.set_field(C_NAME, name)
        layer.set_field(C_POPULATION, float(pop))
        layer.set_field(C_CONTINENT, continent)
        layer.add_feature_end()
    b.create_layer_end()

    # References name a layer by its position in the image: countries is 0.
    country_layer = layer
    layer = b.create_layer_begin("cities")
    layer.set_geometry_type(core.gtPoint, coords, False)
    layer.set_extent(*ogr.shapes_extent(cities["shapes"]))
    layer.add_field("name", core.ftSTR)
    layer.add_field("country", core.ftREF)
    nowhere = core.KyFeatureRef.make(0xFFFF, 0xFFFFFF)  # a layer no image has: leads nowhere
    for shape, name, country in zip(cities["shapes"], cities["name"], located):
        layer.add_feature_begin()
        layer.set_geometry_wkb(ogr.shape_to_wkb(shape))
        layer.set_field(T_NAME, name)
        layer.set_field(T_COUNTRY, nowhere if country is None else country_layer.create_feature_ref(country))
        layer.add_feature_end()
    b.create_layer_end()
    return ogr.post_image(b)


def read_image(image) -> dict:
    """Everything the map and the summary need, read back from the image:
    per layer its name, kind, fields, decoded shapes and field values, and for
    every city the country its reference leads to (None when it leads nowhere)."""
    db = core.KyDatabase.load_xbuffer(image)
    if db is None:
        raise RuntimeError("the reader refused the image")
    db.this.acquire()  # freed by Python with its last layer
    layers = []
    for i in range(db.get_layer_count()):
        layer = db.get_layer(i)
        layers.append(
            {
                "name": layer.name(),
                "kind": layer.get_geometry_type(),
                "fields": ogr.field_defs(layer),
                "shapes": ogr.read_shapes(layer),
                "values": [ogr.read_field(layer, f) for f in range(layer.get_field_count())],
            }
        )
    cities = db.get_layer(1)
    countries = []
    cities.rewind()
    while cities.next():
        target = db.tryGetFeature(cities.get_field_as_ref(T_COUNTRY))
        countries.append(None if target is None else target.get_field_as_string(C_NAME))
    layers[1]["country"] = countries
    return {"layers": layers}


def render(decoded: dict, png: str, size: int) -> None:
    """Draws the decoded countries, coloured by continent, and the cities."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch, PathPatch
    from matplotlib.path import Path

    countries, cities = decoded["layers"]
    continents = sorted(set(countries["values"][C_CONTINENT]))
    palette = plt.get_cmap("tab10")
    colour = {c: palette(i % 10) for i, c in enumerate(continents)}

    fig, ax = plt.subplots(figsize=(14, 7.4), dpi=110)
    ax.set_facecolor("#dbe9f4")
    for shape, continent in zip(countries["shapes"], countries["values"][C_CONTINENT]):
        vertices, codes = [], []
        for ring in shape.rings():  # holes wind the other way, so they stay open
            vertices.extend(ring.tolist())
            codes.extend([Path.MOVETO] + [Path.LINETO] * (len(ring) - 1))
        if vertices:
            ax.add_patch(
                PathPatch(
                    Path(vertices, codes), facecolor=colour[continent], alpha=0.55, edgecolor="#333333", linewidth=0.4
                )
            )
    xy = np.array([s.parts[0][0] for s in cities["shapes"]])
    inside = np.array([c is not None for c in cities["country"]])
    ax.scatter(
        xy[inside, 0],
        xy[inside, 1],
        s=9,
        color="#b2182b",
        edgecolor="white",
        linewidth=0.4,
        zorder=3,
        label="city (with its country)",
    )
    ax.scatter(
        xy[~inside, 0],
        xy[~inside, 1],
        s=9,
        color="#111111",
        marker="x",
        linewidth=0.7,
        zorder=3,
        label="city outside every 1:110m outline",
    )
    names = list(cities["values"][T_NAME])
    for name in SAMPLE_CITIES:
        if name in names:
            x, y = xy[names.index(name)]
            ax.annotate(name, (x, y), xytext=(4, 3), textcoords="offset points", fontsize=8, zorder=4)
    ax.set_xlim(-180, 180)
    ax.set_ylim(-90, 90)
    ax.set_aspect("equal")
    ax.set_xlabel("longitude")
    ax.set_ylabel("latitude")
    ax.set_title(
        f"Natural Earth 1:110m: {len(countries['shapes'])} countries and {len(cities['shapes'])} cities, "
        f"drawn from what the norldb reader decodes ({size:,} byte image)"
    )
    handles = [Patch(facecolor=colour[c], alpha=0.55, edgecolor="#333333", label=c) for c in continents]
    handles += ax.get_legend_handles_labels()[0]
    ax.legend(handles=handles, loc="lower left", fontsize=8, framealpha=0.9)
    fig.tight_layout()
    fig.savefig(png)
    plt.close(fig)


def summary(decoded: dict, image_size: int, seconds: dict) -> str:
    layers = decoded["layers"]
    features = sum(len(l["shapes"]) for l in layers)
    lines = [
        f"image: {len(layers)} layers, {features} features, {image_size:,} bytes, "
        f"{image_size / features:.1f} bytes per feature"
    ]
    for i, l in enumerate(layers):
        fields = "  ".join(
            f"{name}:{ogr.TYPE_NAMES[t]}" + (f"[{lo:.3g}..{hi:.3g}]" if t == core.ftU16n else "")
            for name, t, lo, hi in l["fields"]
        )
        vertices = sum(s.vertex_count() for s in l["shapes"])
        lines.append(
            f"  layer {i} {l['name']:<9} {ogr.KIND_NAMES[l['kind']]:<7} {len(l['shapes']):4} features "
            f"{vertices:6} vertices  fields: {fields}"
        )
    lines.append(
        f"build: {seconds['build'] * 1e3:.1f} ms to build and post "
        f"(reading the shapefiles with pyogrio: {seconds['source'] * 1e3:.1f} ms, "
        f"finding each city's country: {seconds['locate'] * 1e3:.1f} ms)"
    )
    lines.append(f"read:  {seconds['read'] * 1e3:.1f} ms to load the image and decode every field and geometry")
    countries, cities = layers
    by_name = dict(
        zip(countries["values"][C_NAME], zip(countries["values"][C_POPULATION], countries["values"][C_CONTINENT]))
    )
    inside = sum(c is not None for c in cities["country"])
    lines.append(f"cities with a country reference: {inside} of {len(cities['shapes'])}")
    names = list(cities["values"][T_NAME])
    for name in SAMPLE_CITIES:
        if name in names:
            country = cities["country"][names.index(name)]
            if country is None:
                lines.append(f"  {name:<15} -> (no country outline at 1:110m)")
            else:
                pop, continent = by_name[country]
                lines.append(f"  {name:<15} -> {country} ({continent}, population about {pop / 1e6:.1f} million)")
    return "\n".join(lines)


def main(argv=None) -> int:
    parser = ogr.example_parser(__doc__)
    parser.add_argument("--data", default="build/natural-earth", help="folder of demo/fetch-natural-earth.sh")
    parser.add_argument("--out", default="build/demo", help="folder for the image and the map")
    parser.add_argument(
        "--coords",
        choices=sorted(ogr.COORDINATE_FORMATS),
        default="tx24",
        help="coordinate format of both layers (default tx24)",
    )
    parser.add_argument(
        "--builder-summary", action="store_true", help="show the summary the builder prints for every layer it ends"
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
    with ogr.quiet_stdout(not args.builder_summary):
        image = build_image(countries, cities, located, ogr.COORDINATE_FORMATS[args.coords])
    seconds["build"] = time.perf_counter() - t
    image_path = os.path.join(args.out, "natural_earth.norldb")
    with open(image_path, "wb") as f:
        f.write(image)

    t = time.perf_counter()
    decoded = read_image(bytes(image))
    seconds["read"] = time.perf_counter() - t

    png = os.path.join(args.out, "natural_earth.png")
    render(decoded, png, len(image))
    print("norldb demo: Natural Earth 1:110m countries and cities")
    print(summary(decoded, len(image), seconds))
    print(f"image: {image_path}")
    print(f"map:   {png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
