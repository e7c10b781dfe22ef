// NumPy arrays over image memory and the array-based field readers and
// writers of a feature.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include <norldb/NorlDbTypes.h>
#include <norldb/NorlVectorDbLayer.h>

namespace norldb4py {

// Imports the NumPy C API; on failure prints the reason, sets ImportError and
// returns -1.
int importNumpy();

// The elements of a C-contiguous, aligned, native-order uint32 array, and
// their count; null for any other object.
const ky::u32* uint32ArrayData(PyObject* object, size_t& count);

// Element 0 of a writable, aligned, native-order int64 array with at least
// one element; null for any other object.
std::int64_t* int64CounterData(PyObject* object);

// A one-dimensional array of `dtype` elements over the chunk's bytes, without
// a copy. Read-only when the bytes belong to an image loaded from a read-only
// buffer.
PyObject* chunkAsArray(const ky::chunk_data_t& chunk, PyObject* dtype);

// New float64 array with the values of the fields in the uint32 array `ids`.
PyObject* fieldsAsDoubles(ky::NorlVectorDbFeature* feature, PyObject* ids);

// The same values written into the caller's float64 array `out`.
void fieldsInto(ky::NorlVectorDbFeature* feature, PyObject* ids, PyObject* out);

// Writes values[i] into field ids[i], in array order.
void setFieldsFromDoubles(ky::NorlVectorDbFeature* feature, PyObject* ids, PyObject* values);

} // namespace norldb4py
