/*
 * Connects NumPy arrays to the vector database: it checks that an array is an aligned,
 * C-contiguous array of the expected element type in machine byte order, then passes its data
 * pointer to the feature and layer calls, or wraps database bytes as a new array. Defining the
 * owner macro before the header makes this source hold the NumPy API table, which importNumpy
 * fills; every function here goes through that table, so importNumpy must succeed first. Batch
 * reads either allocate a new (rows, width) float64 array or fill one the caller gives, whose size
 * caps the rows read. Writes into a feature pass refuseWriteIntoImage first.
 */
#define NORLDB4PY_NUMPY_API_OWNER
#include "NumpyApi.h"

#include "NumpyArrays.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "ImageBuffers.h"
#include "PythonErrors.h"

namespace norldb4py {

// Only an ndarray of exactly `typeNumber` that is C-contiguous, aligned and not byte-swapped
// passes; writability is not required here, so callers that write check it themselves.
bool isPlainArray(PyObject* object, int typeNumber) {
    if (!PyArray_Check(object)) return false;
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
    return PyArray_TYPE(array) == typeNumber && PyArray_ISCARRAY_RO(array) && PyArray_ISNOTSWAPPED(array);
}

// Returns a new reference: a Python int for a NumPy integer scalar, a float for a NumPy floating
// scalar when `floating` is set; for any other object it returns null without setting an error.
PyObject* numpyScalarAsNumber(PyObject* object, bool floating) {
    if (PyArray_IsScalar(object, Integer)) return PyNumber_Index(object);
    if (floating && PyArray_IsScalar(object, Floating)) return PyNumber_Float(object);
    return nullptr;
}

bool isNumpyScalar(PyObject* object) { return PyArray_IsScalar(object, Generic); }

namespace {

// Checks the id array and returns its element count.
int fieldIdCount(PyObject* ids) {
    // Raises instead of returning null; the count must fit an int because the core takes the id
    // count as an int.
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

// Checks a writable float64 array that batch reads fill, any shape.
double* outputData(PyObject* out, npy_intp& size) {
    // Any shape is accepted, and `size` is the total element count, so a (4, 3) array gives 12.
    double* data = doubleData(out, 0, true, "out must be a writable C-contiguous numpy float64 array");
    size = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(out));
    return data;
}

// New float64 array of shape (rows, width).
double* newRowsArray(npy_intp rows, npy_intp width, PyObject*& array) {
    npy_intp dims[2] = {rows, width};
    // The new array's elements are not initialised; they hold only what the following core call
    // writes.
    array = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
    if (!array) raisePending();
    return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
}

// newRowsArray(rows, 2) is reinterpreted as point2_t rows, which is only sound while a point is
// exactly two doubles.
static_assert(sizeof(ky::point2_t) == 2 * sizeof(double), "a point is read as two doubles");

} // namespace

const ky::u32* uint32ArrayData(PyObject* object, size_t& count) {
    // Null without an error set, so each caller raises its own message; `count` is left untouched
    // on failure.
    if (!isPlainArray(object, NPY_UINT32)) return nullptr;
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
    count = static_cast<size_t>(PyArray_SIZE(array));
    return static_cast<const ky::u32*>(PyArray_DATA(array));
}

std::int64_t* int64CounterData(PyObject* object) {
    if (!isPlainArray(object, NPY_INT64)) return nullptr;
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
    // Element 0 is incremented in place, so the array must have one element and be writable.
    if (PyArray_SIZE(array) < 1 || !PyArray_ISWRITEABLE(array)) return nullptr;
    return static_cast<std::int64_t*>(PyArray_DATA(array));
}

int importNumpy() {
    // import_array1 makes this function return -1 with an error set when NumPy cannot be imported.
    import_array1(-1);
    return 0;
}

PyObject* chunkAsArray(const ky::chunk_data_t& chunk, PyObject* dtype, PyObject* base) {
    // The array owns the reference to `base` from the start, also when it is
    // refused.
    struct BaseReference {
        PyObject* object;
        ~BaseReference() { Py_XDECREF(object); }
    } held{base};
    // PyArray_DescrFromTypeObject reads its argument as a type object; only
    // NumPy scalar types are handed to it.
    if (!PyType_Check(dtype) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(dtype), &PyGenericArrType_Type))
        raise(PyExc_TypeError, "dtype must be a NumPy scalar type, such as numpy.uint8 or numpy.float64");
    // Runs before pdata is used, so a null address with a non-zero size never reaches NumPy.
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
    // For example 16 bytes with numpy.float64 (8 bytes) give 2 elements; 10 bytes raise
    // ValueError.
    if (chunk.size % static_cast<size_t>(itemSize) != 0) {
        Py_DECREF(descr);
        raise(PyExc_ValueError, "Buffer size does not match an integer number of elements for the given data type.");
    }
    npy_intp count = static_cast<npy_intp>(chunk.size / static_cast<size_t>(itemSize));
    int flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED;
    // The array is writable only when its bytes lie outside a read-only image, so NumPy refuses
    // writes into bytes or read-only memoryview sources.
    if (!isInReadOnlyImage(chunk.pdata)) flags |= NPY_ARRAY_WRITEABLE;
    // Steals the reference to descr; NumPy recomputes the alignment flag from
    // the address, so unaligned image bytes are not reported as aligned.
    PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, 1, &count, nullptr, chunk.pdata, flags, nullptr);
    // NumPy's own error is replaced by a RuntimeError.
    if (!array) {
        PyErr_Clear();
        raise(PyExc_RuntimeError, "Failed to create NumPy array");
    }
    // The array keeps what owns its bytes, like the view it came from.
    if (held.object) {
        PyObject* object = held.object;
        held.object = nullptr;
        if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), object) < 0) {
            Py_DECREF(array);
            raisePending();
        }
    }
    return array;
}

PyObject* fieldsAsDoubles(ky::NorlVectorDbFeature* feature, PyObject* ids) {
    // The result has one float64 per id, in the order of the ids.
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
    // The image check comes after both arrays are validated and before any field is written, so a
    // refused call changes nothing.
    refuseWriteIntoImage(feature->getAddress());
    feature->setFieldsFromDoubles(fieldIdData(ids), data, count);
}

namespace {

// The fewest bytes a row of the layer takes in its image: its fields, and the
// smallest geometry chunk of its type (a point of 16-bit codes, a line or
// polygon without parts, an opaque chunk's length).
size_t leastRowBytes(const ky::NorlVectorDbLayer* layer) {
    // A lower bound per row; layers of other geometry types count their fields alone.
    size_t chunk = 0;
    switch (layer->getGeometryType()) {
    case ky::gtPoint:
    case ky::gtAny:
        chunk = 4;
        break;
    case ky::gtLineString:
    case ky::gtPolygon:
        chunk = 2;
        break;
    default:
        break;
    }
    return layer->getFeatureByteSize() + chunk;
}

} // namespace

ky::u32 layerRows(const ky::NorlVectorDbLayer* layer, ky::u32 firstRow, PyObject* count, size_t imageBytes) {
    // With no count, every row from firstRow to the end is wanted.
    ky::u32 wanted = UINT32_MAX;
    if (count && count != Py_None) {
        // Accepts a Python int (bool included, as its subclass) or a NumPy integer scalar;
        // anything else is a TypeError.
        PyObject* number = PyLong_Check(count) ? Py_NewRef(count) : numpyScalarAsNumber(count, false);
        if (!number) {
            if (PyErr_Occurred()) raisePending();
            raise(PyExc_TypeError, "count must be an int or None");
        }
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
        Py_DECREF(number);
        if (value == -1 && PyErr_Occurred()) raisePending();
        if (overflow || value < 0 || value > static_cast<long long>(UINT32_MAX))
            raise(PyExc_OverflowError, "count must be None or an int from 0 to 4294967295");
        wanted = static_cast<ky::u32>(value);
    }
    const ky::u32 features = layer->getFeatureCount();
    // With 100 features, firstRow 90 and count 50 this gives 10 rows; a firstRow of 120 gives 0.
    const ky::u32 rows = firstRow >= features ? 0 : std::min(wanted, features - firstRow);
    // An explicit count is taken as it is; only the count the layer reports for itself is checked
    // against the image.
    if (count && count != Py_None) return rows;
    // The image bytes over the least bytes per row, but never below 65536 rows: a 1,000,000-byte
    // image with 20-byte rows gives 50,000, raised to 65536, so a layer claiming 70,000 rows
    // raises before a large array is allocated.
    const size_t holds = std::max<size_t>(imageBytes / std::max<size_t>(leastRowBytes(layer), 1), 65536);
    if (rows > holds) {
        PyErr_Format(PyExc_ValueError,
                     "the layer counts %u rows from row %u, more than its %zu-byte image can hold; read them in "
                     "blocks with count",
                     rows, firstRow, imageBytes);
        raisePending();
    }
    return rows;
}

PyObject* layerFieldsAsDoubles(const ky::NorlVectorDbLayer* layer, PyObject* ids, ky::u32 firstRow, PyObject* count,
                               size_t imageBytes) {
    const int width = fieldIdCount(ids);
    const ky::u32 rows = layerRows(layer, firstRow, count, imageBytes);
    PyObject* array = nullptr;
    double* values = newRowsArray(rows, width, array);
    const ky::u32* fields = fieldIdData(ids);
    layer->getFieldsAsDoubles(firstRow, rows, fields, width, values);
    return array;
}

ky::u32 layerFieldsInto(const ky::NorlVectorDbLayer* layer, PyObject* ids, PyObject* out, ky::u32 firstRow) {
    const int width = fieldIdCount(ids);
    npy_intp size = 0;
    double* values = outputData(out, size);
    // With no ids there are no rows to fill, and the division below would be by zero.
    if (width == 0) return 0;
    // Whole rows only: 10 elements and 3 ids give 3 rows, and the last element is left as it was.
    // The result is the row count the core reports.
    const ky::u32 rows = static_cast<ky::u32>(std::min<npy_intp>(size / width, UINT32_MAX));
    const ky::u32* fields = fieldIdData(ids);
    return layer->getFieldsAsDoubles(firstRow, rows, fields, width, values);
}

PyObject* layerPoints(const ky::NorlVectorDbLayer* layer, ky::u32 firstRow, PyObject* count, size_t imageBytes) {
    // Other layers give no rows, so their count allocates nothing.
    const bool pointLayer = layer->getGeometryType() == ky::gtPoint;
    // Other layers pass SIZE_MAX as image size, so the size check cannot raise for them, and their
    // rows are then forced to 0, giving an empty (0, 2) array.
    ky::u32 rows = layerRows(layer, firstRow, count, pointLayer ? imageBytes : SIZE_MAX);
    if (!pointLayer) rows = 0;
    PyObject* array = nullptr;
    ky::point2_t* points = reinterpret_cast<ky::point2_t*>(newRowsArray(rows, 2, array));
    layer->getPoints(firstRow, rows, points);
    return array;
}

ky::u32 layerPointsInto(const ky::NorlVectorDbLayer* layer, PyObject* out, ky::u32 firstRow) {
    npy_intp size = 0;
    ky::point2_t* points = reinterpret_cast<ky::point2_t*>(outputData(out, size));
    // Each point takes two doubles, so an odd element count leaves its last element unwritten.
    const ky::u32 rows = static_cast<ky::u32>(std::min<npy_intp>(size / 2, UINT32_MAX));
    return layer->getPoints(firstRow, rows, points);
}

PyObject* pointsAsArray(const std::vector<ky::point2_t>& points) {
    PyObject* array = nullptr;
    double* values = newRowsArray(static_cast<npy_intp>(points.size()), 2, array);
    // The copy is skipped for no points, whose data pointer may be null.
    if (!points.empty()) std::memcpy(values, points.data(), points.size() * sizeof(ky::point2_t));
    return array;
}

} // namespace norldb4py
