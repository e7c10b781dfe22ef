#!/usr/bin/env python3
"""The library's main job on real map data.

Reads the Natural Earth 1:110m countries and cities with GeoPandas, finds the
country of every city with one query of a spatial index (shapely's STRtree)
and writes one norldb image of two layers with norldb4py.write_dataframes:
countries (name, population, continent) and cities (name and a reference to
the country that contains the city, as a column of (layer, feature) pairs).
It then opens the image with norldb4py.open, reads both layers back as
GeoDataFrames, follows every city's reference, prints a summary and draws a
map from the geometries the reader decoded.

    python examples/natural_earth_demo.py --data build/natural-earth --out build/demo
    norldb info build/demo/natural_earth.norldb

The data comes from demo/fetch-natural-earth.sh. Needs norldb4py[geo] and
matplotlib.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import norldb4py
import numpy as np
from norldb4py.frames import COORDINATE_FORMATS

COUNTRIES = "naturalearth_lowres/naturalearth_lowres.shp"
CITIES = "naturalearth_cities/naturalearth_cities.shp"

# References name a layer by its position in the image: countries is layer 0.
COUNTRY_LAYER = 0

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


def build_image(countries, cities, located: np.ndarray, coords: str = "tx24") -> bytes:
    """The two-layer image: countries first, so that the cities' references lead to layer 0."""
    import geopandas as gpd
    import pandas as pd

    countries_frame = gpd.GeoDataFrame(
        {"name": countries["name"], "population": countries["pop_est"], "continent": countries["continent"]},
        geometry=countries.geometry.values,
        crs=countries.crs,
    )
    # A reference is a (layer, feature) pair, None where the city has no country.
    references = [(COUNTRY_LAYER, row) if row >= 0 else None for row in located.tolist()]
    cities_frame = gpd.GeoDataFrame(
        {"name": cities["name"], "country": pd.Series(references, dtype=object)},
        geometry=cities.geometry.values,
        crs=cities.crs,
    )
    return norldb4py.write_dataframes({"countries": countries_frame, "cities": cities_frame}, coords=coords)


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
