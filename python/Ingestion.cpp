#include "Ingestion.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "BufferView.h"
#include "NumpyApi.h"
#include "NumpyArrays.h"
#include "PythonErrors.h"
#include "PythonRef.h"

namespace norldb4py {
namespace {

// The value of `key` in `row` as a new reference, or null when it is
// missing. Any failed look-up counts as missing: a row that is not a dict,
// an unhashable key, an error raised while comparing keys.
PyObject* lookUp(PyObject* row, PyObject* key) {
    if (!PyDict_Check(row)) return nullptr;
    PyObject* value = PyDict_GetItemWithError(row, key);
    if (!value) {
        if (PyErr_Occurred()) PyErr_Clear();
        return nullptr;
    }
    Py_INCREF(value);
    return value;
}

// The keys and field ids of one push call, checked once, and the converted
// values of the row in progress. The keys are held by reference and the ids
// copied, so code that runs during the look-ups (a key's __eq__, a value's
// __float__) cannot pull them away under the loop.
class RowPusher {
public:
    RowPusher(PyObject* numericKeys, PyObject* numericIds, PyObject* stringKeys, PyObject* stringIds) {
        // A constructor that throws runs no destructor: the keys taken so far
        // are given back here.
        try {
            take(numericKeys, numericIds, "numeric_keys", "numeric_field_ids", m_numericKeys, m_numericIds);
            take(stringKeys, stringIds, "string_keys", "string_field_ids", m_stringKeys, m_stringIds);
            m_numbers.resize(m_numericKeys.size());
            m_texts.reserve(m_stringKeys.size());
            m_utf8.resize(m_stringKeys.size());
        } catch (...) {
            releaseKeys();
            throw;
        }
    }

    ~RowPusher() {
        releaseTexts();
        releaseKeys();
    }

    RowPusher(const RowPusher&) = delete;
    RowPusher& operator=(const RowPusher&) = delete;

    // Converts every value of the row, then adds the feature in one go.
    void push(ky::NorlVectorDbLayerBuild* layer, PyObject* row) {
        convert(row);
        layer->addFeatureBegin();
        for (size_t i = 0; i < m_numbers.size(); ++i) layer->setField(m_numericIds[i], m_numbers[i]);
        for (size_t j = 0; j < m_utf8.size(); ++j) layer->setField(m_stringIds[j], m_utf8[j]);
        layer->addFeatureEnd();
        releaseTexts();
    }

private:
    static void take(PyObject* keys, PyObject* ids, const char* keysName, const char* idsName,
                     std::vector<PyObject*>& keyList, std::vector<ky::u32>& idList) {
        if (!PyList_Check(keys)) {
            PyErr_Format(PyExc_TypeError, "%s must be a list", keysName);
            raisePending();
        }
        size_t count = 0;
        const ky::u32* data = uint32ArrayData(ids, count);
        size_t n = static_cast<size_t>(PyList_GET_SIZE(keys));
        if (!data || count < n) {
            PyErr_Format(PyExc_TypeError,
                         "%s must be a C-contiguous numpy uint32 array with at least as many "
                         "elements as %s",
                         idsName, keysName);
            raisePending();
        }
        idList.assign(data, data + n);
        keyList.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            PyObject* key = PyList_GET_ITEM(keys, static_cast<Py_ssize_t>(i));
            Py_INCREF(key);
            keyList.push_back(key);
        }
    }

    void convert(PyObject* row) {
        for (size_t i = 0; i < m_numericKeys.size(); ++i) {
            Ref value(lookUp(row, m_numericKeys[i]));
            PyObject* v = value.get();
            double number = 0.0;
            if (!v || v == Py_None) {
                number = 0.0;
            } else if (PyFloat_Check(v)) {
                number = PyFloat_AS_DOUBLE(v);
            } else {
                number = PyLong_Check(v) ? PyLong_AsDouble(v) : PyFloat_AsDouble(v);
                if (number == -1.0 && PyErr_Occurred()) raisePending();
            }
            m_numbers[i] = number;
        }
        for (size_t j = 0; j < m_stringKeys.size(); ++j) {
            PyObject* v = lookUp(row, m_stringKeys[j]);
            if (!v || v == Py_None) {
                Py_XDECREF(v);
                m_utf8[j] = "";
                continue;
            }
            // Held until the feature is added: the text lives in the str.
            m_texts.push_back(v);
            if (!PyUnicode_Check(v)) {
                PyErr_Format(PyExc_TypeError, "the value of the text key %R must be a str or None, not %.200s",
                             m_stringKeys[j], Py_TYPE(v)->tp_name);
                raisePending();
            }
            m_utf8[j] = PyUnicode_AsUTF8AndSize(v, nullptr);
            if (!m_utf8[j]) raisePending();
        }
    }

    void releaseTexts() {
        for (PyObject* text : m_texts) Py_DECREF(text);
        m_texts.clear();
    }

    void releaseKeys() {
        for (PyObject* key : m_numericKeys) Py_DECREF(key);
        for (PyObject* key : m_stringKeys) Py_DECREF(key);
        m_numericKeys.clear();
        m_stringKeys.clear();
    }

    std::vector<PyObject*> m_numericKeys;
    std::vector<ky::u32> m_numericIds;
    std::vector<PyObject*> m_stringKeys;
    std::vector<ky::u32> m_stringIds;
    std::vector<double> m_numbers;
    std::vector<PyObject*> m_texts;
    std::vector<const char*> m_utf8;
};

void requireCounter(PyObject* counter) {
    if (!int64CounterData(counter))
        raise(PyExc_TypeError, "counter must be a writable numpy int64 array with at least one element");
}

// Element 0 of the counter, found again for every feature: code run by the
// look-ups may have resized the array.
void countFeature(PyObject* counter) {
    if (std::int64_t* count = int64CounterData(counter)) ++*count;
}

// The element type of a buffer, from its struct format: 'u' unsigned, 'i'
// signed, 'f' floating point (0 for anything else), and the byte size.
struct ElementType {
    char kind = 0;
    size_t size = 0;
    std::string format;

    // As NumPy names it (uint32, float64), or the struct format itself.
    std::string name() const {
        if (kind == 'u') return "uint" + std::to_string(8 * size);
        if (kind == 'i') return "int" + std::to_string(8 * size);
        if (kind == 'f') return "float" + std::to_string(8 * size);
        return "format '" + format + "'";
    }
};

ElementType elementType(const Py_buffer& view) {
    ElementType t;
    t.format = view.format ? view.format : "B";
    std::string code = t.format;
    // Native or little-endian order: the order of the machine, which is what
    // the core reads.
    if (!code.empty() && (code[0] == '@' || code[0] == '=' || code[0] == '<')) code.erase(0, 1);
    t.size = static_cast<size_t>(view.itemsize);
    if (code.size() != 1) return t;
    switch (code[0]) {
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
        t.kind = 'u';
        break;
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
        t.kind = 'i';
        break;
    case 'e':
    case 'f':
    case 'd':
        t.kind = 'f';
        break;
    default:
        break;
    }
    return t;
}

// The element type a numeric field stores (kind 0 for the others).
ElementType storedElementType(unsigned int fieldType) {
    ElementType t;
    switch (fieldType) {
    case ky::ftU8:
    case ky::ftU8n:
        t.kind = 'u';
        t.size = 1;
        break;
    case ky::ftU16:
    case ky::ftU16n:
        t.kind = 'u';
        t.size = 2;
        break;
    case ky::ftU32:
        t.kind = 'u';
        t.size = 4;
        break;
    case ky::ftI32:
        t.kind = 'i';
        t.size = 4;
        break;
    case ky::ftF32:
        t.kind = 'f';
        t.size = 4;
        break;
    case ky::ftF64:
        t.kind = 'f';
        t.size = 8;
        break;
    default:
        break;
    }
    return t;
}

} // namespace

void pushFromDict(ky::NorlVectorDbLayerBuild* layer, PyObject* row, PyObject* numericKeys, PyObject* numericIds,
                  PyObject* stringKeys, PyObject* stringIds) {
    RowPusher pusher(numericKeys, numericIds, stringKeys, stringIds);
    pusher.push(layer, row);
}

void pushFromDictCounted(ky::NorlVectorDbLayerBuild* layer, PyObject* numericKeys, PyObject* numericIds,
                         PyObject* stringKeys, PyObject* stringIds, PyObject* counter, PyObject* row) {
    RowPusher pusher(numericKeys, numericIds, stringKeys, stringIds);
    requireCounter(counter);
    pusher.push(layer, row);
    countFeature(counter);
}

void pushManyFromDictsCounted(ky::NorlVectorDbLayerBuild* layer, PyObject* numericKeys, PyObject* numericIds,
                              PyObject* stringKeys, PyObject* stringIds, PyObject* counter, PyObject* rows) {
    RowPusher pusher(numericKeys, numericIds, stringKeys, stringIds);
    requireCounter(counter);
    if (!PyList_Check(rows)) raise(PyExc_TypeError, "rows must be a list");
    Py_INCREF(rows);
    Ref rowList(rows);
    // The length is read again for every row: the list may change while the
    // look-ups run code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows); ++i) {
        PyObject* row = PyList_GET_ITEM(rows, i);
        Py_INCREF(row);
        Ref held(row);
        pusher.push(layer, row);
        countFeature(counter);
    }
}

void setStringColumnFromSequence(ky::NorlVectorDbLayerBuild* layer, unsigned int field, PyObject* texts) {
    // A list or tuple is used as it is, any other iterable read into a list.
    Ref sequence(PySequence_Fast(texts, "Expected a sequence of str or None"));
    if (!sequence.get()) raisePending();
    Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
    if (static_cast<unsigned long long>(count) > UINT_MAX)
        raise(PyExc_ValueError, "Too many items for a string column");
    PyObject** items = PySequence_Fast_ITEMS(sequence.get());
    std::vector<ky::utf8_view_t> views(static_cast<size_t>(count));
    // Nothing below runs Python code, so the items and their UTF-8 forms stay
    // as they are until the column is set.
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = items[i];
        ky::utf8_view_t& view = views[static_cast<size_t>(i)];
        if (item == Py_None) {
            view.data = "";
            view.len = 0;
            continue;
        }
        if (!PyUnicode_Check(item)) raise(PyExc_TypeError, "Expected a sequence of str or None");
        Py_ssize_t length = 0;
        view.data = PyUnicode_AsUTF8AndSize(item, &length);
        if (!view.data) raisePending();
        if (static_cast<unsigned long long>(length) > 0xFFFFFFFFull)
            raise(PyExc_ValueError, "String item is too large");
        view.len = static_cast<ky::u32>(length);
    }
    layer->setStringColumnFromViews(field, views.data(), static_cast<unsigned int>(count), nullptr);
}

void setStringColumnBulk(ky::NorlVectorDbLayerBuild* layer, unsigned int field, PyObject* offsets, PyObject* data) {
    BufferView offsetView;
    offsetView.acquire(offsets, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT, PyExc_TypeError,
                       "Expected a buffer for uint32 offsets");
    if (offsetView.size() % 4 != 0) raise(PyExc_ValueError, "Offset buffer size must be a multiple of 4 bytes");
    // An int64 array from numpy.cumsum would be read as twice as many offsets.
    const ElementType given = elementType(offsetView.view());
    if (given.kind != 'u' || given.size != 4) {
        PyErr_Format(PyExc_TypeError, "offsets must be uint32, not %s", given.name().c_str());
        raisePending();
    }
    BufferView bytes;
    bytes.acquire(data, PyBUF_SIMPLE, PyExc_TypeError, "Expected a buffer for UTF-8 data bytes");
    size_t count = offsetView.size() / 4;
    if (count > UINT_MAX) raise(PyExc_ValueError, "Offset buffer holds more than 4294967295 offsets");
    const std::uint64_t rows = layer->getFeatureCount();
    if (count != rows + 1) {
        PyErr_Format(PyExc_ValueError,
                     "%zu offsets for a layer of %llu rows: a string column takes one more than the rows", count,
                     static_cast<unsigned long long>(rows));
        raisePending();
    }
    // The core reads the offsets as unsigned ints; bytes at an address that
    // does not suit them (a sliced memoryview) are copied to one that does.
    const unsigned int* offsetData = static_cast<const unsigned int*>(offsetView.data());
    std::vector<unsigned int> aligned;
    if (reinterpret_cast<std::uintptr_t>(offsetData) % alignof(unsigned int) != 0) {
        aligned.resize(count);
        std::memcpy(aligned.data(), offsetView.data(), count * 4);
        offsetData = aligned.data();
    }
    // The core ignores a column it cannot take; here that is an error, so
    // that a call that stores nothing never looks like one that did.
    if (layer->getFieldType(field) != ky::ftSTR) {
        PyErr_Format(PyExc_ValueError, "field %u is not a text field, it has no string column", field);
        raisePending();
    }
    if (offsetData[0] != 0) raise(PyExc_ValueError, "the first offset of a string column must be 0");
    for (size_t i = 1; i < count; ++i) {
        if (offsetData[i] < offsetData[i - 1]) {
            PyErr_Format(PyExc_ValueError, "offsets decrease at entry %zu (%u after %u)", i, offsetData[i],
                         offsetData[i - 1]);
            raisePending();
        }
    }
    if (offsetData[count - 1] != bytes.size()) {
        PyErr_Format(PyExc_ValueError, "the last offset (%u) is not the length of the text bytes (%zu)",
                     offsetData[count - 1], bytes.size());
        raisePending();
    }
    if (bytes.size() > 0xFFFFFFFFull) raise(PyExc_ValueError, "a string column holds at most 4294967295 bytes");
    layer->setStringColumnBulk(field, offsetData, static_cast<unsigned int>(count),
                               static_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void setNumericColumnBulk(ky::NorlVectorDbLayerBuild* layer, unsigned int field, PyObject* values) {
    BufferView view;
    view.acquire(values, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT, PyExc_TypeError,
                 "Expected a contiguous buffer-compatible object.");
    // The bytes are taken in the field's stored type: values of another type
    // would be reinterpreted byte by byte, or not fit and be ignored.
    const ElementType stored = storedElementType(layer->getFieldType(field));
    const ElementType given = elementType(view.view());
    if (stored.kind == 0) {
        PyErr_Format(PyExc_TypeError, "field %u stores no numbers a column of %s values could set", field,
                     given.name().c_str());
        raisePending();
    }
    if (given.kind != stored.kind || given.size != stored.size) {
        PyErr_Format(PyExc_TypeError, "field %u stores %s, not %s", field, stored.name().c_str(), given.name().c_str());
        raisePending();
    }
    const std::uint64_t rows = layer->getFeatureCount();
    const std::uint64_t count = view.size() / stored.size;
    if (count != rows) {
        PyErr_Format(PyExc_ValueError, "%llu values for a layer of %llu rows", static_cast<unsigned long long>(count),
                     static_cast<unsigned long long>(rows));
        raisePending();
    }
    layer->setNumericColumnBulk(field, view.data(), view.size());
}

void setFieldListNumeric(ky::NorlVectorDbLayerBuild* layer, unsigned int field, PyObject* values) {
    BufferView view;
    view.acquire(values, PyBUF_SIMPLE, PyExc_TypeError, "Expected a buffer (bytes, bytearray, memoryview, ndarray)");
    if (view.size() > 0xFFFFFFFFull) raise(PyExc_ValueError, "List buffer is larger than 4294967295 bytes");
    layer->set_field_list_numeric(field, view.data(), static_cast<unsigned int>(view.size()));
}

GeometryParts geometryParts(PyObject* points, PyObject* partLengths) {
    // The vertices are read as point2_t, two doubles each: a C-contiguous,
    // aligned float64 array in machine byte order holds exactly that.
    const bool plain = isPlainArray(points, NPY_FLOAT64);
    PyArrayObject* array = reinterpret_cast<PyArrayObject*>(points);
    const int dims = plain ? PyArray_NDIM(array) : 0;
    if (!plain || !((dims == 2 && PyArray_DIM(array, 1) == 2) || (dims == 1 && PyArray_DIM(array, 0) % 2 == 0)))
        raise(PyExc_TypeError, "points must be a C-contiguous numpy float64 array of shape (n, 2) or (2n,)");
    size_t parts = 0;
    const ky::u32* lengths = uint32ArrayData(partLengths, parts);
    if (!lengths) raise(PyExc_TypeError, "part_lengths must be a C-contiguous numpy uint32 array");
    if (parts > 0xFFFFFFFFu) raise(PyExc_ValueError, "part_lengths has more elements than 32 bits can count");
    const size_t available = static_cast<size_t>(PyArray_SIZE(array)) / 2;
    size_t vertices = 0;
    for (size_t k = 0; k < parts && vertices <= available; ++k) vertices += lengths[k];
    if (vertices > available) raise(PyExc_ValueError, "part_lengths add up to more vertices than points holds");
    GeometryParts g;
    g.points = available ? static_cast<const ky::point2_t*>(PyArray_DATA(array)) : nullptr;
    g.lengths = parts ? lengths : nullptr;
    g.count = static_cast<ky::u32>(parts);
    return g;
}

} // namespace norldb4py
