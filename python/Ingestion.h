// Bulk and dictionary ingestion into a layer builder: whole features from
// dicts, whole columns and list values from sequences and buffers.
#pragma once

#include <Python.h>

#include <norldb/NorlVectorDbLayerBuild.h>

namespace norldb4py {

// The dictionary pushes. The key lists must be lists, the id arrays
// C-contiguous uint32 arrays at least as long as their key lists, the counter
// an int64 array with at least one element and `rows` a list (TypeError
// otherwise, before anything is added). Every value of a row is converted
// before the feature is begun, so a value that cannot be converted raises
// its error and the row is not added; earlier rows stay added and counted.
void pushFromDict(ky::NorlVectorDbLayerBuild* layer, PyObject* row, PyObject* numericKeys, PyObject* numericIds,
                  PyObject* stringKeys, PyObject* stringIds);
void pushFromDictCounted(ky::NorlVectorDbLayerBuild* layer, PyObject* numericKeys, PyObject* numericIds,
                         PyObject* stringKeys, PyObject* stringIds, PyObject* counter, PyObject* row);
void pushManyFromDictsCounted(ky::NorlVectorDbLayerBuild* layer, PyObject* numericKeys, PyObject* numericIds,
                              PyObject* stringKeys, PyObject* stringIds, PyObject* counter, PyObject* rows);

// The column and list setters.
void setStringColumnFromSequence(ky::NorlVectorDbLayerBuild* layer, unsigned int field, PyObject* texts);
void setStringColumnBulk(ky::NorlVectorDbLayerBuild* layer, unsigned int field, PyObject* offsets, PyObject* data);
void setNumericColumnBulk(ky::NorlVectorDbLayerBuild* layer, unsigned int field, PyObject* values);
void setFieldListNumeric(ky::NorlVectorDbLayerBuild* layer, unsigned int field, PyObject* values);

// The arrays of set_geometry_parts, checked: `points` a C-contiguous float64
// array of shape (n, 2) or (2n,), `partLengths` a C-contiguous uint32 array
// (TypeError otherwise) whose lengths add up to at most n (ValueError
// otherwise), so that the builder reads nothing past the points.
struct GeometryParts {
    const ky::point2_t* points;
    const ky::u32* lengths;
    ky::u32 count;
};
GeometryParts geometryParts(PyObject* points, PyObject* partLengths);

} // namespace norldb4py
