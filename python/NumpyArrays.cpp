#define NORLDB4PY_NUMPY_API_OWNER
#include "NumpyApi.h"

#include "NumpyArrays.h"

#include <climits>

#include "AllocationViews.h"
#include "ImageBuffers.h"
#include "PythonErrors.h"

namespace norldb4py {
namespace {

// The core reads ids and values through plain pointers, so every array it is
// given must be a C-contiguous, aligned array in machine byte order.
bool isPlainArray(PyObject* object, int typeNumber) {
    if (!PyArray_Check(object)) return false;
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
    return PyArray_TYPE(array) == typeNumber && PyArray_ISCARRAY_RO(array) && PyArray_ISNOTSWAPPED(array);
}

// Checks the id array and returns its element count.
int fieldIdCount(PyObject* ids) {
    if (!isPlainArray(ids, NPY_UINT32)) raise(PyExc_TypeError, "field_ids must be a numpy uint32 array");
    npy_intp n = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(ids));
    if (n > INT_MAX) raise(PyExc_OverflowError, "field_ids has more elements than an int can count");
    return static_cast<int>(n);
}

const ky::u32* fieldIdData(PyObject* ids) {
    return static_cast<const ky::u32*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(ids)));
}

// Checks a float64 array that must hold at least `count` elements.
double* doubleData(PyObject* object, int count, bool writable, const char* message) {
    if (!isPlainArray(object, NPY_FLOAT64)) raise(PyExc_TypeError, message);
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_SIZE(array) < count || (writable && !PyArray_ISWRITEABLE(array))) raise(PyExc_TypeError, message);
    return static_cast<double*>(PyArray_DATA(array));
}

} // namespace

const ky::u32* uint32ArrayData(PyObject* object, size_t& count) {
    if (!isPlainArray(object, NPY_UINT32)) return nullptr;
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
    count = static_cast<size_t>(PyArray_SIZE(array));
    return static_cast<const ky::u32*>(PyArray_DATA(array));
}

std::int64_t* int64CounterData(PyObject* object) {
    if (!isPlainArray(object, NPY_INT64)) return nullptr;
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_SIZE(array) < 1 || !PyArray_ISWRITEABLE(array)) return nullptr;
    return static_cast<std::int64_t*>(PyArray_DATA(array));
}

int importNumpy() {
    import_array1(-1);
    return 0;
}

PyObject* chunkAsArray(const ky::chunk_data_t& chunk, PyObject* dtype) {
    // PyArray_DescrFromTypeObject reads its argument as a type object; only
    // NumPy scalar types are handed to it.
    if (!PyType_Check(dtype) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(dtype), &PyGenericArrType_Type))
        raise(PyExc_TypeError, "dtype must be a NumPy scalar type, such as numpy.uint8 or numpy.float64");
    requireChunkData(chunk);
    PyArray_Descr* descr = PyArray_DescrFromTypeObject(dtype);
    if (!descr) raisePending();
    npy_intp itemSize = PyDataType_ELSIZE(descr);
    // Object elements would be read as pointers to Python objects, and a size
    // of 0 (flexible types such as numpy.void) divides nothing.
    if (itemSize <= 0 || PyDataType_REFCHK(descr)) {
        Py_DECREF(descr);
        raise(PyExc_TypeError, "dtype must have a fixed element size and hold no Python objects");
    }
    if (chunk.size % static_cast<size_t>(itemSize) != 0) {
        Py_DECREF(descr);
        raise(PyExc_ValueError, "Buffer size does not match an integer number of elements for the given data type.");
    }
    npy_intp count = static_cast<npy_intp>(chunk.size / static_cast<size_t>(itemSize));
    int flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED;
    if (!isInReadOnlyImage(chunk.pdata)) flags |= NPY_ARRAY_WRITEABLE;
    // Steals the reference to descr; NumPy recomputes the alignment flag from
    // the address, so unaligned image bytes are not reported as aligned.
    PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, 1, &count, nullptr, chunk.pdata, flags, nullptr);
    if (!array) {
        PyErr_Clear();
        raise(PyExc_RuntimeError, "Failed to create NumPy array");
    }
    // Bytes inside an allocation's exported block: the array keeps the
    // allocation, like the views it was reached through.
    if (chunk.size) {
        PyObject* keeper = nullptr;
        try {
            keeper = viewKeepingAllocation(chunk.pdata, chunk.size);
        } catch (const PythonErrorSet&) {
            Py_DECREF(array);
            throw;
        }
        if (keeper && PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), keeper) < 0) {
            Py_DECREF(array);
            raisePending();
        }
    }
    return array;
}

PyObject* fieldsAsDoubles(ky::NorlVectorDbFeature* feature, PyObject* ids) {
    int count = fieldIdCount(ids);
    npy_intp dims = count;
    PyObject* out = PyArray_SimpleNew(1, &dims, NPY_FLOAT64);
    if (!out) raisePending();
    double* values = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
    feature->getFieldsAsDoubles(fieldIdData(ids), count, values);
    return out;
}

void fieldsInto(ky::NorlVectorDbFeature* feature, PyObject* ids, PyObject* out) {
    int count = fieldIdCount(ids);
    double* values = doubleData(out, count, true,
                                "out must be a writable C-contiguous numpy float64 array with at least as many "
                                "elements as field_ids");
    feature->getFieldsAsDoubles(fieldIdData(ids), count, values);
}

void setFieldsFromDoubles(ky::NorlVectorDbFeature* feature, PyObject* ids, PyObject* values) {
    int count = fieldIdCount(ids);
    const double* data = doubleData(values, count, false,
                                    "values must be a C-contiguous numpy float64 array with at least as many "
                                    "elements as field_ids");
    refuseWriteIntoReadOnlyImage(feature->getAddress());
    feature->setFieldsFromDoubles(fieldIdData(ids), data, count);
}

} // namespace norldb4py
