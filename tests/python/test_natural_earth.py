"""Round trip of real map data: the Natural Earth 1:110m countries and cities
(demo/fetch-natural-earth.sh puts them into build/natural-earth) converted
into images by examples/to_norldb.py and read back through the reader.

Every source feature must come back with the same attributes and the same
geometry, vertex by vertex: bit for bit with 64-bit coordinates, as the
nearest 32-bit float with f32, and within one quantum of the layer extent with
the quantised formats."""

import math
import os
import sys
from pathlib import Path

import numpy as np
import pyogrio.raw
import pytest
from norldb4py import core

ROOT = Path(__file__).resolve().parents[2]
DATA = Path(os.environ.get("NORLDB_NATURAL_EARTH", ROOT / "build" / "natural-earth"))
sys.path.insert(0, str(ROOT / "examples"))

import norldb_ogr as ogr  # noqa: E402

SOURCES = {
    "countries": DATA / "naturalearth_lowres" / "naturalearth_lowres.shp",
    "cities": DATA / "naturalearth_cities" / "naturalearth_cities.shp",
}

# (coordinate format, per-feature boxes, string mode): every format once,
# boxes and both string modes spread over them.
VARIANTS = [
    ("f64", False, "table"),
    ("f64", True, "column"),
    ("f32", True, "table"),
    ("tx16", False, "column"),
    ("tx24", True, "table"),
    ("tx32", False, "column"),
]


@pytest.fixture(scope="module")
def sources():
    missing = [str(p) for p in SOURCES.values() if not p.exists()]
    if missing:
        pytest.fail(f"Natural Earth files missing ({', '.join(missing)}): run demo/fetch-natural-earth.sh")
    import to_norldb

    return {key: to_norldb.read_source(str(path)) for key, path in SOURCES.items()}


def convert(path, coords, boxes, strings):
    import to_norldb

    image, reports, _ = to_norldb.convert(
        str(path), coords=coords, boxes=boxes, strings=strings, progress=False, log=lambda message: None
    )
    return bytes(image), reports


def assert_same_values(name, source, stored):
    assert len(stored) == len(source), name
    if source.dtype.kind == "f":
        # Bit for bit, NaN included.
        assert np.array_equal(source.astype(np.float64).view(np.int64), stored.view(np.int64)), name
    elif source.dtype.kind in "iub":
        assert np.array_equal(source.astype(np.int64), stored), name
    else:
        assert list(source) == list(stored), name


def vertex_tolerance(fmt, extent):
    """Per axis: how far a decoded vertex may lie from its source."""
    if fmt in ogr.QUANTUM_SCALE:
        return quantum(extent, ogr.QUANTUM_SCALE[fmt])
    return 0.0, 0.0


def quantum(extent, scale):
    """One code step per axis, and a few units in the last place for the
    rounding of the double arithmetic that encodes and decodes the codes."""
    minx, miny, maxx, maxy = extent
    slack = 8 * np.spacing(max(abs(minx), abs(miny), abs(maxx), abs(maxy), maxx - minx, maxy - miny))
    return (maxx - minx) / scale + slack, (maxy - miny) / scale + slack


def assert_same_shape(index, fmt, tolerance, source, stored):
    assert stored.kind == source.kind, index
    if source.kind == core.gtPolygon:
        assert [len(p) for p in stored.parts] == [len(p) for p in source.parts], index
    source_rings, stored_rings = list(source.rings()), list(stored.rings())
    assert [len(r) for r in stored_rings] == [len(r) for r in source_rings], index
    for want, got in zip(source_rings, stored_rings):
        if fmt == core.cfF64:
            assert np.array_equal(want, got), index
        elif fmt == core.cfF32:
            assert np.array_equal(want.astype(np.float32).astype(np.float64), got), index
        else:
            deviation = np.abs(got - want)
            assert (deviation[:, 0] <= tolerance[0]).all() and (deviation[:, 1] <= tolerance[1]).all(), (
                index,
                deviation.max(axis=0),
                tolerance,
            )


@pytest.mark.parametrize("coords,boxes,strings", VARIANTS)
@pytest.mark.parametrize("key", sorted(SOURCES))
def test_every_feature_comes_back(sources, key, coords, boxes, strings):
    _, _, shapes, names, columns, _ = sources[key]
    image, reports = convert(SOURCES[key], coords, boxes, strings)
    assert reports[0].skipped_geometries == []

    db = core.KyDatabase.load_xbuffer(image)
    assert db is not None
    db.this.acquire()  # freed by Python with the last object taken from it
    assert db.get_layer_count() == 1
    layer = db.get_layer(0)
    assert layer.get_feature_count() == len(shapes)
    assert [layer.get_field_defn(f)[0] for f in range(layer.get_field_count())] == names
    for f, source in enumerate(columns):
        assert_same_values(names[f], source, ogr.read_field(layer, f))

    fmt = ogr.COORDINATE_FORMATS[coords]
    tolerance = vertex_tolerance(fmt, layer.get_extent())
    stored_shapes = ogr.read_shapes(layer)
    assert len(stored_shapes) == len(shapes)
    for index, (source, stored) in enumerate(zip(shapes, stored_shapes)):
        assert_same_shape(index, fmt, tolerance, source, stored)


def test_per_feature_boxes_enclose_their_geometry(sources):
    _, _, shapes, _, _, _ = sources["countries"]
    image, _ = convert(SOURCES["countries"], "tx16", True, "table")
    db = core.KyDatabase.load_xbuffer(image)
    db.this.acquire()  # freed by Python with the last object taken from it
    layer = db.get_layer(0)
    # The box is widened by one 16-bit step, but limited to the extent,
    # whose edges decode only up to the rounding of the arithmetic.
    qx, qy = quantum(layer.get_extent(), 65535)
    slack = 8 * np.spacing(180.0)
    g = core.GeometryUtils()
    while layer.next():
        layer.fetchGeometry(g)
        minx, miny, maxx, maxy = shapes[layer.row()].bounds()
        assert g.minx <= minx + slack and g.miny <= miny + slack, layer.row()
        assert maxx <= g.maxx + slack and maxy <= g.maxy + slack, layer.row()
        # ... and not by much more than that step.
        assert minx - g.minx <= 2 * qx and g.maxy - maxy <= 2 * qy


def test_geopackage_export_keeps_the_source(sources, tmp_path):
    """Source -> f64 image -> GeoPackage (examples/from_norldb.py) equals the source."""
    import from_norldb

    image_path = tmp_path / "world.norldb"
    image_path.write_bytes(convert(SOURCES["countries"], "f64", False, "table")[0])
    written = from_norldb.export(str(image_path), str(tmp_path / "world.gpkg"), crs="EPSG:4326")
    assert [(name, count) for name, _, count in written] == [("naturalearth_lowres", 177)]

    _, _, shapes, names, columns, _ = sources["countries"]
    meta, _, geometry, exported = pyogrio.raw.read(str(tmp_path / "world.gpkg"))
    assert list(meta["fields"]) == names
    for name, source, back in zip(names, columns, exported):
        assert_same_values(name, source, np.asarray(back))
    for index, (source, wkb) in enumerate(zip(shapes, geometry)):
        assert_same_shape(index, core.cfF64, (0.0, 0.0), source, ogr.shape_from_wkb(wkb))


def test_demo_image_links_each_city_to_the_country_that_contains_it(sources):
    import natural_earth_demo as demo

    countries, cities = demo.read_sources(str(DATA))
    located = demo.locate_cities(cities, countries)
    image = demo.build_image(countries, cities, located)
    decoded = demo.read_image(bytes(image))
    country_layer, city_layer = decoded["layers"]
    assert (country_layer["name"], city_layer["name"]) == ("countries", "cities")

    # Population: a 16-bit code over 0 .. the largest population, truncated.
    top = countries["pop_est"].max()
    stored = country_layer["values"][demo.C_POPULATION]
    assert (stored <= countries["pop_est"]).all()
    assert (countries["pop_est"] - stored < top / 65535 * (1 + 1e-9)).all()

    names = list(country_layer["values"][demo.C_NAME])
    assert names == list(countries["name"])
    for i, country in enumerate(city_layer["country"]):
        x, y = city_layer["shapes"][i].parts[0][0]
        if country is None:
            assert located[i] is None
            continue
        # The reference leads to the country whose decoded outline holds the city.
        assert country == countries["name"][located[i]]
        assert ogr.point_in_shape(country_layer["shapes"][names.index(country)], x, y) or not math.isfinite(x)
    assert city_layer["country"][list(city_layer["values"][demo.T_NAME]).index("Paris")] == "France"
