"""Real map data through the example programs: the Natural Earth 1:110m
countries and cities (demo/fetch-natural-earth.sh puts them into
build/natural-earth) converted into images by examples/to_norldb.py and out
to GeoPackage by examples/from_norldb.py, and the image of
examples/natural_earth_demo.py, whose cities refer to their countries.

Every source feature must come back with the same attributes and the same
geometry, vertex by vertex: bit for bit with 64-bit coordinates, as the
nearest 32-bit float with f32, and within one quantum of the layer extent with
the quantised formats."""

import os
import sys
from pathlib import Path

import numpy as np
import pytest

gpd = pytest.importorskip("geopandas")
pd = pytest.importorskip("pandas")
shapely = pytest.importorskip("shapely")

import norldb4py  # noqa: E402

# The geometry comparison the data-frame round trips use.
from test_pythonic_frames import SCALE, assert_same_geometries  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
DATA = Path(os.environ.get("NORLDB_NATURAL_EARTH", ROOT / "build" / "natural-earth"))
sys.path.insert(0, str(ROOT / "examples"))

import from_norldb  # noqa: E402
import natural_earth_demo as demo  # noqa: E402
import to_norldb  # noqa: E402

SOURCES = {
    "countries": DATA / "naturalearth_lowres" / "naturalearth_lowres.shp",
    "cities": DATA / "naturalearth_cities" / "naturalearth_cities.shp",
}

# (coordinate format, per-feature boxes): every format once, boxes on some.
VARIANTS = [("f64", False), ("f32", True), ("tx16", True), ("tx24", False), ("tx32", True)]


@pytest.fixture(scope="module")
def sources():
    missing = [str(p) for p in SOURCES.values() if not p.exists()]
    if missing:
        pytest.fail(f"Natural Earth files missing ({', '.join(missing)}): run demo/fetch-natural-earth.sh")
    return {key: gpd.read_file(path) for key, path in SOURCES.items()}


def to_image(source, image, coords, boxes=False):
    argv = [str(source), str(image), "--coords", coords] + (["--boxes"] if boxes else [])
    assert to_norldb.main(argv) == 0


@pytest.mark.parametrize("coords,boxes", VARIANTS)
@pytest.mark.parametrize("key", sorted(SOURCES))
def test_every_feature_comes_back_through_the_examples(sources, tmp_path, key, coords, boxes):
    """Source -> image (to_norldb) -> GeoPackage (from_norldb) equals the source."""
    image, gpkg = tmp_path / "world.norldb", tmp_path / "world.gpkg"
    to_image(SOURCES[key], image, coords, boxes)
    with norldb4py.open(image) as db:
        layer = db[SOURCES[key].stem]
        assert (len(db), len(layer), layer.coordinate_format) == (1, len(sources[key]), coords)
        assert layer.boxes == (boxes and layer.geometry_type != "Point")
        extent = layer.extent
    assert from_norldb.main([str(image), str(gpkg)]) == 0

    source, back = sources[key], gpd.read_file(gpkg)
    pd.testing.assert_frame_equal(back.drop(columns="geometry"), source.drop(columns="geometry"))
    assert back.crs == source.crs
    assert_same_geometries(source.geometry.values, back.geometry.values, coords, extent)


def test_per_feature_boxes_enclose_their_geometry(sources, tmp_path):
    image = tmp_path / "world.norldb"
    to_image(SOURCES["countries"], image, "tx16", boxes=True)
    want = shapely.bounds(sources["countries"].geometry.values)
    with norldb4py.open(image) as db:
        layer = db[0].core
        g = norldb4py.core.GeometryUtils()
        boxes = []
        while layer.next():
            layer.fetchGeometry(g)
            boxes.append((g.minx, g.miny, g.maxx, g.maxy))
        extent = db[0].extent
        del layer
    boxes = np.array(boxes)
    # The box is widened by one 16-bit step, but limited to the extent,
    # whose edges decode only up to the rounding of the arithmetic.
    minx, miny, maxx, maxy = extent
    step = np.array([maxx - minx, maxy - miny] * 2) / SCALE["tx16"]
    slack = 8 * np.spacing(180.0)
    assert (boxes[:, :2] <= want[:, :2] + slack).all() and (want[:, 2:] <= boxes[:, 2:] + slack).all()
    # ... and not by much more than that step.
    assert (np.abs(boxes - want) <= 2 * step).all()


@pytest.fixture(scope="module")
def demo_image(sources):
    """The demo's image of both layers, with the country row the demo found for each city."""
    countries, cities = demo.read_sources(str(DATA))
    located = demo.locate_cities(cities, countries)
    return bytes(demo.build_image(countries, cities, located)), located


def test_demo_image_links_each_city_to_the_country_that_contains_it(sources, demo_image):
    image, _ = demo_image
    with norldb4py.open(image) as db:
        assert db.layer_names == ["countries", "cities"]
        assert db["cities"].fields == {"name": "str", "country": "ref"}
        extent = db["countries"].extent
    countries, cities, located = demo.read_image(image)
    source, source_cities = sources["countries"], sources["cities"]

    # Every value, and every vertex within a quantum of the demo's 24-bit codes.
    assert countries["name"].tolist() == source["name"].tolist()
    assert countries["continent"].tolist() == source["continent"].tolist()
    assert cities["name"].tolist() == source_cities["name"].tolist()
    assert countries.crs == source.crs and cities.crs == source_cities.crs
    assert countries["population"].tolist() == source["pop_est"].tolist()
    minx, miny, maxx, maxy = extent
    quantum = np.array([maxx - minx, maxy - miny]) / SCALE["tx24"] + 8 * np.spacing(180.0)
    assert (shapely.get_num_geometries(countries.geometry.values) == shapely.get_num_geometries(source.geometry)).all()
    deviation = np.abs(shapely.get_coordinates(countries.geometry.values) - shapely.get_coordinates(source.geometry))
    assert (deviation <= quantum).all()

    # A reference leads to the country whose decoded outline holds the city ...
    linked = located >= 0
    assert linked.sum() > 200
    assert shapely.contains(countries.geometry.values[located[linked]], cities.geometry.values[linked]).all()
    # ... and a city without one lies in none of the source outlines.
    outlines = np.asarray(source.geometry.values)[:, None]
    assert not shapely.contains(outlines, np.asarray(source_cities.geometry.values)[~linked]).any()
    assert countries["name"][located[cities["name"].tolist().index("Paris")]] == "France"


def test_from_norldb_writes_references_as_feature_indexes(demo_image, tmp_path):
    image, located = demo_image
    (tmp_path / "demo.norldb").write_bytes(image)
    assert from_norldb.main([str(tmp_path / "demo.norldb"), str(tmp_path / "demo.gpkg")]) == 0
    cities = gpd.read_file(tmp_path / "demo.gpkg", layer="cities")
    assert cities["country"].tolist() == located.tolist()
    countries = gpd.read_file(tmp_path / "demo.gpkg", layer="countries")
    assert countries["name"][located[cities["name"].tolist().index("Paris")]] == "France"
