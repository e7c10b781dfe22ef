"""GeoDataFrames and Arrow tables through images: everything a frame holds
comes back (names, dtypes, values, nulls, the CRS, the geometries), and what
the format cannot hold is refused, or skipped with a warning."""

import os
from pathlib import Path

import numpy as np
import pytest

gpd = pytest.importorskip("geopandas")
pa = pytest.importorskip("pyarrow")
shapely = pytest.importorskip("shapely")
pd = pytest.importorskip("pandas")

import norldb4py  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
DATA = Path(os.environ.get("NORLDB_NATURAL_EARTH", ROOT / "build" / "natural-earth"))
SOURCES = {
    "countries": DATA / "naturalearth_lowres" / "naturalearth_lowres.shp",
    "cities": DATA / "naturalearth_cities" / "naturalearth_cities.shp",
}
SCALE = {"tx16": 65535.0, "tx24": 16777215.0, "tx32": 4294967295.0}


@pytest.fixture(scope="module")
def natural_earth():
    missing = [str(p) for p in SOURCES.values() if not p.exists()]
    if missing:
        pytest.fail(f"Natural Earth files missing ({', '.join(missing)}): run demo/fetch-natural-earth.sh")
    return {key: gpd.read_file(path) for key, path in SOURCES.items()}


def assert_same_geometries(want, got, coords, extent):
    """Same types and parts; vertices bit for bit in f64, as float32 in f32, within a
    quantum of the extent otherwise."""
    assert list(shapely.get_type_id(got)) == list(shapely.get_type_id(want))
    assert list(shapely.is_missing(got)) == list(shapely.is_missing(want))
    _, want_xy, want_offsets = shapely.to_ragged_array(want)
    _, got_xy, got_offsets = shapely.to_ragged_array(got)
    for a, b in zip(want_offsets, got_offsets):
        assert np.array_equal(a, b)
    if coords == "f64":
        assert np.array_equal(want_xy, got_xy)
    elif coords == "f32":
        assert np.array_equal(want_xy.astype(np.float32).astype(np.float64), got_xy)
    else:
        minx, miny, maxx, maxy = extent
        slack = 8 * np.spacing(max(abs(minx), abs(miny), abs(maxx), abs(maxy)))
        quantum = np.array([(maxx - minx), (maxy - miny)]) / SCALE[coords] + slack
        assert (np.abs(got_xy - want_xy) <= quantum).all()


@pytest.mark.parametrize("coords", ["f64", "f32", "tx16", "tx24", "tx32"])
@pytest.mark.parametrize("key", sorted(SOURCES))
def test_natural_earth_round_trip(natural_earth, key, coords):
    source = natural_earth[key]
    image = norldb4py.write_dataframe(source, coords=coords, boxes=coords != "f32")
    back = norldb4py.read_dataframe(image)
    pd.testing.assert_frame_equal(back.drop(columns="geometry"), source.drop(columns="geometry"))
    assert back.crs == source.crs and back.geometry.name == source.geometry.name
    assert list(back.columns) == list(source.columns)
    with norldb4py.open(image) as db:
        extent = db[0].extent
    assert_same_geometries(source.geometry.values, back.geometry.values, coords, extent)


def test_natural_earth_through_the_command_line_and_geopackage(natural_earth, tmp_path):
    from norldb4py import cli

    image, gpkg, again = tmp_path / "world.norldb", tmp_path / "world.gpkg", tmp_path / "again.norldb"
    source_path = str(SOURCES["countries"])
    assert cli.main(["convert", source_path, str(image), "--coords", "f64", "--no-progress"]) == 0
    assert cli.main(["convert", str(image), str(gpkg)]) == 0
    assert cli.main(["convert", str(gpkg), str(again), "--coords", "f64", "--no-progress"]) == 0
    source = natural_earth["countries"]
    for back in (gpd.read_file(gpkg), norldb4py.read_dataframe(again)):
        assert back.crs == source.crs
        pd.testing.assert_frame_equal(back.drop(columns=back.geometry.name), source.drop(columns="geometry"))
        assert_same_geometries(source.geometry.values, back.geometry.values, "f64", None)


def every_dtype_frame():
    """One column of each dtype a frame may hold, nulls where the dtype has them."""
    n = 5
    frame = gpd.GeoDataFrame(
        {
            "small": np.arange(n, dtype=np.int64),
            "negative": np.array([-5, 0, 7, -(2**31), 2**31 - 1], np.int64),
            "wide": np.array([0, 1, 2**53, -(2**53), 5], np.int64),
            "unsigned": np.array([0, 1, 2, 3, 2**32 - 1], np.uint64),
            "nullable": pd.array([1, None, 3, None, 70000], dtype="Int64"),
            "flag": np.array([True, False, True, True, False]),
            "maybe": pd.array([True, None, False, None, True], dtype="boolean"),
            "ratio": np.array([0.5, np.nan, -1e300, 3.25, np.inf]),
            "single": np.array([0.5, 1.5, np.nan, 2.5, -0.0], np.float32),
            "measured": pd.array([0.1, None, 0.3, 0.4, None], dtype="Float64"),
            "label": pd.Series(["a", None, "ccc", "", "ü€"], dtype="str"),
            "note": pd.Series(["x", None, "z", "w", "v"], dtype=object),
            "kind": pd.Categorical(["p", "q", "p", None, "q"]),
            "when": pd.to_datetime(
                ["2020-01-01", None, "1969-07-20 20:17:40.123456789", "2038-01-19", "1900-01-01"], format="ISO8601"
            ),
            "zoned": pd.to_datetime(
                ["2020-01-01 10:00", "2021-06-01 00:00", None, "2022-03-27 02:30", "2023-01-01 00:00"]
            ).tz_localize("Europe/Berlin", nonexistent="shift_forward"),
            "a very long column name": np.arange(n, dtype=np.int16),
            "a very long column name too": ["s"] * n,
        },
        geometry=shapely.from_wkt(
            [
                "POLYGON ((0 0, 4 0, 4 4, 0 4, 0 0), (1 1, 2 1, 2 2, 1 1))",
                None,
                "MULTIPOLYGON (((10 10, 11 10, 11 11, 10 10)), ((20 20, 21 20, 21 21, 20 20)))",
                "POLYGON EMPTY",
                "MULTIPOLYGON (((5 5, 6 5, 6 6, 5 5)))",
            ]
        ),
        crs="EPSG:32633",
    )
    return frame


def test_every_dtype_and_null_comes_back():
    frame = every_dtype_frame()
    back = norldb4py.read_dataframe(norldb4py.write_dataframe(frame, coords="f64"))
    pd.testing.assert_frame_equal(back, frame, check_categorical=False)
    assert back.crs == frame.crs
    assert back.geometry.iloc[3].wkt == "POLYGON EMPTY" and back.geometry.iloc[1] is None


def test_arrow_carries_geoarrow_and_the_crs():
    frame = every_dtype_frame()
    table = norldb4py.read_arrow(norldb4py.write_dataframe(frame, coords="f64"))
    assert table.column_names == list(frame.columns)
    field = table.schema.field("geometry")
    assert field.metadata[b"ARROW:extension:name"] == b"geoarrow.multipolygon"
    assert b"projjson" in field.metadata[b"ARROW:extension:metadata"]
    assert table.column("geometry").null_count == 1
    assert table.column("nullable").to_pylist() == [1, None, 3, None, 70000]
    assert table.column("label").to_pylist() == ["a", None, "ccc", "", "ü€"]
    # GeoPandas reads the GeoArrow column back, CRS included; and the table writes again.
    again = gpd.GeoDataFrame.from_arrow(table)
    assert again.crs == frame.crs
    want = [shapely.multipolygons([frame.geometry.values[0]]), frame.geometry.values[2], frame.geometry.values[4]]
    assert shapely.equals_exact(again.geometry.values[[0, 2, 4]], want, 0).all()
    back = norldb4py.read_dataframe(norldb4py.write_dataframe(table, coords="f64"))
    # pyarrow gives pandas an int column with nulls as float64 with NaN.
    assert back["nullable"].astype("Float64").equals(frame["nullable"].astype("Float64"))
    assert back["label"].equals(frame["label"])


def test_several_layers_and_a_table_in_one_image(tmp_path):
    points = gpd.GeoDataFrame({"name": ["a", "b"]}, geometry=shapely.points([[0, 0], [1, 1]]), crs="EPSG:4326")
    lines = gpd.GeoDataFrame({"id": [7]}, geometry=shapely.from_wkt(["LINESTRING (0 0, 1 1)"]), crs="EPSG:3857")
    table = pd.DataFrame({"key": ["x", "y", "z"], "value": [1.5, 2.5, None]})
    path = tmp_path / "several.norldb"
    assert norldb4py.write_dataframes({"places": points, "roads": lines, "codes": table}, path, coords="f64") is None
    with norldb4py.open(path) as db:
        assert db.layer_names == ["places", "roads", "codes"]
        assert db.core.get_layer_count() == 4  # the metadata layer, hidden here
        assert [layer.geometry_type for layer in db] == ["Point", "LineString", None]
    pd.testing.assert_frame_equal(norldb4py.read_dataframe(path, layer="codes"), table)
    assert norldb4py.read_dataframe(path, layer="roads").crs == lines.crs
    assert norldb4py.read_dataframe(path, layer=0)["name"].tolist() == ["a", "b"]


def test_an_image_without_metadata_reads_with_natural_dtypes(sample_image):
    frame = norldb4py.read_dataframe(sample_image, layer="places")
    assert frame["population"].dtype == np.uint32 and str(frame["name"].dtype) == "str"
    assert frame.crs is None and list(frame.geometry.geom_type) == ["Point", "Point"]


def long_part():
    ring = np.c_[np.cos(np.linspace(0, 2 * np.pi, 70000)), np.sin(np.linspace(0, 2 * np.pi, 70000))]
    ring[-1] = ring[0]
    return shapely.polygons(ring)


@pytest.mark.parametrize(
    "frame,message",
    [
        (
            lambda: gpd.GeoDataFrame(geometry=shapely.from_wkt(["POINT (0 0)", "MULTIPOINT ((0 0), (1 1))"])),
            "row 1: a MultiPoint",
        ),
        (
            lambda: gpd.GeoDataFrame(
                geometry=shapely.from_wkt(["LINESTRING (0 0, 1 1)", "GEOMETRYCOLLECTION (POINT (1 1))"])
            ),
            "row 1: a GeometryCollection",
        ),
        (
            lambda: gpd.GeoDataFrame(geometry=shapely.from_wkt(["POINT (0 0)", "POLYGON ((0 0, 1 0, 1 1, 0 0))"])),
            "row 1: a Polygon",
        ),
        (
            lambda: gpd.GeoDataFrame(geometry=[shapely.from_wkt("POLYGON ((0 0, 1 0, 1 1, 0 0))"), long_part()]),
            "row 1: a part of 70000 vertices",
        ),
        (
            lambda: gpd.GeoDataFrame(geometry=shapely.from_wkt(["POINT Z (0 0 1)", "POINT (1 1)"])),
            "row 0: Z or M values",
        ),
    ],
)
def test_geometries_the_format_cannot_hold(frame, message):
    frame = frame()
    frame["id"] = np.arange(len(frame))
    with pytest.raises(ValueError, match=message):
        norldb4py.write_dataframe(frame)
    with pytest.warns(
        UserWarning, match=message.split(": ", 1)[1] if "Z or M" not in message else "Z and M values left out"
    ):
        image = norldb4py.write_dataframe(frame, coords="f64", on_invalid="skip")
    back = norldb4py.read_dataframe(image)
    assert back["id"].tolist() == frame["id"].tolist()  # the features stay, attributes and all


@pytest.mark.parametrize(
    "column,message",
    [
        (np.array([1, 2**53 + 1], np.int64), "row 1: the integer 9007199254740993"),
        (np.array([0, 2**63 + 5], np.uint64), "row 1: the integer"),
        (np.array([b"bytes", b"more"], dtype=object), "column 'c'.*no field type"),
        (np.array([1, "mixed"], dtype=object), "column 'c'.*no field type"),
        (pd.to_timedelta([1, 2], unit="s"), "column 'c'.*no field type"),
    ],
)
def test_columns_the_format_cannot_hold(column, message):
    frame = gpd.GeoDataFrame({"keep": [1, 2], "c": column}, geometry=shapely.points([[0, 0], [1, 1]]))
    with pytest.raises(ValueError, match=message):
        norldb4py.write_dataframe(frame)
    with pytest.warns(UserWarning, match="column left out"):
        image = norldb4py.write_dataframe(frame, on_invalid="skip")
    assert list(norldb4py.read_dataframe(image).columns) == ["keep", "geometry"]


@pytest.mark.parametrize(
    "kwargs,error,message",
    [
        ({"coords": "f16"}, ValueError, "coords must be one of"),
        ({"on_invalid": "ignore"}, ValueError, "on_invalid must be"),
    ],
)
def test_wrong_arguments(kwargs, error, message):
    frame = gpd.GeoDataFrame(geometry=shapely.points([[0, 0]]))
    with pytest.raises(error, match=message):
        norldb4py.write_dataframe(frame, **kwargs)
    with pytest.raises(TypeError, match="expected a GeoDataFrame"):
        norldb4py.write_dataframe([1, 2, 3])


def test_a_failed_write_leaves_an_existing_file_whole(tmp_path):
    path = tmp_path / "keep.norldb"
    path.write_bytes(b"old")
    bad = gpd.GeoDataFrame(geometry=shapely.from_wkt(["MULTIPOINT ((0 0), (1 1))"]))
    with pytest.raises(ValueError):
        norldb4py.write_dataframe(bad, path)
    assert path.read_bytes() == b"old" and os.listdir(tmp_path) == ["keep.norldb"]


@pytest.mark.parametrize("coords", ["f64", "tx16"])
@pytest.mark.parametrize(
    "wkts",
    [
        [],
        [None, None],
        ["POINT (1 2)", "POINT EMPTY", None, "POINT (3 4)"],
        ["LINESTRING EMPTY", None, "MULTILINESTRING ((0 0, 1 1), (2 2, 3 3))"],
    ],
    ids=["no rows", "no geometry", "empty and missing points", "empty and missing lines"],
)
def test_empty_and_missing_geometries(capfd, wkts, coords):
    frame = gpd.GeoDataFrame(
        {"id": np.arange(len(wkts), dtype=np.int64)},
        geometry=shapely.from_wkt(np.array(wkts, dtype=object)),
        crs="EPSG:4326",
    )
    back = norldb4py.read_dataframe(norldb4py.write_dataframe(frame, coords=coords))
    pd.testing.assert_frame_equal(back, frame, check_index_type=False)
    assert capfd.readouterr().out == ""  # the builder had nothing to warn about


def test_metadata_this_version_cannot_use_reads_as_plain_fields():
    from norldb4py import _build, _metadata, core

    texts = _build.utf8_column(pa.array(["2020-01-01", "x"], pa.large_string()))
    layer = _build.LayerData(
        "t",
        2,
        fields=[_build.FieldData("n", core.ftU8, np.array([1, 2], np.uint8)), _build.FieldData("s", core.ftSTR, texts)],
    )
    meta = _metadata.LayerMeta("t", columns=["n", "s", "gone"])
    meta.fields = {
        "n": _metadata.FieldMeta("n", "no such dtype"),
        "s": _metadata.FieldMeta("s", "datetime64[fortnights]"),
    }
    image = _build.build_image([layer], {0: meta})
    frame = norldb4py.read_dataframe(image)
    assert frame["n"].tolist() == [1, 2] and frame["s"].tolist() == ["2020-01-01", "x"]
    assert norldb4py.read_arrow(image).column("s").to_pylist() == ["2020-01-01", "x"]
    with norldb4py.open(image) as db:
        assert db[0].read()["s"].tolist() == ["2020-01-01", "x"]


def boxed_layers():
    """Points, lines and polygons at random places, with rows without geometry and empty ones."""
    rng = np.random.default_rng(7)
    n = 60
    centres = rng.uniform(0, 100, (n, 2))
    points = shapely.points(centres)
    lines = shapely.linestrings(np.stack([centres, centres + rng.uniform(-5, 5, (n, 2))], axis=1))
    polygons = shapely.buffer(points, rng.uniform(0.5, 4, n), quad_segs=2)
    frames = {}
    for name, geometries, empty in (("points", points, "POINT EMPTY"), ("lines", lines, "LINESTRING EMPTY")):
        geometries = geometries.astype(object)
        geometries[[3, 17]] = None
        geometries[25] = shapely.from_wkt(empty)
        frames[name] = geometries
    frames["polygons"] = np.where(np.arange(n) % 11 == 4, None, polygons)
    names = pd.Series([None if i % 7 == 0 else f"row {i}" for i in range(n)], dtype="str")
    return {
        key: gpd.GeoDataFrame(
            {
                "id": np.arange(n),
                "name": names,
                "value": pd.array([None if i % 5 == 0 else i / 2 for i in range(n)], dtype="Float64"),
            },
            geometry=geometries,
        )
        for key, geometries in frames.items()
    }


@pytest.mark.parametrize("key", ["points", "lines", "polygons"])
@pytest.mark.parametrize("box", ["random", "touching a row's corner", "nothing", "the extent's corner"])
def test_bbox_picks_the_rows_whose_bounds_meet_it(key, box):
    image = norldb4py.write_dataframes(boxed_layers(), coords="tx24")
    everything = norldb4py.read_dataframe(image, layer=key)
    bounds = shapely.bounds(everything.geometry.values)
    with norldb4py.open(image) as db:
        extent = db[key].extent
    if box == "random":
        bbox = (20.0, 30.0, 61.5, 70.25)
    elif box == "touching a row's corner":
        bbox = (bounds[9, 2], bounds[9, 3], bounds[9, 2] + 3.0, bounds[9, 3] + 3.0)
    elif box == "nothing":
        bbox = (200.0, 200.0, 300.0, 300.0)
    else:  # where a point layer keeps its rows without a point
        bbox = (extent[0], extent[1], extent[0], extent[1])
    minx, miny, maxx, maxy = bbox
    want = np.nonzero(
        (bounds[:, 0] <= maxx) & (bounds[:, 2] >= minx) & (bounds[:, 1] <= maxy) & (bounds[:, 3] >= miny)
    )[0]
    assert box != "touching a row's corner" or 9 in want
    assert box != "nothing" or len(want) == 0

    frame = norldb4py.read_dataframe(image, layer=key, bbox=bbox)
    pd.testing.assert_frame_equal(frame, everything.iloc[want].reset_index(drop=True))
    table = norldb4py.read_arrow(image, layer=key, bbox=bbox)
    assert table.equals(norldb4py.read_arrow(image, layer=key).take(want))
    with norldb4py.open(image) as db:
        columns = db[key].read(bbox=bbox)
    assert columns["id"].tolist() == want.tolist()
    assert list(columns["name"]) == list(
        everything["name"].astype(object).where(everything["name"].notna(), None)[want]
    )


@pytest.mark.parametrize(
    "bbox",
    [
        (0, 0, 1),
        (0, 0, 1, 1, 1),
        (1, 0, 0, 1),
        (0, 1, 1, 0),
        (0, np.nan, 1, 1),
        (0, 0, np.inf, 1),
        "0011",
        ("a", 0, 1, 1),
    ],
)
def test_a_wrong_bbox_is_refused(bbox):
    image = norldb4py.write_dataframes({"p": boxed_layers()["points"], "t": pd.DataFrame({"a": [1]})})
    for read in (norldb4py.read_dataframe, norldb4py.read_arrow):
        with pytest.raises(ValueError, match="bbox"):
            read(image, bbox=bbox)
        with pytest.raises(ValueError, match="layer 't'"):
            read(image, layer="t", bbox=(0, 0, 1, 1))


def referring_frames(references):
    countries = gpd.GeoDataFrame({"name": ["a", "b"]}, geometry=shapely.points([[0, 0], [1, 1]]))
    cities = gpd.GeoDataFrame(
        {"country": pd.Series(references, dtype=object)}, geometry=shapely.points(np.zeros((len(references), 2)))
    )
    return {"countries": countries, "cities": cities}


def test_feature_references_make_the_round_trip():
    frames = referring_frames([(0, 1), None, (0, 0), (1, 3)])
    image = norldb4py.write_dataframes(frames, coords="f64")
    back = norldb4py.read_dataframe(image, layer="cities")
    pd.testing.assert_frame_equal(back, frames["cities"])
    with norldb4py.open(image) as db:
        assert db["cities"].fields["country"] == "ref"
    # The Arrow form (lists of two) writes back as references too.
    again = norldb4py.write_dataframes({**frames, "cities": norldb4py.read_arrow(image, layer="cities")}, coords="f64")
    pd.testing.assert_frame_equal(norldb4py.read_dataframe(again, layer="cities"), frames["cities"])


@pytest.mark.parametrize(
    "reference,message",
    [
        ((2, 0), "row 1: a reference to layer 2, and the image has 2 layers"),
        ((0, 2), "row 1: a reference to feature 2 of layer 0, which has 2 rows"),
        ((-1, 0), "row 1: a reference to layer -1"),
    ],
)
def test_a_reference_outside_the_image_is_refused(reference, message):
    frames = referring_frames([(0, 0), reference])
    with pytest.raises(ValueError, match=message):
        norldb4py.write_dataframes(frames)
    with pytest.warns(UserWarning, match="column left out"):
        image = norldb4py.write_dataframes(frames, on_invalid="skip")
    assert list(norldb4py.read_dataframe(image, layer="cities").columns) == ["geometry"]


def test_a_reference_past_what_24_bits_name_is_refused():
    # A layer of more than 2**24 rows is too large for a quick test: the check on its own.
    from norldb4py import frames

    references = np.array([[0, 2**24 - 1], [0, 2**24]], np.int64)
    problem = frames._reference_problem(references, np.array([True, True]), [2**24 + 1])
    assert problem == "row 1: a reference to feature 16777216, and a reference names features up to 16777215"
