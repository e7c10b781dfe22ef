"""The tile pyramid cut in partitions, in this process and on a Dask cluster:
the same tiles byte for byte whatever the partitions and workers, equal to the
pyramid of the whole source cut tile by tile (`assign` and `build_tile`), and
every feature of the source reachable at the finest level through the C++
tile cache."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from conftest import build_sample

gpd = pytest.importorskip("geopandas")
shapely = pytest.importorskip("shapely")
pytest.importorskip("pyarrow")

import norldb4py  # noqa: E402
from norldb4py import core, tiles  # noqa: E402

HERE = Path(__file__).resolve().parent
INCLUDE = HERE.parent.parent / "library" / "include"
LEVELS = 3
EXTENT = (0.0, 0.0, 100.0, 100.0)
# A selection that bites on the synthetic source: coarse tiles hold at most 7
# features per layer, and lines or polygons of at least 4 units (a tile is 512
# across).
LIMITS = {"min_size": 4.0, "max_features": 7}


def synthetic_frames(seed=7):
    """Lines, polygons (some with holes) and points over (0, 0)-(100, 100); points on the
    grid lines of every level too, so the half-open cells are exercised."""
    rng = np.random.default_rng(seed)
    starts = rng.uniform(0, 90, (120, 2))
    lines = [shapely.linestrings(s + np.cumsum(rng.uniform(-2, 4, (12, 2)), axis=0)) for s in starts]
    centres = rng.uniform(5, 95, (80, 2))
    polygons = []
    for i, (x, y) in enumerate(centres):
        r = rng.uniform(0.5, 9)
        shell = [(x - r, y - r), (x + r, y - r), (x + r, y + r), (x - r, y + r)]
        hole = [(x - r / 3, y - r / 3), (x - r / 3, y + r / 3), (x + r / 3, y + r / 3)] if i % 3 == 0 else None
        polygons.append(shapely.Polygon(shell, [hole] if hole else None))
    points = list(shapely.points(rng.uniform(0, 100, (150, 2))))
    points += list(shapely.points([(50, 50), (25, 75), (12.5, 37.5), (100, 100), (0, 0), (87.5, 0)]))

    def frame(geometries, offset):
        n = len(geometries)
        return gpd.GeoDataFrame(
            {
                "id": np.arange(offset, offset + n, dtype=np.int64),
                "name": [f"f{offset + i}" if i % 5 else None for i in range(n)],
                "height": rng.uniform(0, 300, n).astype(np.float32),
                "big": rng.integers(0, 2**40, n),
                "open": rng.integers(0, 2, n).astype(bool),
            },
            geometry=geometries,
        )

    return {"roads": frame(lines, 0), "areas": frame(polygons, 1000), "places": frame(points, 2000)}


@pytest.fixture(scope="module")
def frames():
    return synthetic_frames()


@pytest.fixture(scope="module")
def image(frames, tmp_path_factory):
    path = tmp_path_factory.mktemp("source") / "synthetic.norldb"
    norldb4py.write_dataframes(frames, path, coords="f64")
    return path


def whole_pyramid(source, levels, extent=None, **limits):
    """{path: image} of the pyramid cut tile by tile from whole layers in memory."""
    with norldb4py.open(source) as db:
        layers = [tiles.SourceLayer.read(db, i) for i in range(len(db))]
        if extent is None:
            e = np.array([layer.extent for layer in db.layers if layer.geometry_type])
            extent = (e[:, 0].min(), e[:, 1].min(), e[:, 2].max(), e[:, 3].max())
    grid = tiles.Grid(tuple(float(v) for v in extent), levels, **limits)
    out = {}
    for tile in tiles.partition(extent, levels):
        members = tiles.assign(layers, tile, grid)
        if sum(len(rows) for rows, _ in members):
            out[tile.path] = bytes(tiles.build_tile(layers, members, tile))
    return out


def written(folder):
    """{path: bytes} of every tile in a pyramid's list, and the list itself."""
    folder = Path(folder)
    listed = (folder / "tiles.txt").read_text()
    paths = [line.split()[-1] for line in listed.splitlines()[1:]]
    return {p: (folder / p).read_bytes() for p in paths}, listed


@pytest.fixture(scope="module")
def sample_image(tmp_path_factory):
    """The reader tests' image: references, wide texts, lists, a table layer."""
    path = tmp_path_factory.mktemp("sample") / "sample.norldb"
    path.write_bytes(build_sample())
    return path


@pytest.fixture(scope="module")
def in_process(image, tmp_path_factory):
    """The synthetic image's pyramid cut in this process, as one partition, with LIMITS."""
    out = tmp_path_factory.mktemp("in_process")
    tiles.cut(image, out, LEVELS, **LIMITS)
    return written(out)


# ---------------------------------------------------------------- in process


@pytest.mark.parametrize(
    "limits",
    [{}, LIMITS, {"min_size": 600.0, "max_features": None}, {"min_size": 0.0, "max_features": 1}],
    ids=["defaults", "limits", "only points above the last level", "one feature per layer"],
)
@pytest.mark.parametrize("partitions", [1, 2, 7])
@pytest.mark.parametrize("which", ["synthetic", "sample"])
def test_partitions_cut_the_tiles_of_the_whole_source(which, partitions, limits, image, sample_image, tmp_path):
    source = image if which == "synthetic" else sample_image
    tiles.cut(source, tmp_path, LEVELS, partitions=partitions, **limits)
    got, listed = written(tmp_path)
    assert got == whole_pyramid(source, LEVELS, **limits)
    assert listed.splitlines()[0] == "# level time minx miny maxx maxy path"


def tile_ids(path):
    """{layer: [id, ...]} of a tile, in the tile's order."""
    with norldb4py.open(path) as db:
        return {layer.name: [int(f["id"]) for f in layer] for layer in db.layers}


def test_coarse_tiles_keep_their_largest_features_and_the_last_level_all(frames, in_process, tmp_path):
    """The bound above the last level: at most max_features per layer, none under min_size,
    the largest of those that reach into the tile and stay when thinned (ties to the
    earlier); the last level holds every feature that reaches into its tile."""
    got, _ = in_process
    for path in got:
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_bytes(got[path])
    with norldb4py.open(tmp_path / "0" / "0_0.norldb") as db:
        extent = db[0].extent  # the tile box: the whole pyramid
    grid = tiles.Grid(extent, LEVELS, **LIMITS)
    capped = 0
    for path in got:
        level, column, row = (int(v) for v in path.replace(".norldb", "").replace("_", "/").split("/"))
        tile = grid.tile(tiles._level_start(level) + (column << level) + row)
        box = shapely.box(*tile.box)
        for name, ids in tile_ids(tmp_path / path).items():
            frame = frames[name]
            size = grid.sizes(shapely.bounds(frame.geometry.to_numpy()))
            if name == "places":  # points, in the half-open cell
                x, y = shapely.get_x(frame.geometry), shapely.get_y(frame.geometry)
                reach = (x >= tile.box[0]) & (y >= tile.box[1])
                reach &= ((x < tile.box[2]) | tile.last_column) & ((y < tile.box[3]) | tile.last_row)
                size = np.zeros(len(frame))
            else:
                reach = shapely.intersects(frame.geometry.to_numpy(), box)
            assert ids == sorted(ids)
            if level == LEVELS:
                assert set(ids) == set(frame["id"][reach])
                continue
            if name != "places":
                # What a coarse tile can show: large enough, and not gone when thinned.
                reach &= size >= LIMITS["min_size"] / (512 << level)
                thinned = shapely.simplify(
                    shapely.clip_by_rect(frame.geometry.to_numpy(), *tile.box),
                    tiles.tolerance(tile, LEVELS),
                    preserve_topology=False,
                )
                reach &= ~shapely.is_empty(thinned)
            kept = np.isin(frame["id"], ids)
            assert not (kept & ~reach).any()
            assert len(ids) <= LIMITS["max_features"]
            if len(ids) == LIMITS["max_features"] and (reach & ~kept).any():
                capped += 1
                # Nothing left out is larger, nor as large and earlier.
                rank = np.lexsort((frame["id"], -size))
                first_out = np.nonzero((reach & ~kept)[rank])[0][0]
                assert kept[rank][:first_out].sum() == len(ids)
    assert capped  # the limit did bite


def test_tiles_do_not_depend_on_the_order_records_arrive_in(image, in_process, tmp_path):
    from norldb4py import _pyramid_sources

    with _pyramid_sources.open_source(image, partitions=4) as source:
        grid = tiles.Grid(source.extent(), LEVELS, **LIMITS)
        parts = [tiles.records(source.read(k), grid) for k in range(source.partition_count)]
        schema = source.schema
    shuffled = gpd.pd.concat(parts[::-1], ignore_index=True)
    shuffled = shuffled.iloc[np.random.default_rng(1).permutation(len(shuffled))]
    half = len(shuffled) // 2
    # Two groups of tiles, as a shuffle hands them to two workers.
    for group in (shuffled.iloc[:half], shuffled.iloc[half:]):
        keys = set(group["tile"].tolist())
        tiles.build_records(shuffled[shuffled["tile"].isin(keys)], schema, grid, str(tmp_path))
    expected, _ = in_process
    assert {p: (tmp_path / p).read_bytes() for p in expected} == expected


def test_progress_reports_partitions_then_tiles(image, tmp_path, capsys):
    seen = []
    written_tiles = tiles.cut(image, tmp_path / "a", LEVELS, partitions=3, progress=lambda *step: seen.append(step))
    stages = [stage for stage, _, _ in seen]
    assert stages == ["partitions"] * 3 + ["tiles"] * len(written_tiles)
    assert seen[2] == ("partitions", 3, 3) and seen[-1] == ("tiles", len(written_tiles), len(written_tiles))
    tiles.cut(image, tmp_path / "b", LEVELS, partitions=3, progress=True)
    err = capsys.readouterr().err
    # One line per stage, each ended once.
    assert err.count("\n") == 2 and "partitions [" in err and f"tiles [{'#' * 30}] {len(written_tiles)}/" in err


def test_references_lead_to_the_copy_in_the_same_tile(sample_image, tmp_path):
    tiles.cut(sample_image, tmp_path, 1, partitions=3)
    got, _ = written(tmp_path)
    checked = 0
    for path in got:
        with norldb4py.open(tmp_path / path) as db:
            # Objects of the core layer hold its reader: they go before the
            # database closes.
            for ilayer, ifeature, count in references(db["roads"].core, 3):  # "next"
                if ilayer != tiles.NOWHERE:
                    assert ilayer == 0 and ifeature < count
                    checked += 1
    assert checked


def references(layer, field):
    """(layer, feature, feature count) of each row's reference."""
    out = []
    for row in range(layer.get_feature_count()):
        ref = layer.tryGetFeature(row).get_field_as_ref(field)
        if ref is not None:
            out.append((ref.ilayer, ref.decodeIFeature(), layer.get_feature_count()))
    return out


def test_a_data_frame_gets_field_types_from_its_dtypes(frames, tmp_path):
    frame = frames["places"].assign(
        when=gpd.pd.to_datetime(["2024-05-01T12:00"] * len(frames["places"])),
        kind=gpd.pd.Categorical(["a", "b"] * (len(frames["places"]) // 2) + ["a"] * (len(frames["places"]) % 2)),
        small=np.arange(len(frames["places"]), dtype=np.uint8),
    )
    tiles.cut(frame, tmp_path, 0, layer="places")
    with norldb4py.open(tmp_path / "0" / "0_0.norldb") as db:
        layer = db["places"]
        assert layer.fields == {
            "id": "f64",
            "name": "str",
            "height": "f32",
            "big": "f64",
            "open": "u8",
            "when": "str",
            "kind": "str",
            "small": "u8",
        }
        first = next(iter(layer))
        assert first["id"] == 2000 and first["when"].startswith("2024-05-01T12:00")


@pytest.mark.parametrize(
    "change,message",
    [
        (lambda f: f.assign(big=f["big"] + 2**60), "column 'big': the integer"),
        (
            lambda f: f.assign(geometry=[shapely.Point(1, 1)] * (len(f) - 1) + [shapely.LineString([(0, 0), (1, 1)])]),
            "mixes",
        ),
        (lambda f: f.assign(geometry=[shapely.MultiPoint([(1, 1), (2, 2)])] * len(f)), "MultiPoint"),
        (lambda f: f.assign(blob=[object()] * len(f)), "column 'blob'"),
    ],
    ids=["integer beyond 2**53", "mixed kinds", "multi-point", "objects"],
)
def test_what_a_tile_cannot_hold_is_refused_by_name(frames, tmp_path, change, message):
    with pytest.raises(ValueError, match=message):
        tiles.cut(change(frames["places"]), tmp_path, 1)


def test_a_layer_of_a_file_with_nothing_in_a_tile_is_there_empty(tmp_path):
    pyogrio = pytest.importorskip("pyogrio")
    points = gpd.GeoDataFrame({"v": [1, 2]}, geometry=[shapely.Point(0, 0), shapely.Point(10, 10)], crs="EPSG:4326")
    lines = gpd.GeoDataFrame({"w": [3]}, geometry=[shapely.LineString([(0, 0), (1, 1)])], crs="EPSG:4326")
    pyogrio.write_dataframe(points, tmp_path / "two.gpkg", layer="points")
    pyogrio.write_dataframe(lines, tmp_path / "two.gpkg", layer="lines", append=True)
    tiles.cut(tmp_path / "two.gpkg", tmp_path / "tiles", 1)
    with norldb4py.open(tmp_path / "tiles" / "1" / "1_1.norldb") as db:
        assert db.layer_names == ["points", "lines"]
        assert [len(layer) for layer in db] == [1, 0]


def test_tiles_go_to_an_fsspec_url(image, in_process):
    fsspec = pytest.importorskip("fsspec")
    tiles.cut(image, "memory://pyramid", LEVELS, partitions=2, **LIMITS)
    fs = fsspec.filesystem("memory")
    expected, listed = in_process
    assert fs.cat("/pyramid/tiles.txt").decode() == listed
    assert {p: fs.cat(f"/pyramid/{p}") for p in expected} == expected


def test_without_dask_a_cluster_names_the_extra(image, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)
    with pytest.raises(ImportError, match=r"norldb4py\[dask\]"):
        tiles.cut(image, tmp_path, 1, client=2)


# --------------------------------------------------------------- on a cluster


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("dask.dataframe")
    import logging

    # A scratch directory of its own: the shared one under /tmp may hold the stale
    # directories of killed runs, which the cluster purges first.
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            dashboard_address=":0",
            silence_logs=logging.ERROR,
            local_directory=tmp_path_factory.mktemp("dask-scratch"),
        ) as cluster,
        distributed.Client(cluster) as c,
    ):
        yield c


@pytest.fixture(scope="module")
def on_cluster(image, client, tmp_path_factory):
    out = tmp_path_factory.mktemp("cluster")
    tiles.cut(image, out, LEVELS, partitions=3, client=client, **LIMITS)
    return out


def test_cluster_cuts_the_tiles_of_the_process(on_cluster, in_process):
    assert written(on_cluster) == in_process


@pytest.mark.parametrize("npartitions,groups", [(1, None), (4, 3)])
def test_dask_frames_cut_the_same_tiles_whatever_their_partitions(frames, client, npartitions, groups, tmp_path):
    dgpd = pytest.importorskip("dask_geopandas")
    roads = frames["roads"]
    tiles.cut(roads, tmp_path / "here", LEVELS, extent=EXTENT, layer="roads", **LIMITS)
    source = dgpd.from_geopandas(roads, npartitions=npartitions)
    tiles.cut(
        source,
        tmp_path / "dask",
        LEVELS,
        extent=EXTENT,
        layer="roads",
        client=client,
        shuffle_partitions=groups,
        **LIMITS,
    )
    assert written(tmp_path / "dask") == written(tmp_path / "here")


@pytest.fixture(scope="module")
def tile_reach(tmp_path_factory):
    """tile_reach.cpp, compiled against this tree's headers and the installed libnorldb."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not compiler:
        pytest.skip("no C++ compiler to build the tile cache's test program with")
    library_dir = Path(core.__file__).resolve().parent
    library = sorted(library_dir.glob("libnorldb.so*"))[0]
    program = tmp_path_factory.mktemp("tile_reach") / "tile_reach"
    subprocess.run(
        [
            compiler,
            "-std=c++17",
            "-O1",
            "-I",
            str(INCLUDE),
            str(HERE / "tile_reach.cpp"),
            str(library),
            "-Wl,-rpath," + str(library_dir),
            "-o",
            str(program),
        ],
        check=True,
    )
    return program


def test_every_feature_is_reachable_at_the_finest_level(on_cluster, frames, tile_reach):
    with norldb4py.open(on_cluster / "0" / "0_0.norldb") as db:
        minx, miny, maxx, maxy = db[0].extent  # the tile box: the whole pyramid
    done = subprocess.run(
        [str(tile_reach), str(on_cluster), str(LEVELS), str(minx), str(miny), str(maxx), str(maxy)],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    loaded = [line for line in lines if line.startswith("tile ")]
    finest = [p for p in written(on_cluster)[0] if p.startswith(f"{LEVELS}/")]
    assert len(loaded) == len(finest)
    reached = {
        (name, int(float(value))) for name, value in (line.split() for line in lines if not line.startswith("tile "))
    }
    expected = {(name, int(i)) for name, frame in frames.items() for i in frame["id"]}
    assert reached == expected


@pytest.mark.parametrize("where", ["--scheduler", "--workers"])
def test_the_command_runs_on_a_cluster(frames, client, tmp_path, where):
    source = tmp_path / "areas"
    source.mkdir()
    frames["areas"].iloc[:40].to_parquet(source / "a.parquet", row_group_size=15)
    frames["areas"].iloc[40:].to_parquet(source / "b.parquet", row_group_size=15)
    here = subprocess.run(
        [sys.executable, "-m", "norldb4py", "tiles", source, tmp_path / "here", "--levels", "2"],
        capture_output=True,
        text=True,
    )
    assert here.returncode == 0, here.stderr
    cluster = subprocess.run(
        [
            sys.executable,
            "-m",
            "norldb4py",
            "tiles",
            source,
            tmp_path / "dask",
            "--levels",
            "2",
            where,
            client.scheduler.address if where == "--scheduler" else "1",
        ],
        capture_output=True,
        text=True,
    )
    assert cluster.returncode == 0, cluster.stderr
    assert "level 2:" in cluster.stdout
    assert written(tmp_path / "dask") == written(tmp_path / "here")
    with norldb4py.open(tmp_path / "here" / "0" / "0_0.norldb") as db:
        assert db.layer_names == ["areas"] and len(db["areas"]) == len(frames["areas"])
