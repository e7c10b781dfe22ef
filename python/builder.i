// The database and layer builders: the generated wrappers of the core
// operations and the small text, geometry and reference setters around them.
// The buffer and NumPy based setters, the dictionary pushes and posting into
// Python buffers are added by their own interface files.

%rename(KyDatabaseBuild) ky::NorlVectorDbBuild;
%rename(KyLayerTableBuild) ky::NorlVectorDbLayerBuild;

%rename(create_layer_begin) createLayerBegin;
%rename(create_layer_end) createLayerEnd;
%rename(enable_st32) enableStringTableU32;
%rename(set_geometry_type) setGeometryType;
%rename(set_extent) setExtent;
%rename(add_field) addField;
%rename(add_feature_begin) addFeatureBegin;
%rename(add_feature_end) addFeatureEnd;
%rename(set_field) setField;
%rename(byte_length) byteLength;
%rename(table_buffer_bytes) tableBufferBytes;
%rename(_set_table_buffer_materialized) setTableBufferMaterialized;
%rename(set_field_string_view) setFieldStringView;
%rename(create_feature_ref) createFeatureRef;

// Layer builders belong to their database builder.
%nodefaultctor ky::NorlVectorDbLayerBuild;
%nodefaultdtor ky::NorlVectorDbLayerBuild;

// The WKT setter measures its text, so it needs one.
NORLDB4PY_NONNULL(const char* wkt)

// A text for a table text field is stored up to its first zero byte, so a
// str with an embedded NUL would lose its tail: refused, as the wide-text
// setter refuses it.
%typemap(in, noblock=1) const char* value (int res = 0, char* buf = 0, size_t size = 0, int alloc = 0) {
    res = SWIG_AsCharPtrAndSize($input, &buf, &size, &alloc);
    if (!SWIG_IsOK(res)) {
        %argument_fail(res, "$type", $symname, $argnum);
    }
    if (buf && std::strlen(buf) + 1 < size) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        SWIG_fail;
    }
    $1 = buf;
}
%typemap(freearg, noblock=1) const char* value {
    if (alloc$argnum == SWIG_NEWOBJ) delete[] buf$argnum;
}

// Posting into a memory stream may move its content to grow: refused while
// views of it are alive.
%typemap(check, noblock=1) ky::WriteStream* stream {
    if (norldb4py::refusedWhileLeased($1, "KyMemoryStream", "write into")) SWIG_fail;
}

// set_field tries the wide-text and reference candidates before the number
// and text ones. Their pointer test looks for a "this" attribute, which for a
// plain int, float or str or a NumPy scalar fails through a raised and
// cleared AttributeError; values of exactly those types are turned down at
// once instead, with the same outcome.
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER, noblock=1)
    const wchar_t* value, const ky::NorlVectorDbFeatureRef* value {
    if (PyLong_CheckExact($input) || PyFloat_CheckExact($input) || PyUnicode_CheckExact($input) ||
        norldb4py::isNumpyScalar($input)) {
        $1 = 0;
    } else {
        void* vptr = 0;
        $1 = SWIG_CheckState(SWIG_ConvertPtr($input, &vptr, $descriptor, 0));
    }
}

// The byte-buffer geometry setters take one or two arguments (the object and
// the optional data), counted as one function rather than two overloads.
%feature("compactdefaultargs") set_geometry_wkb;
%feature("compactdefaultargs") set_geometry_raw;

// Posting into a final-backing block hands the committed allocation over.
%newobject ky::NorlVectorDbBuild::post_to_final_backing;

%{
#include "GeometryArrays.h"

namespace norldb4py {

// setGeometry over the bytes of `data`; without data, a null pointer and 0.
template <class Builder>
static void setGeometryBytes(Builder* builder, PyObject* data, ky::GeometryLikeFormat format) {
    if (!data) {
        builder->setGeometry(nullptr, 0, format);
        return;
    }
    BufferView view;
    view.acquire(data, PyBUF_SIMPLE, PyExc_TypeError, "Expected a bytes-like object");
    builder->setGeometry(view.data(), view.size(), format);
}

} // namespace norldb4py
%}

// Docstrings of the classes below: the help() text at run time, and copied
// from there into the type stubs (python/norldb4py/core/__init__.pyi) by
// scripts/stub_docstrings.py, which CI checks.
%feature("docstring") ky::NorlVectorDbLayerBuild "
One layer being built; belongs to the `KyDatabaseBuild` that created it, which it keeps alive.

Per feature: `add_feature_begin`, a geometry setter, `set_field` for the
fields, `add_feature_end`. Field arguments are field indexes (the result of
`add_field` minus 1).
";
%feature("docstring") ky::NorlVectorDbLayerBuild::addField "
Appends a field (name cut to 15 bytes) and returns the number of fields now defined.
`rangeMin`/`rangeMax` are the values of the lowest and highest code of `ftU8n`/`ftU16n`.
";
%feature("docstring") ky::NorlVectorDbLayerBuild::setGeometryType "Geometry type, coordinate format and whether lines and polygons get a 16-bit box.";
%feature("docstring") ky::NorlVectorDbLayerBuild::enableStringTableU32 "32-bit string indexes (more than 65536 distinct texts); call before the first field.";
%feature("docstring") ky::NorlVectorDbLayerBuild::setExtent "The box quantised coordinates and boxes are mapped onto; it must hold the data.";
%feature("docstring") ky::NorlVectorDbLayerBuild::setField "
Sets a field of the open feature: numbers convert to the field's type, str to a table
text (or a string-column entry; ValueError for an embedded NUL), a `KyFeatureRef` to a
reference.
";
%feature("docstring") ky::NorlVectorDbLayerBuild::set_field_wstring "Sets an `ftWSTR` field.";
%feature("docstring") ky::NorlVectorDbLayerBuild::setFieldStringView "The first `length` UTF-8 bytes of `text` as a string-column entry (ValueError beyond them).";
%feature("docstring") ky::NorlVectorDbLayerBuild::set_geometry_wkt "The open feature's geometry as WKT.";
%feature("docstring") ky::NorlVectorDbLayerBuild::set_geometry_wkb "The open feature's geometry as WKB bytes.";
%feature("docstring") ky::NorlVectorDbLayerBuild::set_geometry_raw "The open feature's bytes in a `gtAny` layer.";
%feature("docstring") ky::NorlVectorDbLayerBuild::set_geometry_parts "
The open feature's line strings, or its polygon (outer ring first, then the holes), as the
vertices of every part one after another (float64, shape (n, 2) or (2n,)) and the vertex count
of each part (uint32).
";
%feature("docstring") ky::NorlVectorDbLayerBuild::set_geometries "
Sets the geometries of rows `first_row` .. from the ragged arrays
shapely.to_ragged_array returns: `layer.set_geometries(*shapely.to_ragged_array(geoms))`
fills a truncated layer (or rows already added). geometry_type is an int or a
shapely.GeometryType: POINT (0) for a point layer, LINESTRING (1) or
MULTILINESTRING (5) for a line-string layer, POLYGON (3) or MULTIPOLYGON (6)
for a polygon layer. coords is a float64 array of shape (n, 2); offsets a
tuple of integer arrays, innermost first, as shapely orders them (() or None
for points). Each row gets exactly what the per-feature setters store for its
geometry, box included; an empty geometry is stored empty. Returns the rows
set.

TypeError for a wrong type or dtype; ValueError for a wrong shape, a
geometry type that is not the layer's, offsets that decrease or run past the
level below, a part of more than 65535 vertices or a geometry of more than
65535 parts, or rows past the layer's feature count. Nothing is written when
it raises. The interpreter is released while the library encodes; the
database builder is busy meanwhile.
";
%feature("docstring") ky::NorlVectorDbLayerBuild::createFeatureRef "
A reference to feature `row` of this layer (default: the last one ended); it may name a
feature not added yet. Belongs to the builder, which it keeps alive.
";
%feature("docstring") ky::NorlVectorDbLayerBuild::set_field_list_numeric "The list value of the open feature, as stored elements.";
%feature("docstring") ky::NorlVectorDbLayerBuild::set_numeric_column_bulk "
A whole numeric column after `truncate`, in the field's stored type (one value per row):
TypeError naming both types for another element type, ValueError for another length; nothing
is written then.
";
%feature("docstring") ky::NorlVectorDbLayerBuild::set_string_column_bulk "
A whole string column: uint32 offsets (one more than the rows) and the UTF-8 bytes.
TypeError for offsets of another type, ValueError for another count.
";
%feature("docstring") ky::NorlVectorDbLayerBuild::set_string_column_from_sequence "A whole string column from one str (or None, an empty text) per row.";
%feature("docstring") ky::NorlVectorDbLayerBuild::push_from_dict "Adds one feature (without geometry) from a dict, keys mapped to field ids.";
%feature("docstring") ky::NorlVectorDbLayerBuild::push_from_dict_fc "Like `push_from_dict`, counting the feature in `counter[0]`.";
%feature("docstring") ky::NorlVectorDbLayerBuild::push_many_from_dicts_fc "One feature per dict of `rows`, each counted in `counter[0]`.";
%feature("docstring") ky::NorlVectorDbBuild "
Builds an image: layers in creation order (a layer's position is its index), then one of
`save`, `post`, `post_into_buffer` or `post_to_final_backing`.

The feature and field calls forward to the open layer.
";
%feature("docstring") ky::NorlVectorDbBuild::~NorlVectorDbBuild "Destroys a builder; BufferError while its layer builders or references live.";
%feature("docstring") ky::NorlVectorDbBuild::createLayerBegin "A new layer (name cut to 63 bytes), open until `create_layer_end`.";
%feature("docstring") ky::NorlVectorDbBuild::createLayerEnd "Ends the open layer and prints its summary.";
%feature("docstring") ky::NorlVectorDbBuild::truncate "
Shapes the named layer as `rows` empty rows for the column setters; turns its text fields
into string columns.
";
%feature("docstring") ky::NorlVectorDbBuild::save "
Writes the image to a file, letting other threads run; OSError when the file was not
written whole.
";
%feature("docstring") ky::NorlVectorDbBuild::byteLength "The exact length of the image `post` would write now.";
%feature("docstring") ky::NorlVectorDbBuild::post_into_buffer "
Writes the image into the first bytes of a writable buffer, letting other threads run;
returns its length. ValueError when the buffer is too small. Meanwhile calls on this builder
and its layer builders from other threads raise RuntimeError.
";
%feature("docstring") ky::NorlVectorDbBuild::post_to_final_backing "The image in a committed allocation from `resource`, or None.";
%feature("docstring") ky::NorlVectorDbBuild::setGeometryType "Default for later layers and, when one is open, for the open layer.";

namespace ky {

class NorlVectorDbLayerBuild;

class NorlVectorDbBuild {
public:
    NorlVectorDbBuild();
    ~NorlVectorDbBuild();
    void begin(const char* name);
    NorlVectorDbLayerBuild* createLayerBegin(const char* name);
    void createLayerEnd();
    void enableStringTableU32(bool enable = true);
    void setGeometryType(GeometryLikeEnum type, CoordinateFormatEnum format = cfDefault, bool aabbox = false);
    void setExtent(double minx, double miny, double maxx, double maxy);
    int addField(const char* name, unsigned int type, double rangeMin = 0.0, double rangeMax = 1.0);
    void addFeatureBegin();
    void setField(unsigned int field, double value);
    void setField(unsigned int field, int value);
    void setField(unsigned int field, const char* value);
    void setField(unsigned int field, const wchar_t* value);
    void addFeatureEnd();
    void truncate(const char* name, unsigned int rows);
    size_t byteLength();
    size_t tableBufferBytes();
    void post(WriteStream* stream);
};

class NorlVectorDbLayerBuild {
public:
    const char* name() const;
    int addField(const char* name, unsigned int type, double rangeMin = 0.0, double rangeMax = 1.0);
    void add_list_field(const char* name, unsigned int elementType);
    void enableStringTableU32(bool enable = true);
    void setGeometryType(GeometryLikeEnum type, CoordinateFormatEnum format, bool aabbox = false);
    void setExtent(double minx, double miny, double maxx, double maxy);
    void setDbIndex(int index);
    size_t byteLength() const;
    void addFeatureBegin();
    void addFeatureEnd();
    void setField(unsigned int field, double value);
    void setField(unsigned int field, int value);
    void setField(unsigned int field, const char* value);
    void setField(unsigned int field, const wchar_t* value);
    void setField(unsigned int field, const ky::NorlVectorDbFeatureRef* value);
    NorlVectorDbFeatureRef* createFeatureRef(u32 row = 0xFFFFFFFF);
    void freeFeatureRef(NorlVectorDbFeatureRef* ref);
    void update_feature_ref(unsigned int row, unsigned int field, const NorlVectorDbFeatureRef* ref);
    void update_list_ref_at(unsigned int row, unsigned int field, unsigned int index,
                            const NorlVectorDbFeatureRef* ref);
    void setTableBufferMaterialized(bool flag);
    size_t tableBufferBytes() const;
};

} // namespace ky

%define NORLDB4PY_TEXT_SETTERS(Class)
%extend Class {
    void set_field_cstring(unsigned int field, const char* text) {
        $self->setField(field, text);
    }
    // A str as the platform's wide characters, None as a null text.
    void set_field_wstring(unsigned int field, PyObject* text) {
        if (text == Py_None) {
            $self->setField(field, static_cast<const wchar_t*>(nullptr));
            return;
        }
        if (!PyUnicode_Check(text)) norldb4py::raise(PyExc_TypeError, "Expected a str object for wchar_t input");
        std::unique_ptr<wchar_t, void (*)(void*)> wide(PyUnicode_AsWideCharString(text, nullptr), PyMem_Free);
        if (!wide) norldb4py::raisePending();
        $self->setField(field, static_cast<const wchar_t*>(wide.get()));
    }
    void set_geometry_wkt(const char* wkt) {
        $self->setGeometry(const_cast<char*>(wkt), std::strlen(wkt), ky::ginWKT);
    }
    void set_geometry_wkb(PyObject* data = nullptr) {
        norldb4py::setGeometryBytes($self, data, ky::ginWKB);
    }
    void set_geometry_raw(PyObject* data = nullptr) {
        norldb4py::setGeometryBytes($self, data, ky::ginRAW);
    }
}
%enddef

NORLDB4PY_TEXT_SETTERS(ky::NorlVectorDbBuild)
NORLDB4PY_TEXT_SETTERS(ky::NorlVectorDbLayerBuild)

// Line strings and polygons from NumPy arrays: the vertices of every part one
// after another, and the vertex count of each part (Ingestion.cpp checks
// both).
%define NORLDB4PY_PARTS_SETTER(Class)
%extend Class {
    void set_geometry_parts(PyObject* points, PyObject* part_lengths) {
        const norldb4py::GeometryParts g = norldb4py::geometryParts(points, part_lengths);
        $self->setGeometryParts(g.points, g.lengths, g.count);
    }
}
%enddef

NORLDB4PY_PARTS_SETTER(ky::NorlVectorDbBuild)
NORLDB4PY_PARTS_SETTER(ky::NorlVectorDbLayerBuild)

// The geometries of a block of rows from ragged arrays (GeometryArrays.h),
// with the interpreter released and the database builder busy meanwhile.
%feature("kwargs") ky::NorlVectorDbLayerBuild::set_geometries;
%extend ky::NorlVectorDbLayerBuild {
    u32 set_geometries(PyObject* self_pointer, PyObject* geometry_type, PyObject* coords, PyObject* offsets = Py_None,
                       u32 first_row = 0) {
        norldb4py::BusyScope busy(self_pointer, "set_geometries");
        return norldb4py::setGeometries($self, geometry_type, coords, offsets, first_row);
    }
}

// Setters that read through a pointer for a length or count the caller
// gives. Python can hand over one text, one reference or one view, so the
// length and counts are checked against what was handed over.
%extend ky::NorlVectorDbLayerBuild {
    // The length is measured against every UTF-8 byte of the text, embedded
    // NULs included, so the text is converted here with its byte count.
    void setFieldStringView(unsigned int field, PyObject* text_object, unsigned int length) {
        char* text = nullptr;
        size_t size = 0;
        int alloc = 0;
        if (!SWIG_IsOK(SWIG_AsCharPtrAndSize(text_object, &text, &size, &alloc)))
            norldb4py::raise(PyExc_TypeError,
                             "in method 'KyLayerTableBuild_set_field_string_view', argument 3 of type 'char const *'");
        std::unique_ptr<char[]> copy(alloc == SWIG_NEWOBJ ? text : nullptr);
        const size_t textBytes = text && size ? size - 1 : 0;
        if (length > textBytes)
            norldb4py::raise(PyExc_ValueError, "length exceeds the UTF-8 byte count of the text");
        $self->setFieldStringView(field, text, length);
    }
    void set_field_list_refs(unsigned int field, const ky::NorlVectorDbFeatureRef* refs, unsigned int count) {
        if (count > 1) norldb4py::raise(PyExc_ValueError, "count above 1: only one KyFeatureRef can be passed");
        if (count == 1 && !refs) norldb4py::raise(PyExc_TypeError, "set_field_list_refs needs a KyFeatureRef when count is 1");
        $self->set_field_list_refs(field, refs, count);
    }
    void setStringColumnFromViews(unsigned int field, const ky::utf8_view_t* views, unsigned int count,
                                  const u8* valid = nullptr) {
        if (count > 1) norldb4py::raise(PyExc_ValueError, "count above 1: only one utf8_view_t can be passed");
        if (count == 1) {
            if (!views) norldb4py::raise(PyExc_TypeError, "setStringColumnFromViews needs a utf8_view_t when count is 1");
            size_t available = views->data ? std::strlen(views->data) : 0;
            if (views->len > available)
                norldb4py::raise(PyExc_ValueError, "utf8_view_t.len exceeds the byte count of its text");
        }
        $self->setStringColumnFromViews(field, views, count, valid);
    }
}

// save writes the file with other threads free to run, the builder busy as
// while it posts. A failure is OSError with the system's error and the path.
%extend ky::NorlVectorDbBuild {
    void save(PyObject* self_pointer, const char* path) {
        if (!path) norldb4py::raise(PyExc_TypeError, "in method 'KyDatabaseBuild_save', argument 2 of type 'char const *'");
        {
            norldb4py::BusyOwner busy($self, self_pointer, "save");
            bool saved;
            int error;
            {
                norldb4py::DetachedFromInterpreter detached;
                saved = $self->save(path);
                error = errno;
            }
            if (!saved) {
                errno = error ? error : EIO;
                PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
                norldb4py::raisePending();
            }
        }
    }
}
