// NumPy arrays over image memory, the array-based field readers and writers
// of a feature and the batch reads of a layer.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <norldb/NorlDbTypes.h>
#include <norldb/NorlVectorDbLayer.h>

namespace norldb4py {

// Imports the NumPy C API; on failure prints the reason, sets ImportError and
// returns -1.
int importNumpy();

// The core reads ids, values and vertices through plain pointers, so every
// array it is given must be a C-contiguous, aligned array in machine byte
// order of the NumPy type `typeNumber`: true for such an array.
bool isPlainArray(PyObject* object, int typeNumber);

// NumPy scalars stand wherever a Python number is accepted: a NumPy integer
// scalar as a new Python int, and, when `floating`, a NumPy floating-point
// scalar as a new Python float, which then go through the same checks as the
// Python numbers; null with no error set for anything else.
PyObject* numpyScalarAsNumber(PyObject* object, bool floating);

// True for any NumPy scalar (np.float32(1), np.int64(2), np.str_("a"), ...).
bool isNumpyScalar(PyObject* object);

// The elements of a C-contiguous, aligned, native-order uint32 array, and
// their count; null for any other object.
const ky::u32* uint32ArrayData(PyObject* object, size_t& count);

// Element 0 of a writable, aligned, native-order int64 array with at least
// one element; null for any other object.
std::int64_t* int64CounterData(PyObject* object);

// A one-dimensional array of `dtype` elements over the chunk's bytes, without
// a copy, with `base` (a new reference, taken over also on failure; may be
// null) as its base object: what keeps the bytes alive. Read-only when the
// bytes belong to an image loaded from a read-only buffer.
PyObject* chunkAsArray(const ky::chunk_data_t& chunk, PyObject* dtype, PyObject* base);

// New float64 array with the values of the fields in the uint32 array `ids`.
PyObject* fieldsAsDoubles(ky::NorlVectorDbFeature* feature, PyObject* ids);

// The same values written into the caller's float64 array `out`.
void fieldsInto(ky::NorlVectorDbFeature* feature, PyObject* ids, PyObject* out);

// Writes values[i] into field ids[i], in array order.
void setFieldsFromDoubles(ky::NorlVectorDbFeature* feature, PyObject* ids, PyObject* values);

// Batch reads of a layer: rows firstRow .. firstRow + count - 1, cut at the
// feature count, a block of rows per call into the library. `count` is None
// (or null) for every row to the end, or an int from 0 to 2**32 - 1. They
// keep the interpreter while they copy: the layer belongs to a database that
// another thread could otherwise destroy under the copy.

// The number of rows such a read gives. A read to the end takes its count
// from the layer, which a damaged image can declare far beyond what its bytes
// hold: such a count is bounded by the rows `imageBytes` (the size of the
// layer's image) can hold, at least 65536, and ValueError is raised above it,
// so that a tiny image never makes the reader allocate out of all proportion.
ky::u32 layerRows(const ky::NorlVectorDbLayer* layer, ky::u32 firstRow, PyObject* count, size_t imageBytes);

// New float64 array of shape (rows, len(ids)): the values of the fields in the
// uint32 array `ids`, one row per feature.
PyObject* layerFieldsAsDoubles(const ky::NorlVectorDbLayer* layer, PyObject* ids, ky::u32 firstRow, PyObject* count,
                               size_t imageBytes);

// The same values written into the caller's float64 array `out`, read as rows
// of len(ids) values, as many rows as it holds; the number of rows written.
ky::u32 layerFieldsInto(const ky::NorlVectorDbLayer* layer, PyObject* ids, PyObject* out, ky::u32 firstRow);

// New float64 array of shape (rows, 2) with the points of a point layer (NaN,
// NaN for a row without a point); shape (0, 2) for any other layer.
PyObject* layerPoints(const ky::NorlVectorDbLayer* layer, ky::u32 firstRow, PyObject* count, size_t imageBytes);

// The same points written into `out`, read as rows of two values; the number
// of rows written.
ky::u32 layerPointsInto(const ky::NorlVectorDbLayer* layer, PyObject* out, ky::u32 firstRow);

// New float64 array of shape (n, 2) with a copy of the points.
PyObject* pointsAsArray(const std::vector<ky::point2_t>& points);

} // namespace norldb4py
