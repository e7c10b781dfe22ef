"""The lifetime rule of the package: an object that points into another
object's memory keeps that owner alive, and a call that would free the
owner's memory while such objects live is refused with BufferError; a call
that runs without the interpreter holds its object against change.

Each sequence runs in a child process under Python's debug allocator, so
that one that reaches freed memory fails its own test instead of ending the
run.
"""

import os
import subprocess
import sys
import textwrap

import pytest

# The children run under the debug allocator whatever the parent runs under:
# the pass of the suite under PYTHONMALLOC=debug has nothing to add.
pytestmark = pytest.mark.skipif(
    os.environ.get("PYTHONMALLOC") == "debug", reason="run once, in the first pass of the suite"
)

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = """
import gc, os, sys, threading
import numpy as np
from conftest import build_sample, post_to_bytes
from norldb4py import core
flat = core._norldb4py
IMAGE = build_sample()
"""


def run_child(code, tmp_path=None):
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", PRELUDE + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        cwd=str(tmp_path) if tmp_path else HERE,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout


def test_a_layer_keeps_a_database_handed_to_python():
    # The pattern of the guide: the database handed to Python and its name
    # dropped; the layer keeps it.
    run_child("""
        db = core.KyDatabase.load_xbuffer(bytes(IMAGE))
        db.this.acquire()
        layer = db.get_layer(0)
        feature = layer.tryGetFeature(1)
        ref = feature.get_field_as_ref(3)
        del db
        gc.collect()
        assert layer.next() and layer.get_field_as_string(1) == "main"
        assert feature.get_field_as_float(4) == 5.5 and ref.decodeIFeature() == 2
        assert feature.layer().get_feature_count() == 3
    """)


def test_destroying_a_database_waits_for_its_views(tmp_path):
    run_child(
        """
        with open("sample.norldb", "wb") as f:
            f.write(IMAGE)
        db = core.KyDatabase.load("sample.norldb")
        layer = db.get_layer(0)
        layer.next()
        arr = db.buffer().as_array(np.uint8)
        v = layer.get_field_as_string_view(1)
        try:
            flat.delete_KyDatabase(db)
            raise AssertionError("destroyed under its views")
        except BufferError as e:
            assert "cannot destroy the KyDatabase" in str(e), e
        assert int(arr.sum()) == sum(IMAGE) and v.to_bytes() == b"main"
        del arr, v, layer
        flat.delete_KyDatabase(db)
        assert db.this.own() is False
    """,
        tmp_path,
    )


def test_a_stream_keeps_its_content_for_its_views():
    run_child("""
        stream = core.KyMemoryStream()
        stream.write(b"abc" * 1000)
        v = stream.data()
        arr = v.as_array(np.uint8)
        try:
            stream.reset()
            raise AssertionError("reset under its views")
        except BufferError:
            pass
        assert v.to_bytes() == b"abc" * 1000 and arr[0] == ord("a")
        del stream
        gc.collect()
        assert v.to_bytes()[-3:] == b"abc" and arr[-1] == ord("c")
    """)


def test_a_stream_is_not_reset_under_a_copy_in_another_thread():
    run_child("""
        stream = core.KyMemoryStream()
        stream.write(bytes(range(256)) * (1 << 15))
        v = stream.data()
        target = bytearray(v.size)
        copier = threading.Thread(target=lambda: [v.copy_to_buffer(target) for _ in range(20)])
        copier.start()
        refused = 0
        for _ in range(50):
            try:
                stream.reset()
            except BufferError:
                refused += 1
        copier.join()
        assert refused == 50 and bytes(target) == v.to_bytes()
    """)


def test_an_image_is_not_written_under_a_copy_in_another_thread():
    run_child("""
        db = core.KyDatabase.load_xbuffer(bytearray(IMAGE))
        db.this.acquire()
        feature = db.get_layer(0).tryGetFeature(0)
        v = db.buffer()
        target = bytearray(v.size)
        copier = threading.Thread(target=lambda: [v.copy_to_buffer(target) for _ in range(2000)])
        copier.start()
        # Written between copies, refused during one: never under it.
        for _ in range(500):
            try:
                feature.set_field(5, 5)
            except RuntimeError as e:
                assert "copies it" in str(e), e
        copier.join()
        feature.set_field(5, 9)
        assert feature.get_field_as_int(5) == 9
    """)


def test_a_builder_is_held_while_it_posts_in_another_thread():
    # Another thread's calls on the builder and its layer builders are refused
    # while it writes its image; the post is whole and loads.
    run_child("""
        b = core.KyDatabaseBuild()
        layer = b.create_layer_begin("t")
        layer.set_geometry_type(core.gtNone, core.cfF32)
        layer.add_field("n", core.ftU32)
        layer.add_field("f", core.ftF64)
        b.create_layer_end()
        b.truncate("t", 400000)
        layer.set_numeric_column_bulk(0, np.arange(400000, dtype=np.uint32))
        none = np.zeros(0, np.uint32)

        def add_row():
            # A whole feature in one call.
            layer.push_from_dict({}, [], none, [], none)

        for round in range(5):
            target = bytearray(b.byte_length() + 1000)
            result = []
            poster = threading.Thread(target=lambda: result.append(b.post_into_buffer(target)))
            poster.start()
            errors = set()
            while poster.is_alive():
                for call in (add_row, b.byte_length, lambda: flat.delete_KyDatabaseBuild(b)):
                    try:
                        call()
                    except RuntimeError as e:
                        errors.add(str(e))
                    except BufferError:
                        pass
            poster.join()
            assert len(result) == 1, "the post failed"
            db = core.KyDatabase.load_xbuffer(target[: result[0]])
            assert db is not None
            db.this.acquire()
            assert db.get_layer(0).get_feature_count() >= 400000
            for e in errors:
                assert "the KyDatabaseBuild is busy in another thread (post_into_buffer)" in e, e
    """)


def test_a_layer_builder_keeps_its_builder_and_a_reference_its_layer():
    run_child("""
        layer = core.KyDatabaseBuild().create_layer_begin("x")
        gc.collect()
        layer.set_geometry_type(core.gtPoint, core.cfF64)
        for i in range(100):
            layer.add_feature_begin()
            layer.set_geometry_wkt("POINT(%d 2)" % i)
            layer.add_feature_end()
        ref = layer.create_feature_ref(3)
        del layer
        gc.collect()
        assert ref.decodeIFeature() == 3
    """)


def test_a_reference_into_a_bytes_image_never_writes_it():
    # The database stays with the reference, and so does the refusal to write
    # into the immutable bytes.
    run_child("""
        data = bytes(IMAGE)
        db = core.KyDatabase.load_xbuffer(data)
        r = db.get_layer(0).tryGetFeature(0).get_field_as_ref(3)
        try:
            flat.delete_KyDatabase(db)
            raise AssertionError("destroyed under its reference")
        except BufferError:
            pass
        db.this.acquire()
        del db
        gc.collect()
        try:
            r.ifeature = 7
            raise AssertionError("wrote into bytes")
        except TypeError:
            pass
        assert data == IMAGE and r.ifeature == 1
    """)


def test_objects_that_belong_to_another_are_never_destroyed_alone():
    run_child("""
        db = core.KyDatabase.load_xbuffer(bytearray(IMAGE))
        db.this.acquire()
        ref = db.get_layer(0).tryGetFeature(0).get_field_as_ref(3)
        box = core.aabbox_t.make(0, 0, 1, 1)
        corner = box.maxEdge
        collector = core.GeometryUtils()
        point = collector.point
        for destroy, obj in ((flat.delete_KyFeatureRef, ref), (flat.delete_point2_t, corner)):
            try:
                destroy(obj)
                raise AssertionError("destroyed alone")
            except TypeError as e:
                assert "it belongs to the object it was taken from" in str(e), e
        for destroy, obj in ((flat.delete_aabbox_t, box), (flat.delete_GeometryUtils, collector)):
            try:
                destroy(obj)
                raise AssertionError("destroyed under a point taken from it")
            except BufferError:
                pass
        del box, collector
        gc.collect()
        assert (corner.x, ref.ilayer, point.x) == (1.0, 0, 0.0)
    """)


def test_a_collector_point_is_a_copy():
    # The point list moves when the collector decodes again: get_point_at
    # hands out a copy, not a place in it.
    run_child("""
        db = core.KyDatabase.load_xbuffer(bytearray(IMAGE))
        db.this.acquire()
        layer = db.get_layer(0)
        g = core.GeometryUtils()
        layer.next()
        layer.fetchGeometry(g)
        p = g.get_point_at(2)
        while layer.next():
            layer.fetchGeometry(g)
        assert (p.x, p.y) == (10.0, 10.0) and p.this.own()
    """)


@pytest.mark.parametrize("committed", [True, False])
def test_rollback_is_refused_only_where_it_frees(committed):
    # A committed allocation's rollback changes nothing, so its views do not
    # stand in the way; an open one's frees the block under them.
    run_child(
        """
        committed = %s
        resource = core.KyHeapFinalBackingResource()
        allocation = resource._allocate_for_context(16)
        if committed:
            allocation.commit(8)
            view = allocation._readonly_buffer()
            allocation.rollback()
            assert allocation.committed() and not allocation.rolled_back()
            assert resource.rollback_count() == 0 and len(view) == 8
        else:
            view = allocation._writable_buffer()
            try:
                allocation.rollback()
                raise AssertionError("rolled back under a view")
            except BufferError:
                pass
            view[0] = 1
        """
        % committed
    )
