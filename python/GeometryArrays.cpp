/*
 * Moves whole blocks of geometry between a layer and the NumPy arrays of shapely's ragged form. A
 * read first asks the library for the block's sizes. It then allocates coordinate and offset
 * arrays of exactly those sizes, lets the library fill them, and packs (type, coords, offsets[,
 * missing]); both library calls run with the interpreter detached. setGeometries goes the other
 * way. It resolves the type, takes the coordinates as a contiguous float64 array, and copies each
 * offset level into int64 vectors, checking them level by level from the vertices up. Only then
 * does it hand the BlockInput view to the library. rowNumbers and layerRowsInBox produce the row
 * lists that the listed-row reads take.
 */
#include "NumpyApi.h"

#include "GeometryArrays.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "BufferView.h"
#include "NumpyArrays.h"
#include "PythonErrors.h"
#include "PythonRef.h"

namespace norldb4py {

namespace {

PyArrayObject* asArray(PyObject* o) { return reinterpret_cast<PyArrayObject*>(o); }

// A new one-dimensional array of `n` elements of NumPy type `type`.
PyObject* newArray(npy_intp n, int type) {
    // PyArray_SimpleNew reads the length through a pointer, so the by-value n provides the
    // one-element shape. A failed allocation raises its pending error instead of returning null.
    PyObject* a = PyArray_SimpleNew(1, &n, type);
    if (!a) raisePending();
    return a;
}

template <typename T>
T* dataOf(PyObject* a) {
    return static_cast<T*>(PyArray_DATA(asArray(a)));
}

// A one-dimensional integer array as int64 values (a copy: the arrays stay
// free to change while the library runs without the interpreter). NumPy casts
// straight into the vector's storage, whatever the element type and strides.
std::vector<std::int64_t> int64Values(PyObject* object, const char* what) {
    // PyArray_FROM_O also turns lists and other sequences into arrays. Its own error is cleared
    // and replaced by a TypeError that names the argument.
    Ref array(PyArray_FROM_O(object));
    if (!array.get()) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be an integer array", what);
        raisePending();
    }
    PyArrayObject* a = asArray(array.get());
    if (!PyArray_ISINTEGER(a) || PyArray_NDIM(a) != 1) {
        PyErr_Format(PyExc_TypeError, "%s must be a one-dimensional integer array", what);
        raisePending();
    }
    npy_intp n = PyArray_SIZE(a);
    std::vector<std::int64_t> values(static_cast<size_t>(n));
    // Returning early skips wrapping an empty vector, whose data() may be null.
    if (n == 0) return values;
    // The target is an int64 C-contiguous array that borrows the vector's storage without owning
    // it. PyArray_CopyInto then casts and gathers the source into that storage, so the returned
    // vector holds the values after the wrapper is dropped.
    Ref target(PyArray_New(&PyArray_Type, 1, &n, NPY_INT64, nullptr, values.data(), 0, NPY_ARRAY_CARRAY, nullptr));
    if (!target.get() || PyArray_CopyInto(asArray(target.get()), a) < 0) raisePending();
    // An unsigned 64-bit value past the int64 range wraps negative on the
    // cast; such a value is no offset anyway.
    if (PyArray_TYPE(a) == NPY_UINT64)
        for (const std::int64_t v : values)
            if (v < 0) {
                PyErr_Format(PyExc_ValueError, "%s holds a value past the int64 range", what);
                raisePending();
            }
    return values;
}

// Null marks a value a layer cannot store. setGeometries uses that null as its rejection test, and
// takeOffsets uses the name in its count message.
const char* typeName(long type) {
    switch (type) {
    case kPoint:
        return "POINT";
    case kLineString:
        return "LINESTRING";
    case kPolygon:
        return "POLYGON";
    case kMultiLineString:
        return "MULTILINESTRING";
    case kMultiPolygon:
        return "MULTIPOLYGON";
    default:
        return nullptr;
    }
}

} // namespace

std::vector<ky::u32> rowNumbers(PyObject* rows, ky::u32 featureCount) {
    const std::vector<std::int64_t> values = int64Values(rows, "rows");
    std::vector<ky::u32> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // Both bounds use int64 arithmetic before narrowing. With featureCount 10, rows -1 and 10
        // both raise IndexError, while 0 through 9 pass.
        if (values[i] < 0 || values[i] >= static_cast<std::int64_t>(featureCount)) {
            PyErr_Format(PyExc_IndexError, "row %lld is out of range for a layer of %u features",
                         static_cast<long long>(values[i]), featureCount);
            raisePending();
        }
        out[i] = static_cast<ky::u32>(values[i]);
    }
    return out;
}

PyObject* layerGeometries(ky::NorlVectorDbLayer* layer, ky::u32 firstRow, ky::u32 rows,
                          const std::vector<ky::u32>* listed, bool withMissing) {
    const ky::GeometryLikeEnum type = layer->getGeometryType();
    const ky::u32 format = static_cast<ky::u32>(layer->getCoordinateFormat());
    // Only single point, line and polygon layers are read this way, and the coordinate format must
    // lie in the enum range from cfF32 to cfTx32.
    if ((type != ky::gtPoint && type != ky::gtLineString && type != ky::gtPolygon) || format < ky::cfF32 ||
        format > ky::cfTx32)
        raise(PyExc_ValueError, "the layer holds no points, line strings or polygons in a known coordinate format");
    const ky::u32 count = listed ? static_cast<ky::u32>(listed->size()) : rows;
    ky::GeometryArraySizes sizes;
    {
        DetachedFromInterpreter detached;
        // The sizes come from a first library pass, so every output array below can be allocated
        // at its final length before the fill pass.
        sizes =
            listed ? layer->getGeometrySizesOfRows(listed->data(), count) : layer->getGeometrySizes(firstRow, count);
    }
    npy_intp dims[2] = {static_cast<npy_intp>(sizes.coords), 2};
    Ref coords(PyArray_SimpleNew(2, dims, NPY_FLOAT64));
    if (!coords.get()) raisePending();
    const bool lines = type == ky::gtLineString, polygons = type == ky::gtPolygon;
    // Offset arrays have one entry more than their count, as shapely expects. For example, 3 parts
    // give 4 entries, the first 0 and the last the vertex total. Point layers get no offset
    // arrays, so the matching Refs stay null.
    Ref parts(lines || polygons ? newArray(static_cast<npy_intp>(sizes.parts) + 1, NPY_INT64) : nullptr);
    Ref rings(polygons ? newArray(static_cast<npy_intp>(sizes.polygons) + 1, NPY_INT64) : nullptr);
    Ref geometries(lines || polygons ? newArray(static_cast<npy_intp>(sizes.rows) + 1, NPY_INT64) : nullptr);
    // Without with_missing the library marks nothing.
    Ref missing(withMissing ? newArray(static_cast<npy_intp>(sizes.rows), NPY_BOOL) : nullptr);
    ky::GeometryArrays out;
    out.coords = dataOf<ky::point2_t>(coords.get());
    if (parts.get()) out.partOffsets = dataOf<std::int64_t>(parts.get());
    if (rings.get()) out.polygonOffsets = dataOf<std::int64_t>(rings.get());
    if (geometries.get()) out.geometryOffsets = dataOf<std::int64_t>(geometries.get());
    // The library writes one byte per row into the missing array, which is only sound if a NumPy
    // bool is one byte wide.
    static_assert(sizeof(npy_bool) == 1, "a NumPy bool is one byte");
    if (missing.get()) out.missing = dataOf<ky::u8>(missing.get());
    {
        DetachedFromInterpreter detached;
        if (listed)
            layer->getGeometriesOfRows(listed->data(), count, out);
        else
            layer->getGeometries(firstRow, count, out);
    }
    // The offsets go innermost first: parts into coords, then polygons into parts, then rows into
    // polygons or lines. PyTuple_Pack takes its own references, so the Refs can still release
    // theirs.
    Ref offsets(polygons ? PyTuple_Pack(3, parts.get(), rings.get(), geometries.get())
                : lines  ? PyTuple_Pack(2, parts.get(), geometries.get())
                         : PyTuple_New(0));
    if (!offsets.get()) raisePending();
    // Line and polygon layers always report the multi kind with row offsets, even when each row
    // holds one geometry. For example, a polygon layer yields kind 6 with three offset arrays.
    const long kind = polygons ? kMultiPolygon : lines ? kMultiLineString : kPoint;
    // The "O" format adds a reference to each array, so the Refs dropping theirs on return leaves
    // the tuple as owner.
    PyObject* result = withMissing ? Py_BuildValue("(lOOO)", kind, coords.get(), offsets.get(), missing.get())
                                   : Py_BuildValue("(lOO)", kind, coords.get(), offsets.get());
    if (!result) raisePending();
    return result;
}

PyObject* layerRowsInBox(ky::NorlVectorDbLayer* layer, double minx, double miny, double maxx, double maxy, bool exact) {
    // A first buffer for the common small answer; a second call, on the
    // index made by the first, when more rows meet the box.
    npy_intp capacity = std::min<npy_intp>(layer->getFeatureCount(), 65536);
    // capacity is the smaller of the feature count and 65536, so an empty layer asks with a
    // zero-length array.
    Ref rows(newArray(capacity, NPY_UINT32));
    ky::u32 found;
    {
        DetachedFromInterpreter detached;
        found = layer->getRowsInBox(minx, miny, maxx, maxy, dataOf<ky::u32>(rows.get()), static_cast<ky::u32>(capacity),
                                    exact);
    }
    // found is the full count even when it exceeds the capacity given. For example, with 100000
    // matches and capacity 65536, a second array of 100000 is filled by a second call. Otherwise
    // only the first found entries of the first array are copied into one of exact length.
    if (found > capacity) {
        rows.reset(newArray(found, NPY_UINT32));
        DetachedFromInterpreter detached;
        layer->getRowsInBox(minx, miny, maxx, maxy, dataOf<ky::u32>(rows.get()), found, exact);
        return rows.take();
    }
    PyObject* exactSize = newArray(found, NPY_UINT32);
    if (found) std::memcpy(dataOf<ky::u32>(exactSize), dataOf<ky::u32>(rows.get()), sizeof(ky::u32) * found);
    return exactSize;
}

PyObject* layerFieldsOfRows(const ky::NorlVectorDbLayer* layer, PyObject* ids, const std::vector<ky::u32>& rows) {
    size_t width = 0;
    const ky::u32* fields = uint32ArrayData(ids, width);
    // uint32ArrayData returns null for anything but a uint32 array, and sets width to its element
    // count.
    if (!fields) raise(PyExc_TypeError, "field_ids must be a numpy uint32 array");
    // The library takes the field count as an int, so a wider array is refused before the cast.
    if (width > INT_MAX) raise(PyExc_OverflowError, "field_ids has more elements than an int can count");
    // Each listed row becomes one output row, with one float64 column per field id, in the order
    // the ids are given.
    npy_intp dims[2] = {static_cast<npy_intp>(rows.size()), static_cast<npy_intp>(width)};
    PyObject* array = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
    if (!array) raisePending();
    layer->getFieldsAsDoublesOfRows(rows.data(), static_cast<ky::u32>(rows.size()), fields, static_cast<int>(width),
                                    dataOf<double>(array));
    return array;
}

PyObject* layerPointsOfRows(const ky::NorlVectorDbLayer* layer, const std::vector<ky::u32>& rows) {
    const bool pointLayer = layer->getGeometryType() == ky::gtPoint;
    // A layer that is not a point layer yields an empty (0, 2) array instead of an error.
    npy_intp dims[2] = {pointLayer ? static_cast<npy_intp>(rows.size()) : 0, 2};
    PyObject* array = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
    if (!array) raisePending();
    if (pointLayer) layer->getPointsOfRows(rows.data(), static_cast<ky::u32>(rows.size()), dataOf<ky::point2_t>(array));
    return array;
}

namespace {

// The arguments of set_geometries, checked and in the library's form.
struct BlockInput {
    // Only layerType and rows are plain values. view points into coords and into the levels
    // vectors, so a BlockInput must outlive any library call made with its view.
    ky::GeometryLikeEnum layerType = ky::gtNone;
    Ref coords;
    // The levels are in the same order as the tuple layerGeometries returns, so one layout serves
    // both directions.
    std::vector<std::int64_t> levels[3]; // innermost first, as shapely orders them
    ky::GeometryArraysView view;
    ky::u32 rows = 0;
};

long geometryTypeValue(PyObject* geometryType) {
    // Python ints, including int subclasses such as enum members, pass straight through. Anything
    // else goes through numpyScalarAsNumber, and a null result with no error pending becomes the
    // TypeError below.
    Ref number(PyLong_Check(geometryType) ? Py_NewRef(geometryType) : numpyScalarAsNumber(geometryType, false));
    if (!number.get()) {
        if (PyErr_Occurred()) raisePending();
        raise(PyExc_TypeError, "geometry_type must be an int or a shapely.GeometryType");
    }
    const long value = PyLong_AsLong(number.get());
    // PyLong_AsLong returns -1 both for a real -1 and on overflow. Only a pending error tells the
    // two apart.
    if (value == -1 && PyErr_Occurred()) raisePending();
    return value;
}

// The coordinates: a float64 array of shape (n, 2), as a C-contiguous array.
void takeCoords(PyObject* coords, BlockInput& in) {
    // The dtype must already be float64. No cast is made here, unlike the offset levels.
    if (!PyArray_Check(coords) || PyArray_TYPE(asArray(coords)) != NPY_FLOAT64)
        raise(PyExc_TypeError, "coords must be a numpy float64 array");
    PyArrayObject* a = asArray(coords);
    if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 1) != 2)
        raise(PyExc_ValueError, "coords must have the shape (n, 2): x and y of every vertex");
    // PyArray_FromAny returns the same array when it is already C-contiguous, aligned and
    // native-endian, and otherwise a copy. The library reads rows of two packed doubles, so a
    // strided array such as coords[::2] needs the copy. PyArray_FromAny consumes the descriptor
    // reference.
    in.coords.reset(PyArray_FromAny(coords, PyArray_DescrFromType(NPY_FLOAT64), 2, 2,
                                    NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED, nullptr));
    if (!in.coords.get()) raisePending();
    in.view.coords = dataOf<ky::point2_t>(in.coords.get());
    // The vertex count is read from the original array, whose first dimension the contiguous copy
    // shares.
    in.view.coordCount = static_cast<std::uint64_t>(PyArray_DIM(a, 0));
}

// Offsets of level `level` that never decrease and stay within the `below`
// entries of the level below.
void checkLevel(const std::vector<std::int64_t>& v, size_t level, std::uint64_t below) {
    // Even a level with no elements carries one entry. For example, zero parts are written as [0],
    // never as [].
    if (v.empty()) {
        PyErr_Format(PyExc_ValueError, "offsets[%zu] is empty: offsets have one entry more than their count", level);
        raisePending();
    }
    if (v[0] < 0) {
        PyErr_Format(PyExc_ValueError, "offsets[%zu] starts below 0", level);
        raisePending();
    }
    for (size_t k = 1; k < v.size(); ++k)
        if (v[k] < v[k - 1]) {
            PyErr_Format(PyExc_ValueError, "offsets[%zu] decreases at entry %zu", level, k);
            raisePending();
        }
    // v[0] is not negative and no entry decreases, so the last entry is the largest and the cast
    // cannot wrap. For example, with 5 vertices below, [0, 2, 5] passes and [0, 2, 6] fails.
    if (static_cast<std::uint64_t>(v.back()) > below) {
        PyErr_Format(PyExc_ValueError, "offsets[%zu] runs past the %llu entries of the level below", level,
                     static_cast<unsigned long long>(below));
        raisePending();
    }
}

// What a chunk cannot hold: more than 65535 vertices in a part or parts in
// a geometry.
void checkCounts(const BlockInput& in, bool polygons) {
    const std::vector<std::int64_t>& parts = in.levels[0];
    // The difference between neighbouring part offsets is that part's vertex count. For example,
    // [0, 70000] is one part of 70000 vertices and is refused.
    for (size_t k = 0; k + 1 < parts.size(); ++k)
        if (parts[k + 1] - parts[k] > 0xFFFF) {
            PyErr_Format(PyExc_ValueError, "part %zu has %lld vertices; a part holds at most 65535", k,
                         static_cast<long long>(parts[k + 1] - parts[k]));
            raisePending();
        }
    for (ky::u32 r = 0; r < in.rows; ++r) {
        // Without row offsets each row is one line string or polygon, so row r spans entry r to r
        // + 1.
        std::int64_t first = r, last = r + 1;
        if (in.view.geometryOffsets) {
            first = in.view.geometryOffsets[r];
            last = in.view.geometryOffsets[r + 1];
        }
        if (polygons) {
            // For polygons the span is mapped through the polygon offsets, so it counts rings, not
            // polygons. For example, a row spanning polygons 2 to 4, with levels[1][2] = 5 and
            // levels[1][4] = 9, has 4 parts. checkLevel already kept these indexes within
            // levels[1].
            first = in.levels[1][static_cast<size_t>(first)];
            last = in.levels[1][static_cast<size_t>(last)];
        }
        if (last - first > 0xFFFF) {
            PyErr_Format(PyExc_ValueError, "row %u has %lld parts; a geometry holds at most 65535", r,
                         static_cast<long long>(last - first));
            raisePending();
        }
    }
}

void takeOffsets(long type, PyObject* offsets, BlockInput& in) {
    // The number of levels for each type: a POINT takes 0, a LINESTRING 1, a POLYGON and a
    // MULTILINESTRING 2, and a MULTIPOLYGON 3.
    const size_t wanted = type == kPoint ? 0 : type == kLineString ? 1 : type == kMultiPolygon ? 3 : 2;
    // None becomes an empty tuple, which only a point matches. For any other type it fails the
    // count test below with a ValueError.
    Ref sequence(offsets == Py_None ? PyTuple_New(0) : PySequence_Tuple(offsets));
    if (!sequence.get()) {
        PyErr_Clear();
        raise(PyExc_TypeError, "offsets must be a tuple of integer arrays (or None for points)");
    }
    if (static_cast<size_t>(PyTuple_GET_SIZE(sequence.get())) != wanted) {
        PyErr_Format(PyExc_ValueError, "a %s takes %zu offset arrays, got %zd", typeName(type), wanted,
                     PyTuple_GET_SIZE(sequence.get()));
        raisePending();
    }
    std::uint64_t below = in.view.coordCount;
    for (size_t k = 0; k < wanted; ++k) {
        const std::string what = "offsets[" + std::to_string(k) + "]";
        in.levels[k] = int64Values(PyTuple_GET_ITEM(sequence.get(), static_cast<Py_ssize_t>(k)), what.c_str());
        checkLevel(in.levels[k], k, below);
        // Each level's count, its entry count minus one, bounds the next level up. The chain
        // starts from the vertex count.
        below = in.levels[k].size() - 1;
    }
    if (type == kPoint) {
        // Points take one row per vertex and have no offsets to hand over.
        in.rows = static_cast<ky::u32>(in.view.coordCount);
        return;
    }
    in.view.partOffsets = in.levels[0].data();
    in.view.partCount = in.levels[0].size() - 1;
    const bool polygons = type == kPolygon || type == kMultiPolygon;
    if (polygons) {
        in.view.polygonOffsets = in.levels[1].data();
        in.view.polygonCount = in.levels[1].size() - 1;
    }
    // The single types have one line string or polygon per row.
    if (type == kMultiLineString || type == kMultiPolygon) in.view.geometryOffsets = in.levels[wanted - 1].data();
    // The outermost level's count is the row count. For example, for a POLYGON it is the number of
    // polygons in levels[1].
    in.rows = static_cast<ky::u32>(below);
    checkCounts(in, polygons);
}

} // namespace

ky::u32 setGeometries(ky::NorlVectorDbLayerBuild* layer, PyObject* geometryType, PyObject* coords, PyObject* offsets,
                      ky::u32 firstRow) {
    const long type = geometryTypeValue(geometryType);
    if (!typeName(type)) {
        PyErr_Format(PyExc_ValueError,
                     "geometry_type %ld cannot be stored: a layer takes POINT (0), LINESTRING (1), POLYGON (3), "
                     "MULTILINESTRING (5) or MULTIPOLYGON (6)",
                     type);
        raisePending();
    }
    BlockInput in;
    // The multi types go into the layer of their single type. For example, a MULTILINESTRING block
    // needs a line-string layer.
    in.layerType = type == kPoint                                    ? ky::gtPoint
                   : type == kLineString || type == kMultiLineString ? ky::gtLineString
                                                                     : ky::gtPolygon;
    const ky::GeometryLikeEnum layerType = layer->getGeometryType();
    if (in.layerType != layerType) {
        PyErr_Format(PyExc_ValueError, "geometry_type %s does not fit a layer of geometry type %d", typeName(type),
                     static_cast<int>(layerType));
        raisePending();
    }
    takeCoords(coords, in);
    if (in.view.coordCount > 0xFFFFFFFFull && type == kPoint)
        raise(PyExc_ValueError, "a layer holds at most 2147483647 features");
    takeOffsets(type, offsets, in);
    const std::uint64_t features = layer->getFeatureCount();
    // The sum is formed in 64 bits, so a first row near the u32 limit cannot wrap and slip past
    // the test. For example, firstRow 8 with 5 rows against 10 features reports rows 8 to 12.
    if (static_cast<std::uint64_t>(firstRow) + in.rows > features) {
        PyErr_Format(PyExc_ValueError, "rows %u to %llu are past the layer's %llu features", firstRow,
                     static_cast<unsigned long long>(firstRow) + in.rows - 1,
                     static_cast<unsigned long long>(features));
        raisePending();
    }
    // An empty block is accepted without calling the library.
    if (in.rows == 0) return 0;
    ky::u32 set;
    {
        DetachedFromInterpreter detached;
        // The view borrows memory owned by in, which stays alive in this frame until the call
        // returns.
        set = layer->setGeometries(firstRow, in.rows, in.layerType, in.view);
    }
    // Any count other than the rows offered is reported as a refusal. All argument checks ran
    // earlier, so this covers only the library's own rejection.
    if (set != in.rows) raise(PyExc_RuntimeError, "the layer refused the geometries");
    return set;
}

} // namespace norldb4py
