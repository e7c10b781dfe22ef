"""The converters of examples/: a source or destination that cannot be used
gives one line on standard error and status 1, never a traceback; a
conversion that left a geometry out ends with a non-zero status."""

import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("pyogrio")

# Child processes of their own: the pass of the suite under the debug
# allocator has nothing to add.
pytestmark = pytest.mark.skipif(
    os.environ.get("PYTHONMALLOC") == "debug", reason="run once, in the first pass of the suite"
)

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


def run(script, *args):
    result = subprocess.run(
        [sys.executable, os.path.join(EXAMPLES, script), *map(str, args)], capture_output=True, text=True, timeout=120
    )
    return result.returncode, result.stderr


def geojson(path, *geometries):
    features = [{"type": "Feature", "properties": {"n": i}, "geometry": g} for i, g in enumerate(geometries)]
    path.write_text(json.dumps({"type": "FeatureCollection", "features": features}))
    return path


POINT = {"type": "Point", "coordinates": [1.0, 2.0]}


@pytest.mark.parametrize(
    "case",
    [
        "to: missing source",
        "to: unwritable destination",
        "from: missing image",
        "from: not an image",
        "from: unwritable",
    ],
)
def test_unusable_files_give_one_line(tmp_path, case):
    source = geojson(tmp_path / "in.geojson", POINT)
    image = tmp_path / "in.norldb"
    assert run("to_norldb.py", source, image)[0] == 0
    (tmp_path / "junk.norldb").write_bytes(b"no image here")
    (tmp_path / "dir").mkdir()
    blocked = tmp_path / "dir" / "missing" / "out"
    args = {
        "to: missing source": ("to_norldb.py", tmp_path / "nothing.geojson", tmp_path / "out.norldb"),
        "to: unwritable destination": ("to_norldb.py", source, str(blocked) + ".norldb"),
        "from: missing image": ("from_norldb.py", tmp_path / "nothing.norldb", tmp_path / "out.geojson"),
        "from: not an image": ("from_norldb.py", tmp_path / "junk.norldb", tmp_path / "out.geojson"),
        "from: unwritable": ("from_norldb.py", image, str(blocked) + ".geojson"),
    }[case]
    status, stderr = run(*args)
    assert status == 1
    assert "Traceback" not in stderr
    assert len([line for line in stderr.splitlines() if line.startswith(args[0].split(".")[0] + ":")]) == 1, stderr


def test_a_dropped_geometry_fails_the_conversion(tmp_path):
    source = geojson(tmp_path / "in.geojson", POINT, {"type": "MultiPoint", "coordinates": [[1, 2], [3, 4]]}, POINT)
    status, stderr = run("to_norldb.py", source, tmp_path / "out.norldb")
    assert status == 2 and "Traceback" not in stderr
    assert "1 features stored without their geometry" in stderr
    assert (tmp_path / "out.norldb").stat().st_size > 0


def test_a_round_trip_through_both_keeps_what_a_frame_holds(tmp_path):
    """Nulls, datetimes, long column names that share their first 15 bytes and a projected CRS survive
    GeoPackage -> image -> GeoPackage."""
    gpd = pytest.importorskip("geopandas")
    pd = pytest.importorskip("pandas")
    shapely = pytest.importorskip("shapely")
    frame = gpd.GeoDataFrame(
        {
            "label": pd.Series(["a", None, "ccc"], dtype=object),
            "count": pd.array([1, None, 70000], dtype="Int64"),
            "measured at the station": pd.to_datetime(
                ["2020-01-01 10:00", None, "1969-07-20 20:17:40"], format="ISO8601"
            ),
            "measured at the station too": [0.5, float("nan"), 2.5],
        },
        geometry=shapely.from_wkt(["POINT (500000 5300000)", None, "POINT (510000.25 5310000.5)"]),
        crs="EPSG:32633",
    )
    frame.to_file(tmp_path / "in.gpkg")
    source = gpd.read_file(tmp_path / "in.gpkg")
    assert run("to_norldb.py", tmp_path / "in.gpkg", tmp_path / "x.norldb") == (0, "")
    assert run("from_norldb.py", tmp_path / "x.norldb", tmp_path / "out.gpkg") == (0, "")
    back = gpd.read_file(tmp_path / "out.gpkg")
    pd.testing.assert_frame_equal(back, source)
    assert back.crs == source.crs
