"""Value types and views: chunk_data_t, point2_t, aabbox_t, utf8_view_t, GeometryUtils."""

import math
import threading

import numpy as np
import pytest
from conftest import NAME
from norldb4py import core


def chunk_of(size):
    """A view of `size` bytes (0, 1, 2, ...) held by a memory stream, which the
    view keeps alive."""
    stream = core.KyMemoryStream()
    stream.write(bytes(range(size)))
    return stream.data()


# ---- chunk_data_t ----------------------------------------------------------


def test_empty_chunk():
    chunk = core.chunk_data_t()
    assert (chunk.size, chunk.pdata) == (0, None)
    assert chunk.to_bytes() == b""
    array = chunk.as_array(np.float64)
    assert array.dtype == np.float64 and array.shape == (0,)


@pytest.mark.parametrize(
    "dtype, count", [(np.float64, 3), (np.uint8, 24), (np.uint32, 6), (np.float32, 6), (np.int16, 12)]
)
def test_as_array_counts_elements(dtype, count):
    array = chunk_of(24).as_array(dtype)
    assert array.dtype == np.dtype(dtype) and array.shape == (count,)
    assert array.flags.c_contiguous and array.flags.writeable and not array.flags.owndata


def test_as_array_views_the_same_bytes(sample_db):
    chunk = chunk_of(24)
    array = chunk.as_array(np.float64)
    assert array.tobytes() == chunk.to_bytes()
    array[0] = 1.5
    assert chunk.to_bytes()[:8] == np.float64(1.5).tobytes()
    image = sample_db.buffer().as_array(np.uint8)
    image[0] ^= 0xFF
    assert sample_db.buffer().to_bytes()[0] == image[0]


def test_as_array_size_not_a_multiple():
    with pytest.raises(
        ValueError, match=r"^Buffer size does not match an integer number of elements for the " r"given data type\.$"
    ):
        chunk_of(20).as_array(np.float64)


@pytest.mark.parametrize("dtype", ["f8", np.dtype("f8"), float, 5, None, np.void, np.str_, np.object_])
def test_as_array_refuses_what_is_no_fixed_size_numpy_scalar_type(dtype):
    with pytest.raises(TypeError):
        chunk_of(24).as_array(dtype)


def test_copy_to_buffer():
    chunk = chunk_of(16)
    target = bytearray(16)
    assert chunk.copy_to_buffer(target) is None
    assert bytes(target) == chunk.to_bytes()
    longer = bytearray(b"x" * 20)
    chunk.copy_to_buffer(longer)
    assert longer[:16] == chunk.to_bytes() and longer[16:] == b"xxxx"
    with pytest.raises(ValueError, match=r"^Destination buffer too small: need 16 bytes, got 15 bytes$"):
        chunk.copy_to_buffer(bytearray(15))
    with pytest.raises(TypeError, match=r"^Destination must be a writable buffer$"):
        chunk.copy_to_buffer(bytes(16))
    with pytest.raises(TypeError, match=r"^Destination must be a writable buffer$"):
        chunk.copy_to_buffer([0] * 16)


def test_copy_to_buffer_from_other_threads(sample_db):
    chunk = sample_db.buffer()
    targets = [bytearray(chunk.size) for _ in range(4)]
    threads = [threading.Thread(target=chunk.copy_to_buffer, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(bytes(t) == chunk.to_bytes() for t in targets)


def test_string_view_bytes_have_no_terminator(sample_db):
    layer = sample_db.get_layer(0)
    layer.next()
    assert layer.get_field_as_string_view(NAME).to_bytes() == b"main"


@pytest.mark.parametrize("attribute, value", [("size", 1 << 20), ("pdata", None)])
def test_chunk_attributes_are_read_only(sample_db, attribute, value):
    # A view's size and address describe memory the binding handed out: a
    # larger size would let to_bytes copy past the image.
    chunk = sample_db.buffer()
    before = (chunk.size, chunk.to_bytes())
    with pytest.raises(AttributeError):
        setattr(chunk, attribute, value)
    assert (chunk.size, chunk.to_bytes()) == before
    assert not hasattr(core._norldb4py, "chunk_data_t_%s_set" % attribute)


# ---- point2_t, aabbox_t, utf8_view_t -------------------------------------


def test_point():
    p = core.point2_t.make(1, 2)
    assert (p.x, p.y) == (1.0, 2.0)
    p.x = 7
    assert p.x == 7.0 and type(p.x) is float
    assert (core.point2_t().x, core.point2_t().y) == (0.0, 0.0)
    assert p.this.own()


def box(x1, y1, x2, y2):
    return core.aabbox_t.make(x1, y1, x2, y2)


def test_box_make_orders_corners():
    b = box(5, 6, 1, 2)
    assert (b.minEdge.x, b.minEdge.y, b.maxEdge.x, b.maxEdge.y) == (1, 2, 5, 6)
    assert (b.minx(), b.miny(), b.maxx(), b.maxy()) == (1, 2, 5, 6)
    assert (b.width(), b.height()) == (4, 4)
    assert b.this.own()
    same = core.aabbox_t.make(core.point2_t.make(5, 6), core.point2_t.make(1, 2))
    assert (same.minx(), same.miny(), same.maxx(), same.maxy()) == (1, 2, 5, 6)


def test_box_make_overload_message():
    with pytest.raises(TypeError) as e:
        core.aabbox_t.make(1, 2, 3)
    assert str(e.value) == (
        "Wrong number or type of arguments for overloaded function 'aabbox_t_make'.\n"
        "  Possible C/C++ prototypes are:\n"
        "    ky::aabbox_t::make(ky::point2_t,ky::point2_t)\n"
        "    ky::aabbox_t::make(double,double,double,double)\n"
    )


def test_box_tests():
    unit = box(0, 0, 1, 1)
    assert unit.intersects(box(1, 1, 2, 2))
    assert not unit.intersects(box(1.5, 0, 2, 1))
    assert not unit.intersects(box(0, 0, math.nan, 1))
    assert unit.contains(core.point2_t.make(1, 0))
    assert not unit.contains(core.point2_t.make(1.01, 0))
    assert unit.contains(box(0.2, 0.2, 0.8, 1))
    assert not unit.contains(box(0, 0, 2, 1))


def test_box_contains_overload_message():
    with pytest.raises(TypeError) as e:
        box(0, 0, 1, 1).contains(None)
    assert str(e.value) == (
        "Wrong number or type of arguments for overloaded function 'aabbox_t_contains'.\n"
        "  Possible C/C++ prototypes are:\n"
        "    ky::aabbox_t::contains(ky::point2_t const &) const\n"
        "    ky::aabbox_t::contains(ky::aabbox_t const &) const\n"
    )


def test_box_repair():
    b = core.aabbox_t()
    b.maxEdge = core.point2_t.make(0, 5)
    b.minEdge = core.point2_t.make(3, 1)
    b.repair()
    assert (b.maxEdge.x, b.maxEdge.y, b.minEdge.x, b.minEdge.y) == (3, 5, 0, 1)


def test_box_corners_are_borrowed_views():
    b = box(0, 0, 1, 1)
    corner = b.maxEdge
    assert not corner.this.own()
    corner.x = 10
    assert b.maxx() == 10
    with pytest.raises(
        TypeError,
        match=r"^invalid null reference in method 'aabbox_t_minEdge_set', "
        r"argument 2 of type 'ky::point2_t const &'$",
    ):
        b.minEdge = None


def test_utf8_view():
    view = core.utf8_view_t()
    assert (view.data, view.len) == (None, 0)
    view.data = "h\u00e9llo"
    assert view.data == "h\u00e9llo" and view.len == 0
    view.len = 6
    assert view.len == 6
    view.data = None
    assert view.data is None


# ---- GeometryUtils -------------------------------------------------------


def test_new_collector_is_empty():
    g = core.GeometryUtils()
    assert (g.minx, g.miny, g.maxx, g.maxy, g.gtype) == (0, 0, 0, 0, 0)
    assert (g.np(), g.get_point_count(), g.get_part_count(), g.get_polygon_count()) == (0, 0, 0, 0)


def test_collecting_by_hand():
    g = core.GeometryUtils()
    assert g.begin(None) is True
    assert all(math.isnan(v) for v in (g.minx, g.miny, g.maxx, g.maxy))
    g.returnGeomrtryPart(core.gptLineString, core.point2_t.make(1, 5), 1)
    g.returnGeomrtryPart(core.gptLineString, core.point2_t.make(3, 2), 1)
    g.end()
    assert g.gtype == core.gtLineString
    assert (g.np(), g.get_part_count(), g.get_part_length(1), g.get_part_first_point(1)) == (2, 2, 1, 1)
    g.udpate_bounding_box()
    assert (g.minx, g.miny, g.maxx, g.maxy) == (1, 2, 3, 5)
    assert g.begin(None) and g.np() == 0


def test_collector_point_part():
    g = core.GeometryUtils()
    g.begin(None)
    g.returnGeomrtryPart(core.gptPoint2, core.point2_t.make(4, 5), 1)
    assert g.gtype == core.gtPoint and (g.point.x, g.point.y) == (4, 5) and g.np() == 0


def test_collector_appends_its_own_point():
    g = core.GeometryUtils()
    g.begin(None)
    g.returnGeomrtryPart(core.gptLineString, core.point2_t.make(1, 2), 1)
    for _ in range(20):
        g.returnGeomrtryPart(core.gptLineString, g.get_point_at(0), 1)
    assert g.np() == 21 and (g.get_point_at(20).x, g.get_point_at(20).y) == (1, 2)


def test_collector_part_refuses_what_python_cannot_pass():
    g = core.GeometryUtils()
    with pytest.raises(ValueError):
        g.returnGeomrtryPart(core.gptLineString, core.point2_t.make(1, 2), 2)
    with pytest.raises(TypeError):
        g.returnGeomrtryPart(core.gptLineString, None, 1)
    g.returnGeomrtryPart(core.gptLineString, None, 0)
    assert g.get_part_count() == 1 and g.get_part_length(0) == 0


@pytest.mark.parametrize(
    "method",
    ["get_point_at", "get_part_length", "get_part_first_point", "get_polygon_part_count", "get_polygon_first_part"],
)
@pytest.mark.parametrize("index", [-1, 0, 2**31 - 1])
def test_collector_index_out_of_range(method, index):
    with pytest.raises(IndexError):
        getattr(core.GeometryUtils(), method)(index)


def test_bounding_box_of_no_points():
    with pytest.raises(IndexError):
        core.GeometryUtils().udpate_bounding_box()


def test_collector_lists_copy_between_collectors(sample_db):
    g = core.GeometryUtils()
    sample_db.get_layer(2).tryGetFeature(0).fetchGeometry(g)
    copy = core.GeometryUtils()
    for name in ("points", "part_length", "part_first_point", "part_type", "polygon_part_count", "polygon_first_part"):
        setattr(copy, name, getattr(g, name))
    assert copy.np() == 9 and copy.get_part_count() == 2 and copy.get_polygon_part_count(0) == 2
    assert copy.get_part_first_point(1) == 5
    # The owned copies are released with their pointer objects.
    listing = g.part_length
    assert listing.own() and repr(listing).startswith("<Swig Object of type 'std::vector< int > *'")
    assert not g.points.own()
    del listing


@pytest.mark.parametrize(
    "name, type_name",
    [
        ("part_length", "std::vector< int >"),
        ("part_first_point", "std::vector< size_t >"),
        ("points", "std::vector< ky::point2_t > *"),
    ],
)
def test_collector_lists_refuse_none(name, type_name):
    with pytest.raises(TypeError) as e:
        setattr(core.GeometryUtils(), name, None)
    assert str(e.value) == (
        "invalid null reference in method 'GeometryUtils_%s_set', argument 2 of type '%s'" % (name, type_name)
    )


def test_part_data():
    g = core.GeometryUtils()
    assert g.part_data() is None
    g.returnGeomrtryPart(core.gptLineString, None, 0)
    assert repr(g.part_data()).startswith("<Swig Object of type 'int *'")
