"""Reader throughput from Python on 1,000,000 point features.

The image has the shape of the C++ reader benchmark: points stored as 32-bit
floats, a u32 id, an ftU16n height over 0..100 and a name from a pool of
5,000, here kept as a string column. Every field and point is read three ways:

  calls        the layer cursor with one call per field and fetchGeometry
  fields_into  a feature handle per feature, get_fields_into for the numeric
               fields, the string view and fetchGeometry
  as_array     whole columns at once: the string column's offsets and bytes,
               the row table and the geometry area, as NumPy arrays over the
               image (no copy), names decoded from the column

Usage: python bench/python/bench_read.py [feature count]
"""

import random
import sys
import time

import numpy as np
from norldb4py import core

ID, HEIGHT, NAME = 0, 1, 2


def build(count):
    rng = random.Random(42)
    names = ["name%d" % i for i in range(5000)]
    b = core.KyDatabaseBuild()
    layer = b.create_layer_begin("points")
    layer.set_geometry_type(core.gtPoint, core.cfF32)
    layer.set_extent(-180, -90, 180, 90)
    layer.add_field("id", core.ftU32)
    layer.add_field("height", core.ftU16n, 0.0, 100.0)
    layer.add_field("name", core.ftSTR)
    # No rows yet: the text field becomes a string column that the rows
    # below append to.
    b.truncate("points", 0)
    for i in range(count):
        layer.add_feature_begin()
        layer.set_geometry_wkt("POINT(%.6f %.6f)" % (rng.uniform(-180, 180), rng.uniform(-90, 90)))
        layer.set_field(ID, i)
        layer.set_field(HEIGHT, rng.uniform(0, 100))
        layer.set_field(NAME, names[rng.randrange(5000)])
        layer.add_feature_end()
    b.create_layer_end()
    image = bytearray(b.byte_length())
    stream = core.KyMemoryStream()
    b.post(stream)
    data = stream.data()
    data.copy_to_buffer(image)
    return image


def read_name_and_point(handle, g, names, xs, ys):
    """The text and the point of the feature under a layer's cursor or of a feature handle."""
    names.append(handle.get_field_as_string_view(NAME).to_bytes().decode())
    handle.fetchGeometry(g)
    p = g.point
    xs.append(p.x)
    ys.append(p.y)


def read_calls(db):
    layer = db.get_layer(0)
    layer.rewind()
    g = core.GeometryUtils()
    ids, heights, names, xs, ys = [], [], [], [], []
    while layer.next():
        ids.append(layer.get_field_as_int(ID))
        heights.append(layer.get_field_as_float(HEIGHT))
        read_name_and_point(layer, g, names, xs, ys)
    return ids, heights, names, xs, ys


def read_fields_into(db):
    layer = db.get_layer(0)
    g = core.GeometryUtils()
    field_ids = np.array([ID, HEIGHT], dtype=np.uint32)
    values = np.empty(2)
    ids, heights, names, xs, ys = [], [], [], [], []
    for i in range(layer.get_feature_count()):
        f = layer.tryGetFeature(i)
        f.get_fields_into(field_ids, values)
        ids.append(int(values[0]))
        heights.append(float(values[1]))
        read_name_and_point(f, g, names, xs, ys)
    return ids, heights, names, xs, ys


def read_as_array(db):
    layer = db.get_layer(0)
    count = layer.get_feature_count()
    image = db.buffer()
    base = image.as_array(np.uint8)
    start = base.ctypes.data
    first = layer.tryGetFeature(0)

    # String column: offsets and bytes of all rows.
    offsets = layer.get_string_column_offsets(NAME).as_array(np.uint32)
    text = layer.get_string_column_data(NAME).as_array(np.uint8).tobytes()
    names = [text[a:b].decode() for a, b in zip(offsets[:-1].tolist(), offsets[1:].tolist())]

    # Row table: fixed-width rows from the first feature's row on.
    row_start = core.get_swig_ptr_as_long(first.get_address()) - start
    row_size = layer.get_feature_byte_size()
    rows = np.ndarray(
        (count,),
        dtype=np.dtype(
            {
                "names": ["id", "height"],
                "formats": ["<u4", "<u2"],
                "offsets": [layer.get_field_offset(ID), layer.get_field_offset(HEIGHT)],
                "itemsize": row_size,
            }
        ),
        buffer=base,
        offset=row_start,
    )
    _, _, low, high = layer.get_field_defn(HEIGHT)
    ids = rows["id"]
    heights = low + rows["height"] * ((high - low) / 65535.0)

    # Geometry area: one 8-byte float32 vertex per point, in row order.
    area = core.chunk_data_t()
    area.pdata = first.get_geometry_like_chunk().pdata
    area.size = count * 8
    points = area.as_array(np.float32).reshape(count, 2).astype(np.float64)
    return ids, heights, names, points[:, 0], points[:, 1]


def timed(name, count, read, db):
    t0 = time.perf_counter()
    result = read(db)
    elapsed = time.perf_counter() - t0
    print("%-12s %8.3f s  %12.0f features/s" % (name, elapsed, count / elapsed))
    return result


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    t0 = time.perf_counter()
    image = build(count)
    print("built %d features (%d bytes) from Python in %.1f s" % (count, len(image), time.perf_counter() - t0))
    db = core.KyDatabase.load_xbuffer(image)
    db.this.acquire()  # freed by Python with the last object taken from it
    results = [
        timed(name, count, read, db)
        for name, read in (("calls", read_calls), ("fields_into", read_fields_into), ("as_array", read_as_array))
    ]
    # All three routes read the same values.
    reference = results[0]
    for other in results[1:]:
        assert list(other[0]) == reference[0]
        assert np.allclose(other[1], reference[1])
        assert list(other[2]) == reference[2]
        assert np.allclose(other[3], reference[3]) and np.allclose(other[4], reference[4])


if __name__ == "__main__":
    main()
