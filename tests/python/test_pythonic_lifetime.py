"""norldb4py.open and the objects it hands out: what a database owns, when it
is freed, and that nothing reaches its memory afterwards."""

import gc
import os
import weakref

import norldb4py
import numpy as np
import pytest
from conftest import build_sample


@pytest.fixture(scope="module")
def image():
    return build_sample()


@pytest.fixture
def image_path(image, tmp_path):
    path = tmp_path / "sample.norldb"
    path.write_bytes(image)
    return path


def test_path_and_bytes_open_the_same_layers(image, image_path):
    with norldb4py.open(image_path) as from_file, norldb4py.open(image) as from_bytes:
        assert from_file.layer_names == from_bytes.layer_names == ["roads", "places", "areas", "table"]
        assert len(from_file) == 4 and from_file.nbytes == len(image)
        assert [len(layer) for layer in from_file] == [3, 2, 1, 1]
        assert from_file["places"].read()["name"].tolist() == ["north", "south"]
        assert from_file[1].name == "places" and from_file[-1].name == "table"
        assert "roads" in from_file and "rivers" not in from_file
        assert "4 layers" in repr(from_file)


@pytest.mark.parametrize(
    "source,error,message",
    [
        ("missing.norldb", FileNotFoundError, "missing.norldb"),
        (b"", ValueError, "not a norldb image"),
        (b"NORLVectorDB0.1\0\x05\0\0\0", ValueError, "damaged norldb image"),
        (12, TypeError, "not int"),
    ],
)
def test_bad_sources_raise_naming_them(tmp_path, source, error, message):
    if isinstance(source, str):
        source = tmp_path / source
    with pytest.raises(error, match=message):
        norldb4py.open(source)


def test_an_empty_or_foreign_file_is_refused_by_name(tmp_path):
    for name, data in (("empty.norldb", b""), ("text.norldb", b"hello world, not an image at all")):
        path = tmp_path / name
        path.write_bytes(data)
        with pytest.raises(ValueError, match=name):
            norldb4py.open(path)


def test_use_after_close_raises(image):
    db = norldb4py.open(image)
    layer = db["roads"]
    feature = layer[0]
    db.close()
    db.close()  # idempotent
    assert db.closed and "closed" in repr(db) and "closed" in repr(layer)
    for use in (
        lambda: len(db),
        lambda: db["roads"],
        lambda: db.layer_names,
        lambda: db.core,
        lambda: len(layer),
        lambda: layer.read(),
        lambda: layer[0],
        lambda: list(layer),
        lambda: layer.extent,
        lambda: layer.read_geometries(),
    ):
        with pytest.raises(ValueError, match="database is closed"):
            use()
    # A feature holds copies of its values, not views into the image.
    assert feature["name"] == "main"


def test_with_block_closes(image):
    with norldb4py.open(image) as db:
        layer = db[0]
    with pytest.raises(ValueError, match="database is closed"):
        layer.read()


def test_garbage_collection_frees_and_layers_keep_the_database_alive(image_path):
    db = norldb4py.open(image_path)
    finalizer = db._finalizer
    layer = db["places"]
    ref = weakref.ref(db)
    del db
    gc.collect()
    assert ref() is not None and finalizer.alive  # the layer holds it
    assert layer.read()["population"].tolist() == [1200, 30]
    del layer
    gc.collect()
    assert ref() is None and not finalizer.alive


def test_close_is_not_refused_for_objects_only_garbage_holds(image):
    db = norldb4py.open(image)
    cycle = [db[0].core.tryGetFeature(0)]
    cycle.append(cycle)  # alive until the cyclic collector runs
    del cycle
    gc.disable()
    try:
        db.close()
    finally:
        gc.enable()
    assert db.closed


def test_arrays_and_features_outlive_the_database(image):
    db = norldb4py.open(bytearray(image))
    columns = db["roads"].read()
    features = list(db["places"])
    del db
    gc.collect()
    # Scribble over freed memory: what was read must not change.
    junk = [bytearray(os.urandom(len(image))) for _ in range(20)]
    assert columns["name"].tolist() == ["main", "side", "main"]
    assert np.allclose(columns["length"], [20.0, 5.5, 0.25])
    geometry_type, coords, offsets = columns["geometry"]
    assert coords.flags.owndata or coords.base is not None
    assert coords[:3].tolist() == [[0.0, 0.0], [10.0, 0.0], [10.0, 10.0]]
    assert [dict(f) for f in features] == [{"name": "north", "population": 1200}, {"name": "south", "population": 30}]
    del junk


def test_the_buffer_is_held_and_cannot_be_resized(image):
    buffer = bytearray(image)
    db = norldb4py.open(buffer)
    with pytest.raises(BufferError):
        buffer.extend(b"more")
    db.close()
    buffer.extend(b"more")  # released with the database


def test_a_mapped_file_is_not_written_and_is_released(image_path, image):
    db = norldb4py.open(image_path)
    # In-place writes through the core layer go to a private copy of the mapping.
    feature = db.core.get_layer(1).tryGetFeature(0)
    feature.set_field(1, 7)
    assert db["places"].read()["population"].tolist() == [7, 30]
    # Objects taken through the core layer hold its reader: close refuses
    # to free it under them.
    with pytest.raises(BufferError):
        db.close()
    del feature
    db = norldb4py.open(image_path)
    db.close()
    assert image_path.read_bytes() == image
    os.remove(image_path)  # nothing keeps the file open


def test_layers_and_features_are_read_only_views_of_values(image):
    with norldb4py.open(image) as db:
        roads = db["roads"]
        assert roads.geometry_type == "LineString" and roads.coordinate_format == "f64" and roads.boxes
        assert db["table"].geometry_type is None and db["table"].coordinate_format is None
        assert roads.fields == {
            "speed": "u8n",
            "name": "str",
            "label": "wstr",
            "next": "ref",
            "length": "f64",
            "lanes": "i32",
            "links": "list",
        }
        first = roads[0]
        assert first["label"] == "Straße" and first["next"] == (0, 1) and first["lanes"] == 2
        assert first.geometry.wkt == "MULTILINESTRING ((0 0, 10 0, 10 10))"
        with pytest.raises(TypeError):
            first["name"] = "other"
        with pytest.raises(IndexError, match="3 features"):
            roads[3]
        with pytest.raises(KeyError, match="no layer 'rivers'"):
            db["rivers"]
        with pytest.raises(KeyError, match="no column 'width'"):
            roads.read(columns=["width"])
        assert list(roads.read(columns=["lanes", "name"])) == ["lanes", "name", "geometry"]


def test_classes_are_not_made_directly():
    with pytest.raises(TypeError, match="norldb4py.open"):
        norldb4py.Database()
    with pytest.raises(TypeError):
        norldb4py.Layer()
