// The reader: KyDatabase, KyLayerTable and KyFeature.

%{
#include <algorithm>

#include "GeometryArrays.h"

namespace norldb4py {

// Wide texts in the image are 16-bit units ending with a zero unit, possibly
// unaligned; one character per unit, surrogates left unpaired.
static PyObject* wideTextToStr(const u16* text) {
    if (!text) Py_RETURN_NONE;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    std::vector<Py_UCS2> units;
    for (;;) {
        u16 unit;
        std::memcpy(&unit, bytes + 2 * units.size(), sizeof unit);
        if (unit == 0) break;
        units.push_back(unit);
    }
    return PyUnicode_FromKindAndData(PyUnicode_2BYTE_KIND, units.data(), static_cast<Py_ssize_t>(units.size()));
}

// Name, type, minimum and maximum of a field; a field id beyond the last
// gives None and zeros.
struct FieldDefinition {
    const char* name = nullptr;
    ky::FieldTypeEnum type = static_cast<ky::FieldTypeEnum>(0);
    double min = 0.0;
    double max = 0.0;
};

static FieldDefinition fieldDefinition(const ky::NorlVectorDbLayer* layer, unsigned int field) {
    FieldDefinition d;
    d.name = layer->getFieldDefn(field, d.type, d.min, d.max);
    if (!d.name) d = FieldDefinition();
    return d;
}

static PyObject* textOrNone(const char* text) {
    if (!text) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "surrogateescape");
}

// The UTF-8 bytes of a string view as str, bytes that are not UTF-8 kept as
// lone surrogates like textOrNone; None for a view without data.
static PyObject* viewTextOrNone(const ky::chunk_data_t& view) {
    if (!view.pdata) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(view.pdata), static_cast<Py_ssize_t>(view.size),
                                "surrogateescape");
}

// The texts of a field in rows firstRow.. (see layerRows), one str or None
// per row, read a block of string views at a time. Every entry of a string
// column is a text, the empty ones too, whether or not the column holds any
// bytes (a column of empty texts has no data address).
// `views(done, n, out)` reads the views of n rows from the done-th on.
template <typename Views>
static PyObject* stringsOfViews(const ky::NorlVectorDbLayer* layer, u32 field, u32 rows, Views views) {
    const bool column = layer->getStringColumnOffsets(field).size != 0;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows));
    if (!list) raisePending();
    constexpr u32 kBlock = 1024;
    ky::chunk_data_t view[kBlock];
    for (u32 done = 0; done < rows;) {
        const u32 got = views(done, std::min(kBlock, rows - done), view);
        for (u32 i = 0; i < got; ++i) {
            PyObject* text = column && view[i].size == 0 ? PyUnicode_FromStringAndSize("", 0)
                                                         : viewTextOrNone(view[i]);
            if (!text) {
                Py_DECREF(list);
                raisePending();
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(done + i), text);
        }
        if (got == 0) {
            // The list must not keep empty slots.
            Py_DECREF(list);
            raise(PyExc_RuntimeError, "the layer gave fewer rows than it counts");
        }
        done += got;
    }
    return list;
}

static PyObject* layerStrings(const ky::NorlVectorDbLayer* layer, u32 field, u32 firstRow, PyObject* count,
                              size_t imageBytes) {
    const u32 rows = layerRows(layer, firstRow, count, imageBytes);
    return stringsOfViews(layer, field, rows, [=](u32 done, u32 n, ky::chunk_data_t* out) {
        return layer->getFieldAsStringViews(field, firstRow + done, n, out);
    });
}

// The same for the listed rows.
static PyObject* layerStringsOfRows(const ky::NorlVectorDbLayer* layer, u32 field, const std::vector<u32>& rows) {
    return stringsOfViews(layer, field, static_cast<u32>(rows.size()), [&](u32 done, u32 n, ky::chunk_data_t* out) {
        return layer->getFieldAsStringViewsOfRows(field, rows.data() + done, n, out);
    });
}

// The byte size of the image a layer was taken from (through the layer's
// lease on its database): what bounds the rows a read "to the end" may
// allocate for. SIZE_MAX for a layer without one.
static size_t imageBytesOf(PyObject* layerPointer) {
    SwigPyObject* object = pointerObject(layerPointer);
    Owner* owner = object ? leasedOwner(object) : nullptr;
    SwigPyObject* handle = owner ? reinterpret_cast<SwigPyObject*>(ownerHandle(owner)) : nullptr;
    if (!handle || handle->ty != SWIGTYPE_p_ky__NorlVectorDb || !handle->ptr) return SIZE_MAX;
    return static_cast<ky::NorlVectorDb*>(handle->ptr)->buffer().size;
}

} // namespace norldb4py
%}

%rename(KyDatabase) ky::NorlVectorDb;
%rename(KyLayerTable) ky::NorlVectorDbLayer;
%rename(KyFeature) ky::NorlVectorDbFeature;

%rename(get_layer_count) getLayerCount;
%rename(get_layer) getLayer;
%rename(get_geometry_type) getGeometryType;
%rename(get_field_count) getFieldCount;
%rename(get_field_offset) getFieldOffset;
%rename(get_feature_byte_size) getFeatureByteSize;
%rename(get_feature_count) getFeatureCount;
%rename(get_coordinate_format) getCoordinateFormat;
%rename(has_feature_boxes) hasFeatureBoxes;
%rename(get_geometry_like_chunk) getGeometryLikeChunk;
%rename(get_field_as_float) getFieldAsFloat;
%rename(get_field_as_int) getFieldAsInt;
%rename(get_field_as_string) getFieldAsString;
%rename(get_field_as_string_view) getFieldAsStringView;
%rename(get_string_column_offsets) getStringColumnOffsets;
%rename(get_string_column_data) getStringColumnData;
%rename(get_field_as_ref) getFieldAsFeatureRef;
%rename(get_field_as_list_view) getFieldAsListView;
%rename(get_field_list_size) getFieldListSize;
%rename(get_field_list_ref_at) getFieldListRefAt;
%rename(set_feature_cookie) setFeatureCookie;
%rename(get_feature_cookie) getFeatureCookie;
%rename(get_address) getAddress;
%rename(tryGetFeature) tryGetFeatureAt;
%rename(set_field) ky::NorlVectorDbFeature::setField;

// Databases come from the loaders; layers and features belong to their
// database and are never destroyed from Python.
%nodefaultctor ky::NorlVectorDb;
%nodefaultctor ky::NorlVectorDbFeature;
%nodefaultdtor ky::NorlVectorDbLayer;
%nodefaultdtor ky::NorlVectorDbFeature;

// A sink of None would be written through; a layer needs its state.
NORLDB4PY_NONNULL(ky::GeometryReturn* sink, ky::NorlVectorDbLayer::Impl* impl)

// Docstrings of the classes below: the help() text at run time, and copied
// from there into the type stubs (python/norldb4py/core/__init__.pyi) by
// scripts/stub_docstrings.py, which CI checks.
%feature("docstring") ky::NorlVectorDb "
A loaded image, read in place.

Hand it to Python with `db.this.acquire()` to have it freed with the last
reference to it or to anything taken from it; otherwise end it with
`_norldb4py.delete_KyDatabase(db)`, which raises BufferError while layers,
features, references, views or arrays taken from it live.
";
%feature("docstring") ky::NorlVectorDb::load "
Reads the image file into memory the database owns, letting other threads run meanwhile;
None when it is no valid image.
";
%feature("docstring") ky::NorlVectorDb::getLayer "Layer `index` in image order; every call returns a new object over the same layer (one cursor).";
%feature("docstring") ky::NorlVectorDb::tryGetFeature "The referenced feature, or None when the reference leads nowhere.";
%feature("docstring") ky::NorlVectorDb::load_xbuffer "
Loads a database over the bytes of any object with the buffer protocol,
without copying them.

Returns a borrowed KyDatabase, or None when the bytes hold no valid image.
The database keeps the object and its buffer view until the database is
destroyed (delete_KyDatabase, or the death of its Python object after
acquire()): the bytes stay alive, and a bytearray cannot be resized under it.
Layers, features, references, views and arrays taken from the database keep
it alive in turn; delete_KyDatabase raises BufferError while they live.

Read-only buffers stay unchanged. The image of a read-only buffer (bytes, a
read-only memoryview) is read in place and every write into it is refused
with TypeError: set_field, set_fields_from_doubles and setFieldsFromDoubles
of its features and setting the attributes of its KyFeatureRefs; as_array
over its bytes gives read-only arrays. Load from a writable buffer (a
bytearray) to write into an image in place.
";
%feature("docstring") ky::NorlVectorDb::buffer "The whole image.";
%feature("docstring") ky::NorlVectorDb::~NorlVectorDb "
Destroys a database from `KyDatabase.load` or `load_xbuffer` and everything it owns; BufferError
while layers, features, references, views or arrays taken from it live.
";
%feature("docstring") ky::NorlVectorDbLayer "
One layer of a loaded image: metadata, a cursor over its features and
reads of the feature under the cursor. Field arguments are field indexes.
";
%feature("docstring") ky::NorlVectorDbLayer::getGeometryType "`gtPoint`, `gtLineString`, `gtPolygon`, `gtAny` or `gtNone`.";
%feature("docstring") ky::NorlVectorDbLayer::rewind "Puts the cursor before the first feature.";
%feature("docstring") ky::NorlVectorDbLayer::next "Moves to the next feature; False after the last.";
%feature("docstring") ky::NorlVectorDbLayer::row "The feature under the cursor, -1 before the first.";
%feature("docstring") ky::NorlVectorDbLayer::fetchGeometry "Decodes the geometry of the feature under the cursor into `sink`.";
%feature("docstring") ky::NorlVectorDbLayer::getGeometryLikeChunk "The raw geometry chunk of the feature under the cursor.";
%feature("docstring") ky::NorlVectorDbLayer::getFieldAsFloat "Any numeric field (normalised fields dequantised); NaN for other types.";
%feature("docstring") ky::NorlVectorDbLayer::getFieldAsString "A string-table text; None for string columns (use `get_field_as_string_view`).";
%feature("docstring") ky::NorlVectorDbLayer::getFieldAsStringView "The UTF-8 bytes of a text field or a string-column entry, without a copy.";
%feature("docstring") ky::NorlVectorDbLayer::getStringColumnOffsets "The whole offsets area of a string column (uint32, one more than the features).";
%feature("docstring") ky::NorlVectorDbLayer::getStringColumnData "The whole data area of a string column.";
%feature("docstring") ky::NorlVectorDbLayer::getFieldAsFeatureRef "The reference stored in the row (inside the image).";
%feature("docstring") ky::NorlVectorDbLayer::tryGetFeatureAt "A handle on feature `index` that reads without moving the cursor.";
%feature("docstring") ky::NorlVectorDbLayer::get_field_defn "[name, type, range minimum, range maximum].";
%feature("docstring") ky::NorlVectorDbLayer::get_extent "[min x, min y, max x, max y].";
%feature("docstring") ky::NorlVectorDbLayer::get_fields_into "
Fills `out` with the values of the fields in `field_ids` (a numpy uint32
array) of the rows from `first_row` on, as get_fields_into of each row's
feature gives them.

`out` is a writable C-contiguous float64 array of any shape, read as rows of
len(field_ids) values: out.size // len(field_ids) rows, cut at the feature
count. Returns the number of rows written (0 from a first_row at or past the
end, or for no field ids); the rest of `out` is left as it was. The cursor
does not move.
";
%feature("docstring") ky::NorlVectorDbLayer::get_fields_as_doubles "
The values of the fields in `field_ids` (a numpy uint32 array) as a new
float64 array of shape (rows, len(field_ids)): `count` rows from `first_row`
(every row to the end for None), cut at the feature count, or the `rows`
given (an integer array such as rows_in_box returns, in its order; IndexError
for a row outside the layer).
";
%feature("docstring") ky::NorlVectorDbLayer::get_points "
The points of a point layer as a new float64 array of shape (rows, 2): x and
y of `count` rows from `first_row` (every row to the end for None), cut at
the feature count, or of the `rows` given (an integer array, in its order;
IndexError for a row outside the layer); NaN, NaN for a row without a point.
Shape (0, 2) for any other layer.
";
%feature("docstring") ky::NorlVectorDbLayer::getCoordinateFormat "The coordinate format of the layer's vertices (`cfF32` .. `cfTx32`), as stored.";
%feature("docstring") ky::NorlVectorDbLayer::hasFeatureBoxes "True when the layer's line or polygon geometries carry a 16-bit box.";
%feature("docstring") ky::NorlVectorDbLayer::get_geometries "
The geometries of `count` rows from `first_row` (every row to the end for
None, cut at the feature count), or of the `rows` given (an integer array,
in its order; IndexError for a row outside the layer), as the ragged arrays
shapely.from_ragged_array takes: (geometry_type, coords, offsets).

geometry_type is an int, a shapely.GeometryType value: 0 (POINT) for a point
layer, 5 (MULTILINESTRING) for a line-string layer, 6 (MULTIPOLYGON) for a
polygon layer. coords is a new float64 array of shape (n, 2), every vertex
the value fetchGeometry gives. offsets is a tuple of new int64 arrays,
innermost first: () for points, (line offsets into coords, row offsets into
lines) for line strings, (ring offsets into coords, polygon offsets into
rings, row offsets into polygons) for polygons. A row without geometry is an
empty geometry (NaN, NaN for a point); with `with_missing=True` a fourth item,
a bool array, is True for those rows. ValueError for a layer of another
geometry type. The interpreter is released while the library decodes; the
database is busy meanwhile (RuntimeError for calls on it from other threads).
";
%feature("docstring") ky::NorlVectorDbLayer::rows_in_box "
The rows whose geometry's bounds meet the box [minx, maxx] x [miny, maxy]
(edges included), ascending, as a new uint32 array. Where the layer keeps
16-bit boxes they are used and may return a row whose exact bounds miss the
box; `exact=True` uses the decoded vertices. The first query builds the
layer's index. The interpreter is released meanwhile, the database busy.
";
%feature("docstring") ky::NorlVectorDbLayer::get_points_into "
Fills `out`, a writable C-contiguous float64 array read as rows of x and y,
with the points of a point layer from `first_row` on, as get_points gives
them. Returns the number of rows written: 0 for any other layer.
";
%feature("docstring") ky::NorlVectorDbLayer::get_strings "
The text of `field` in `count` rows from `first_row` (every row to the end
for None), cut at the feature count: one str per row, decoded from UTF-8 with
bytes that are not UTF-8 kept as lone surrogates (surrogateescape), or None
where the row has no text (not a text field, an index outside the string
table). An empty entry of a string column is \"\". With `rows` (an integer
array, in its order) the texts of those rows; IndexError for a row outside
the layer.
";
%feature("docstring") ky::NorlVectorDbFeature "A handle on one feature row of a loaded layer; owned by the layer.";
%feature("docstring") ky::NorlVectorDbFeature::setField "Overwrites a fixed-width number, or a reference (to `value`), in the image in place.";
%feature("docstring") ky::NorlVectorDbFeature::get_fields_as_doubles "The numeric fields `field_ids` of this feature as a new float64 array.";
%feature("docstring") ky::NorlVectorDbFeature::get_fields_into "Like `get_fields_as_doubles`, into `out` (C-contiguous, at least as long as `field_ids`).";

namespace ky {

class NorlVectorDbLayer;
class NorlVectorDbFeature;

class NorlVectorDb {
public:
    ~NorlVectorDb();
    u32 getLayerCount();
    NorlVectorDbLayer* getLayer(unsigned int index);
    NorlVectorDbFeature* tryGetFeature(NorlVectorDbFeatureRef* ref);
    chunk_data_t buffer();
};

class NorlVectorDbLayer {
public:
    class Impl;
    NorlVectorDbLayer(Impl* impl);
    const char* name();
    GeometryLikeEnum getGeometryType();
    CoordinateFormatEnum getCoordinateFormat();
    bool hasFeatureBoxes();
    u32 getFieldCount();
    size_t getFieldOffset(unsigned int field);
    size_t getFeatureByteSize();
    u32 getFeatureCount();
    void rewind();
    bool next();
    int row();
    void fetchGeometry(GeometryReturn* sink);
    chunk_data_t getGeometryLikeChunk();
    double getFieldAsFloat(u32 field);
    int getFieldAsInt(u32 field);
    const char* getFieldAsString(u32 field);
    chunk_data_t getFieldAsStringView(u32 field);
    chunk_data_t getStringColumnOffsets(u32 field);
    chunk_data_t getStringColumnData(u32 field);
    NorlVectorDbFeatureRef* getFieldAsFeatureRef(u32 field);
    void* setFeatureCookie(void* cookie);
    void* getFeatureCookie();
    NorlVectorDbFeature* tryGetFeatureAt(u32 index);
    void getExtent(double& minx, double& miny, double& maxx, double& maxy);
};

class NorlVectorDbFeature {
public:
    NorlVectorDbLayer* layer();
    void fetchGeometry(GeometryReturn* sink);
    chunk_data_t getGeometryLikeChunk();
    double getFieldAsFloat(u32 field);
    int getFieldAsInt(u32 field);
    const char* getFieldAsString(u32 field);
    chunk_data_t getFieldAsStringView(u32 field);
    NorlVectorDbFeatureRef* getFieldAsFeatureRef(u32 field);
    chunk_data_t getFieldAsListView(u32 field);
    u32 getFieldListSize(u32 field);
    NorlVectorDbFeatureRef* getFieldListRefAt(u32 field, u32 index);
    void* setFeatureCookie(void* cookie);
    void* getFeatureCookie();
    void* getAddress();
};

} // namespace ky




%extend ky::NorlVectorDb {
    // The file is read with other threads free to run: reading touches no
    // Python object, and a slow or blocking file (a FIFO, a network mount)
    // must not stop them.
    static ky::NorlVectorDb* load(const char* path) {
        norldb4py::DetachedFromInterpreter detached;
        return ky::NorlVectorDb::load(path);
    }
    static ky::NorlVectorDb* load_xbuffer(PyObject* buffer) {
        return norldb4py::loadImageFromBuffer(buffer);
    }
}

%define NORLDB4PY_TEXT_READERS(Class)
%extend Class {
    PyObject* get_field_as_wstring(u32 field) {
        return norldb4py::wideTextToStr($self->getFieldAsWString(field));
    }
}
%enddef

NORLDB4PY_TEXT_READERS(ky::NorlVectorDbLayer)
NORLDB4PY_TEXT_READERS(ky::NorlVectorDbFeature)


%feature("kwargs") ky::NorlVectorDbLayer::get_fields_into;
%feature("kwargs") ky::NorlVectorDbLayer::get_fields_as_doubles;
%feature("kwargs") ky::NorlVectorDbLayer::get_points;
%feature("kwargs") ky::NorlVectorDbLayer::get_points_into;
%feature("kwargs") ky::NorlVectorDbLayer::get_strings;
%feature("kwargs") ky::NorlVectorDbLayer::get_geometries;
%feature("kwargs") ky::NorlVectorDbLayer::rows_in_box;






%extend ky::NorlVectorDbLayer {
    // Batch reads of many rows per call (NumpyArrays.h, layerStrings above).
    u32 get_fields_into(PyObject* field_ids, PyObject* out, u32 first_row = 0) {
        return norldb4py::layerFieldsInto($self, field_ids, out, first_row);
    }
    PyObject* get_fields_as_doubles(PyObject* self_pointer, PyObject* field_ids, u32 first_row = 0,
                                    PyObject* count = nullptr, PyObject* rows = nullptr) {
        if (rows && rows != Py_None)
            return norldb4py::layerFieldsOfRows($self, field_ids, norldb4py::rowNumbers(rows, $self->getFeatureCount()));
        return norldb4py::layerFieldsAsDoubles($self, field_ids, first_row, count,
                                               norldb4py::imageBytesOf(self_pointer));
    }
    PyObject* get_points(PyObject* self_pointer, u32 first_row = 0, PyObject* count = nullptr,
                         PyObject* rows = nullptr) {
        if (rows && rows != Py_None)
            return norldb4py::layerPointsOfRows($self, norldb4py::rowNumbers(rows, $self->getFeatureCount()));
        return norldb4py::layerPoints($self, first_row, count, norldb4py::imageBytesOf(self_pointer));
    }
    // Whole blocks of geometry and the rows in a box (GeometryArrays.h), with
    // the interpreter released and the database busy meanwhile.
    PyObject* get_geometries(PyObject* self_pointer, u32 first_row = 0, PyObject* count = nullptr,
                             PyObject* rows = nullptr, bool with_missing = false) {
        std::vector<u32> listed;
        const bool byRows = rows && rows != Py_None;
        u32 n = 0;
        if (byRows)
            listed = norldb4py::rowNumbers(rows, $self->getFeatureCount());
        else
            n = norldb4py::layerRows($self, first_row, count, norldb4py::imageBytesOf(self_pointer));
        norldb4py::BusyScope busy(self_pointer, "get_geometries");
        return norldb4py::layerGeometries($self, first_row, n, byRows ? &listed : nullptr, with_missing);
    }
    PyObject* rows_in_box(PyObject* self_pointer, double minx, double miny, double maxx, double maxy,
                          bool exact = false) {
        norldb4py::BusyScope busy(self_pointer, "rows_in_box");
        return norldb4py::layerRowsInBox($self, minx, miny, maxx, maxy, exact);
    }
    u32 get_points_into(PyObject* out, u32 first_row = 0) {
        return norldb4py::layerPointsInto($self, out, first_row);
    }
    PyObject* get_strings(PyObject* self_pointer, u32 field, u32 first_row = 0, PyObject* count = nullptr,
                          PyObject* rows = nullptr) {
        if (rows && rows != Py_None)
            return norldb4py::layerStringsOfRows($self, field, norldb4py::rowNumbers(rows, $self->getFeatureCount()));
        return norldb4py::layerStrings($self, field, first_row, count, norldb4py::imageBytesOf(self_pointer));
    }

    // [name, type, range minimum, range maximum]
    PyObject* get_field_defn(unsigned int field) {
        norldb4py::FieldDefinition d = norldb4py::fieldDefinition($self, field);
        PyObject* name = norldb4py::textOrNone(d.name);
        if (!name) return nullptr;
        return Py_BuildValue("[Nidd]", name, static_cast<int>(d.type), d.min, d.max);
    }
    PyObject* getFieldName(unsigned int field) {
        return norldb4py::textOrNone(norldb4py::fieldDefinition($self, field).name);
    }
    ky::FieldTypeEnum getFieldType(unsigned int field) {
        return norldb4py::fieldDefinition($self, field).type;
    }
    // [minimum x, minimum y, maximum x, maximum y]
    PyObject* get_extent() {
        double e[4];
        $self->getExtent(e[0], e[1], e[2], e[3]);
        return Py_BuildValue("[dddd]", e[0], e[1], e[2], e[3]);
    }
    ky::aabbox_t getAABBox() {
        double e[4];
        $self->getExtent(e[0], e[1], e[2], e[3]);
        ky::aabbox_t box;
        box.minEdge = ky::point2_t::make(e[0], e[1]);
        box.maxEdge = ky::point2_t::make(e[2], e[3]);
        return box;
    }
}

// In-place writes into the feature's row, refused for an image loaded from a
// read-only buffer.
%extend ky::NorlVectorDbFeature {
    void setField(u32 field, double value) {
        norldb4py::refuseWriteIntoImage($self->getAddress());
        $self->setField(field, value);
    }
    void setField(u32 field, int value) {
        norldb4py::refuseWriteIntoImage($self->getAddress());
        $self->setField(field, value);
    }
    void setField(u32 field, ky::NorlVectorDbFeature* value) {
        norldb4py::refuseWriteIntoImage($self->getAddress());
        $self->setField(field, value);
    }

    // The values of the fields named by a C-contiguous uint32 array, as a new
    // float64 array.
    PyObject* get_fields_as_doubles(PyObject* field_ids) {
        return norldb4py::fieldsAsDoubles($self, field_ids);
    }
    // The same into a C-contiguous float64 array with at least as many elements.
    void get_fields_into(PyObject* field_ids, PyObject* out) {
        norldb4py::fieldsInto($self, field_ids, out);
    }
    // values[i] into field field_ids[i], in array order.
    void set_fields_from_doubles(PyObject* field_ids, PyObject* values) {
        norldb4py::setFieldsFromDoubles($self, field_ids, values);
    }

    // The raw-pointer forms; Python can only pass None for the pointers, which
    // is accepted when there is nothing to read or write.
    void getFieldsAsDoubles(const u32* ids, int count, double* out) {
        if (count > 0 && (!ids || !out))
            norldb4py::raise(PyExc_TypeError, "getFieldsAsDoubles needs id and output pointers when count is above 0");
        $self->getFieldsAsDoubles(ids, count, out);
    }
    void setFieldsFromDoubles(const u32* ids, const double* values, int count) {
        if (count > 0 && (!ids || !values))
            norldb4py::raise(PyExc_TypeError, "setFieldsFromDoubles needs id and value pointers when count is above 0");
        norldb4py::refuseWriteIntoImage($self->getAddress());
        $self->setFieldsFromDoubles(ids, values, count);
    }
}
