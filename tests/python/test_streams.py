"""Streams, memory resources, allocation exports and posting into buffers."""

import gc
import os
import subprocess
import sys
import threading
import weakref

import numpy as np
import pytest
from conftest import new_layer, post_to_bytes
from norldb4py import core

flat = core._norldb4py


@pytest.fixture(scope="module")
def builder():
    b = core.KyDatabaseBuild()
    layer = b.create_layer_begin("t")
    layer.set_geometry_type(core.gtPoint, core.cfF64)
    layer.add_field("name", core.ftSTR)
    for i in range(5):
        layer.add_feature_begin()
        layer.set_geometry_wkt("POINT(%d %d)" % (i, -i))
        layer.set_field(0, "name %d" % i)
        layer.add_feature_end()
    b.create_layer_end()
    return b


@pytest.fixture(scope="module")
def image(builder):
    stream = core.KyMemoryStream()
    builder.post(stream)
    return stream.get_bytes()


class Buffer(bytearray):
    """A bytearray that can be watched with a weak reference."""


# ---- streams -------------------------------------------------------------------


def test_memory_stream():
    stream = core.KyMemoryStream()
    assert stream.get_bytes() == b"" and stream.data().size == 0
    stream.write(b"ab")
    stream.write(bytearray(b"cd"))
    stream.write(np.frombuffer(b"ef", np.uint8))
    core.WriteStream.write(stream, memoryview(b"gh"))
    assert stream.get_bytes() == b"abcdefgh"
    assert stream.data().size == 8 and stream.data().to_bytes() == b"abcdefgh"
    stream.reset()
    assert stream.get_bytes() == b""


@pytest.mark.parametrize(
    "make_stream", [core.KyMemoryStream, lambda: core.FixedBufferWriteStream(bytearray(8))], ids=["memory", "fixed"]
)
@pytest.mark.parametrize(
    "data, message",
    [
        ("ab", "Expected a bufferable object (e.g., bytes, bytearray)"),
        (None, "Expected a bufferable object (e.g., bytes, bytearray)"),
        (memoryview(b"abcdef")[::2], "Failed to get buffer from object."),
    ],
)
def test_stream_write_refuses(make_stream, data, message):
    stream = make_stream()
    with pytest.raises(TypeError) as e:
        stream.write(data)
    assert str(e.value) == message
    with pytest.raises(TypeError) as e:
        core.WriteStream.write(stream, data)
    assert str(e.value) == message


def test_fixed_buffer_stream():
    buffer = bytearray(4)
    stream = core.FixedBufferWriteStream(buffer)
    assert stream.this.own() is True
    stream.write(b"abc")
    assert stream.bytesWritten() == 3 and buffer[:3] == b"abc"
    stream.write(b"de")
    assert stream.overflowed() is True and stream.bytesWritten() == 3 and buffer == b"abc\0"


@pytest.mark.parametrize(
    "buffer, message",
    [
        (5, "Expected a bufferable object (e.g., bytes, bytearray)"),
        (b"abcd", "destination buffer must be writable"),
        (memoryview(bytearray(4)).toreadonly(), "destination buffer must be writable"),
        (memoryview(bytearray(8))[::2], "Failed to get buffer from object."),
    ],
)
def test_fixed_buffer_stream_needs_a_writable_buffer(buffer, message):
    with pytest.raises(TypeError) as e:
        core.FixedBufferWriteStream(buffer)
    assert str(e.value) == message


def test_fixed_buffer_stream_keeps_its_buffer():
    buffer = Buffer(b"0123456789")
    watch = weakref.ref(buffer)
    stream = core.FixedBufferWriteStream(buffer)
    with pytest.raises(BufferError):
        buffer.extend(b"x")
    # Bytes from the stream's own buffer are copied aside before they land.
    stream.write(memoryview(buffer)[2:6])
    assert buffer == b"2345456789"
    del buffer
    gc.collect()
    assert watch() is not None
    stream.write(b"!")
    assert watch() == b"2345!56789"
    del stream
    gc.collect()
    assert watch() is None


# ---- posting ---------------------------------------------------------------------


def test_post_routes_agree(builder, image, tmp_path):
    assert len(image) == builder.byte_length()
    destination = bytearray(b"\xff" * (len(image) + 4))
    assert builder.post_into_buffer(destination) == len(image)
    assert destination[: len(image)] == image and destination[len(image) :] == b"\xff" * 4
    array = np.zeros(len(image), np.uint8)
    assert builder.post_into_buffer(array) == len(image) and array.tobytes() == image
    fixed = bytearray(len(image))
    builder.post(core.FixedBufferWriteStream(fixed))
    assert fixed == image
    builder.save(str(tmp_path / "image.norldb"))
    assert (tmp_path / "image.norldb").read_bytes() == image


def test_a_failed_save_raises_os_error(builder, tmp_path):
    with pytest.raises(OSError) as e:
        builder.save(str(tmp_path / "no such directory" / "image.norldb"))
    assert e.value.filename == str(tmp_path / "no such directory" / "image.norldb")


def test_a_save_cut_short_raises_os_error(tmp_path):
    # Under a file-size limit the image is cut short: reported, not taken for a
    # saved image.
    code = """
import resource, signal, sys
from conftest import build_sample
from norldb4py import core
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
b = core.KyDatabaseBuild()
layer = b.create_layer_begin("t")
layer.set_geometry_type(core.gtNone, core.cfF32)
layer.add_field("n", core.ftF64)
b.create_layer_end()
b.truncate("t", 10000)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
try:
    b.save(sys.argv[1])
except OSError as e:
    print("OSError", e)
"""
    here = os.path.dirname(os.path.abspath(__file__))
    result = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path / "image.norldb")], capture_output=True, text=True, cwd=here
    )
    assert result.returncode == 0, result.stderr
    assert "OSError [Errno 27] File too large" in result.stdout


def test_post_into_buffer_from_other_threads(image):
    # Each thread posts its own builder; they write while detached.
    builders = [new_layer([("v", core.ftU32)], name="t%d" % i)[0] for i in range(4)]
    for i, b in enumerate(builders):
        b.truncate("t%d" % i, 200000)
    expected = [bytes(post_to_bytes(b)) for b in builders]
    targets = [bytearray(len(e)) for e in expected]
    threads = [threading.Thread(target=b.post_into_buffer, args=(t,)) for b, t in zip(builders, targets)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [bytes(t) for t in targets] == expected


def test_post_into_buffer_refuses(builder, image):
    with pytest.raises(ValueError) as e:
        builder.post_into_buffer(bytearray(len(image) - 1))
    assert str(e.value) == "Destination buffer too small: need %d bytes, got %d bytes" % (len(image), len(image) - 1)
    for destination in (bytes(len(image)), "text", None, memoryview(bytearray(2 * len(image)))[::2]):
        with pytest.raises(TypeError) as e:
            builder.post_into_buffer(destination)
        assert str(e.value) == "destination buffer must be writable"


def test_a_feature_without_a_column_text_posts_with_the_empty_text():
    # It once left the column an entry short, and the image was refused.
    b, layer = new_layer([("s", core.ftSTR)])
    b.truncate("t", 0)
    layer.add_feature_begin()
    layer.add_feature_end()
    target = bytearray(b.byte_length())
    assert b.post_into_buffer(target) == len(target)
    db = core.KyDatabase.load_xbuffer(bytes(target))
    db.this.acquire()
    assert db.get_layer(0).get_strings(0) == [""]


def test_post_to_final_backing(builder, image):
    resource = core.KyHeapFinalBackingResource()
    allocation = builder.post_to_final_backing(resource)
    assert type(allocation) is core.KyFinalBackingAllocation and allocation.this.own() is True
    assert allocation.committed() and allocation.used_size() == len(image)
    assert (resource.allocation_count(), resource.commit_count()) == (1, 1)
    with pytest.raises(RuntimeError, match=r"^NorlDB final backing allocation is already committed$"):
        allocation._writable_buffer()
    assert allocation.to_bytes() == image
    view = allocation._readonly_buffer()
    assert view.readonly and bytes(view) == image
    assert builder.post_to_final_backing(None) is None


# ---- allocations -----------------------------------------------------------------


def test_final_backing_allocation_states():
    resource = core.KyHeapFinalBackingResource()
    allocation = resource._allocate_for_context(100)
    assert type(allocation) is core.KyFinalBackingAllocation
    with pytest.raises(RuntimeError, match=r"^NorlDB final backing allocation is not committed$"):
        allocation._readonly_buffer()
    with pytest.raises(RuntimeError, match=r"^NorlDB final backing allocation is not committed$"):
        allocation.to_bytes()
    view = allocation._writable_buffer()
    assert not view.readonly and bytes(view) == bytes(100)
    view[:3] = b"abc"
    assert allocation.commit(60) is True
    assert bytes(allocation._readonly_buffer()) == b"abc" + bytes(57)
    assert allocation.to_bytes() == b"abc" + bytes(57)
    del view
    allocation.rollback()
    assert allocation.committed() and not allocation.rolled_back() and resource.rollback_count() == 0


def test_rolled_back_allocation():
    resource = core.KyHeapFinalBackingResource()
    allocation = resource._allocate_for_context(100)
    allocation.rollback()
    for export in (allocation._writable_buffer, allocation._readonly_buffer, allocation.to_bytes):
        with pytest.raises(RuntimeError):
            export()
    with pytest.raises(RuntimeError, match=r"^NorlDB final backing allocation is rolled back$"):
        allocation._writable_buffer()
    assert allocation.size() == 0 and resource.rollback_count() == 1


def test_scratch_allocations():
    allocator = core.KyHeapScratchAllocator()
    empty = allocator.allocate(0, 8)
    assert type(empty) is core.KyScratchAllocation
    view = empty._writable_buffer()
    assert len(view) == 0 and not view.readonly
    block = allocator._allocate_for_context(16)
    assert bytes(block._writable_buffer()) == bytes(16)
    assert (allocator.allocation_count(), allocator.release_count()) == (2, 0)
    del view, empty
    gc.collect()
    assert allocator.release_count() == 1


@pytest.mark.parametrize(
    "make, export",
    [
        (lambda: core.KyHeapScratchAllocator().allocate(32, 8), lambda a: a._writable_buffer()),
        (lambda: core.KyHeapFinalBackingResource()._allocate_for_context(32), lambda a: a._writable_buffer()),
        (
            lambda: core.KyHeapFinalBackingResource()._allocate_for_context(32),
            lambda a: np.frombuffer(a._writable_buffer(), np.uint32),
        ),
    ],
)
def test_views_keep_the_allocation_and_block_its_release(make, export):
    allocation = make()
    view = export(allocation)
    view[0] = 7
    destroy = getattr(flat, "delete_" + type(allocation).__name__)
    with pytest.raises(BufferError):
        destroy(allocation)
    assert allocation.this.own() is True
    if isinstance(allocation, core.KyFinalBackingAllocation):
        with pytest.raises(BufferError):
            allocation.rollback()
        assert not allocation.rolled_back()
    # The view keeps the block after the last reference to the allocation.
    del allocation
    gc.collect()
    view[1] = 9
    assert view[0] == 7 and view[1] == 9
    del view
    gc.collect()


def test_rollback_and_destroy_once_views_are_released():
    resource = core.KyHeapFinalBackingResource()
    allocation = resource._allocate_for_context(32)
    view = allocation._writable_buffer()
    array = np.asarray(view)
    view.release()  # the array still holds its own export
    with pytest.raises(BufferError):
        allocation.rollback()
    del array
    allocation.rollback()
    assert allocation.rolled_back() and resource.rollback_count() == 1
    other = resource._allocate_for_context(8)
    with other._writable_buffer() as v:
        v[0] = 1
    flat.delete_KyFinalBackingAllocation(other)
    assert other.this.own() is False


def test_image_in_a_committed_block_loads(builder, image):
    allocation = builder.post_to_final_backing(core.KyHeapFinalBackingResource())
    db = core.KyDatabase.load_xbuffer(allocation._readonly_buffer())
    db.this.acquire()
    layer = db.get_layer(0)
    layer.next()
    assert layer.get_field_as_string(0) == "name 0"
    with pytest.raises(BufferError):
        flat.delete_KyFinalBackingAllocation(allocation)
    # An array over bytes of the block keeps the allocation, also once the
    # database and the caller's reference are gone.
    array = db.buffer().as_array(np.uint8)
    assert not array.flags.writeable
    del layer, db
    gc.collect()
    with pytest.raises(BufferError):
        flat.delete_KyFinalBackingAllocation(allocation)
    del allocation
    gc.collect()
    assert array.tobytes() == image
    del array
    gc.collect()


def test_views_and_arrays_keep_the_stream_and_refuse_its_reset():
    # Reset, a write, a post into the stream and its destroy function would
    # free the content the views point into: refused while they live, and
    # the stream outlives its Python object.
    stream = core.KyMemoryStream()
    stream.write(b"abcdef")
    v = stream.data()
    arr = v.as_array(np.uint8)
    builder = core.KyDatabaseBuild()
    for call in (stream.reset, lambda: stream.write(b"g"), lambda: builder.post(stream)):
        with pytest.raises(BufferError, match="KyMemoryStream"):
            call()
    with pytest.raises(BufferError, match="cannot destroy the KyMemoryStream"):
        flat.delete_KyMemoryStream(stream)
    del stream
    gc.collect()
    assert v.to_bytes() == b"abcdef" and arr[0] == ord("a")
    del v
    gc.collect()
    assert arr.tobytes() == b"abcdef"
    owner = arr.base
    del arr
    gc.collect()
    # Once the last view is gone the stream is free to change again.
    stream = core.KyMemoryStream()
    stream.write(b"x")
    stream.data()
    gc.collect()
    stream.reset()
    assert owner is not None
