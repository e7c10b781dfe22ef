"""The norldb command: what it prints, and its exit status (0 done, 1 bad input
with one line on standard error, 2 wrong usage)."""

import os
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import build_sample

gpd = pytest.importorskip("geopandas")
shapely = pytest.importorskip("shapely")
pytest.importorskip("pyarrow")

import norldb4py  # noqa: E402


def run(*args, cwd=None):
    """(exit status, stdout, stderr) of `python -m norldb4py args`."""
    done = subprocess.run([sys.executable, "-m", "norldb4py", *map(str, args)], capture_output=True, text=True, cwd=cwd)
    return done.returncode, done.stdout, done.stderr


@pytest.fixture
def world(tmp_path):
    frame = gpd.GeoDataFrame(
        {"name": ["a", "b", None], "population": [10, 20, 30]},
        geometry=shapely.from_wkt(
            ["POLYGON ((0 0, 4 0, 4 4, 0 0))", "MULTIPOLYGON (((10 10, 11 10, 11 11, 10 10)))", None]
        ),
        crs="EPSG:4326",
    )
    path = tmp_path / "world.norldb"
    norldb4py.write_dataframe(frame, path, layer="countries")
    return frame, path


def test_info_shows_layers_fields_extent_and_crs(world):
    _, path = world
    status, out, err = run("info", path)
    assert status == 0 and err == ""
    assert "1 layers" in out
    assert "countries: Polygon, 3 features, tx24 with boxes" in out and "bytes per feature" in out
    assert "extent: 0 0 11 11" in out and "crs: EPSG:4326 (WGS 84)" in out
    assert "fields: name:str, population:u8" in out


@pytest.mark.parametrize(
    "args,status,message",
    [
        (["info", "missing.norldb"], 1, "No such file"),
        (["info", "not-an-image.txt"], 1, "not a norldb image"),
        (["convert", "a.gpkg", "b.fgb"], 1, "one of SRC and DST must be a .norldb image"),
        (["convert", "missing.gpkg", "b.norldb"], 1, "missing.gpkg: no such file"),
        (["convert", "world.norldb", "out.gpkg", "--layer", "rivers"], 1, "has no layer 'rivers'"),
        (["tiles", "not-an-image.txt", "tiles", "--levels", "1"], 1, "not a norldb image"),
        (["tiles", "world.norldb", "tiles", "--levels", "40"], 2, "--levels must be 0 to 31"),
        (["tiles", "world.norldb", "tiles"], 2, "--levels"),
        (["tiles", "world.norldb", "tiles", "--levels", "1", "--min-size", "-1"], 2, "--min-size must be at least 0"),
        (["tiles", "world.norldb", "tiles", "--levels", "1", "--max-features", "-1"], 2, "--max-features must be"),
        (["convert", "world.norldb"], 2, "dst"),
        (["frobnicate"], 2, "invalid choice"),
        ([], 2, "COMMAND"),
    ],
)
def test_exit_status_and_one_line_messages(world, args, status, message):
    _, path = world
    (path.parent / "not-an-image.txt").write_text("hello")
    code, out, err = run(*args, cwd=path.parent)
    assert code == status, err
    assert message in err
    if status == 1:
        assert err.count("\n") == 1 and err.startswith("norldb: ") and "Traceback" not in err


def test_convert_refuses_what_the_format_cannot_hold_unless_asked(tmp_path):
    source = tmp_path / "mixed.geojson"
    frame = gpd.GeoDataFrame(
        {"id": [1, 2]}, geometry=shapely.from_wkt(["POINT (0 0)", "MULTIPOINT ((0 0), (1 1))"]), crs="EPSG:4326"
    )
    frame.to_file(source)
    code, _, err = run("convert", source, tmp_path / "out.norldb")
    assert code == 1 and "row 1: a MultiPoint" in err and not (tmp_path / "out.norldb").exists()
    code, out, err = run("convert", source, tmp_path / "out.norldb", "--skip-invalid")
    assert code == 0 and "warning" in err and "MultiPoint" in err
    back = norldb4py.read_dataframe(tmp_path / "out.norldb")
    assert back["id"].tolist() == [1, 2] and back.geometry.iloc[1] is None


def test_convert_splits_a_layer_of_mixed_kinds(tmp_path):
    source = tmp_path / "mixed.geojson"
    frame = gpd.GeoDataFrame(
        {"id": [1, 2, 3]},
        geometry=shapely.from_wkt(["POINT (0 0)", "LINESTRING (0 0, 1 1)", "POINT (2 2)"]),
        crs="EPSG:4326",
    )
    frame.to_file(source)
    code, out, _ = run("convert", source, tmp_path / "out.norldb")
    assert code == 0
    with norldb4py.open(tmp_path / "out.norldb") as db:
        assert db.layer_names == ["mixed_points", "mixed_lines"]
        assert [len(layer) for layer in db] == [2, 1]


def test_tiles_write_what_the_tile_cache_reads(world, tmp_path):
    _, path = world
    code, out, _ = run("tiles", path, tmp_path / "tiles", "--levels", "1", "--coords", "tx16")
    assert code == 0 and "level 1:" in out
    lines = (tmp_path / "tiles" / "tiles.txt").read_text().splitlines()
    assert lines[0] == "# level time minx miny maxx maxy path"
    for line in lines[1:]:
        level, _, minx, miny, maxx, maxy, tile = line.split()
        with norldb4py.open(tmp_path / "tiles" / tile) as db:
            assert db.layer_names == ["countries"]
            for feature in db[0]:
                x0, y0, x1, y1 = feature.geometry.bounds
                slack = (float(maxx) - float(minx)) / 65535 * 2
                assert float(minx) - slack <= x0 and x1 <= float(maxx) + slack
                assert float(miny) - slack <= y0 and y1 <= float(maxy) + slack


@pytest.mark.parametrize(
    "flags,level_0", [([], [10, 20]), (["--max-features", "1"], [10]), (["--min-size", "100"], [10])]
)
def test_tiles_take_the_selection_above_the_last_level(world, tmp_path, flags, level_0):
    _, path = world
    code, _, err = run("tiles", path, tmp_path / "tiles", "--levels", "1", *flags)
    assert code == 0, err
    with norldb4py.open(tmp_path / "tiles" / "0" / "0_0.norldb") as db:
        assert [f["population"] for f in db["countries"]] == level_0
    with norldb4py.open(tmp_path / "tiles" / "1" / "1_1.norldb") as db:
        assert [f["population"] for f in db["countries"]] == [20]  # the last level keeps all


def test_console_script_is_installed():
    script = Path(sys.executable).with_name("norldb")
    if not script.exists():
        pytest.skip("norldb4py is not installed with its console script here")
    done = subprocess.run([str(script), "--version"], capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout.startswith("norldb ")


def test_info_on_an_image_without_metadata(tmp_path):
    path = tmp_path / "sample.norldb"
    path.write_bytes(build_sample())
    code, out, _ = run("info", path)
    assert code == 0 and "roads: LineString, 3 features, f64 with boxes" in out and "crs: none recorded" in out
    assert os.path.exists(path)
