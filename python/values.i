// Value types and views: chunk_data_t, point2_t, utf8_view_t, aabbox_t,
// KyFeatureRef and the geometry collector GeometryUtils.

%{
namespace norldb4py {

[[noreturn]] static void raiseIndexError(const char* what) {
    PyErr_Format(PyExc_IndexError, "%s index out of range", what);
    throw PythonErrorSet();
}

template <class T>
static size_t checkedIndex(const std::vector<T>& list, int i, const char* what) {
    if (i < 0 || static_cast<size_t>(i) >= list.size()) raiseIndexError(what);
    return static_cast<size_t>(i);
}



// Destroy function for the owned list copies above.
template <class List>
static PyObject* destroyListCopy(PyObject*, PyObject* object) {
    delete static_cast<List*>(reinterpret_cast<SwigPyObject*>(object)->ptr);
    Py_RETURN_NONE;
}

template <class List>
static void attachListDestroy(swig_type_info* type, const char* name) {
    static PyMethodDef method = {name, destroyListCopy<List>, METH_O, nullptr};
    static SwigPyClientData data = {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr};
    if (type->clientdata) return;
    data.destroy = PyCFunction_New(&method, nullptr);
    if (data.destroy) type->clientdata = &data;
}

} // namespace norldb4py
%}

// Boxes and the collector hand out their points in place (borrowed), and
// keep them alive by a lease (below); setting one copies the given point, and
// None is refused as a null reference.
%naturalvar ky::point2_t;

// The size and address of a view describe memory the binding hands out: they
// are read-only, so a view can never claim bytes its owner does not hold.
%immutable ky::chunk_data_t::size;
%immutable ky::chunk_data_t::pdata;

// utf8_view_t.data copies the text it is given into a new block, which the
// view then points at; those blocks are never released.
%warnfilter(451) ky::utf8_view_t::data;

// The address of a view leases its memory like the view.
NORLDB4PY_LEASED_POINTER(u8*)

// Docstrings of the classes below: the help() text at run time, and copied
// from there into the type stubs (python/norldb4py/core/__init__.pyi) by
// scripts/stub_docstrings.py, which CI checks.
%feature("docstring") ky::chunk_data_t "
A view of bytes owned by a database or stream: `size` bytes at `pdata`.

Keeps its source alive, and the source refuses to free or move the bytes
while the view lives.
";
%feature("docstring") ky::chunk_data_t::size "The byte count (read-only).";
%feature("docstring") ky::chunk_data_t::pdata "The address, as a `u8 *` pointer object (read-only).";
%feature("docstring") ky::chunk_data_t::to_bytes "A copy of the bytes.";
%feature("docstring") ky::chunk_data_t::as_array "
A 1-D NumPy array of `dtype` over the same bytes, without a copy; writing it writes the source.
The array keeps the source alive like the view.

Raises ValueError when `size` is not a whole number of elements.
";
%feature("docstring") ky::chunk_data_t::copy_to_buffer "
Copies the bytes to the start of a writable buffer of at least `size` bytes, letting other
threads run; in-place writes into the bytes raise RuntimeError until the copy ends.
";
%feature("docstring") ky::utf8_view_t "One text of a string column: `data` and its byte length `len`.";
%feature("docstring") ky::aabbox_t "An axis-aligned box; the maximum corner comes first.";
%feature("docstring") ky::aabbox_t::repair "Swaps the corners of an axis given in reverse.";
%feature("docstring") ky::aabbox_t::intersects "True also for boxes that only touch.";
%feature("docstring") ky::NorlVectorDbFeatureRef "A reference to feature `decodeIFeature()` of layer `ilayer`.";
%feature("docstring") ky::NorlVectorDbFeatureRef::make "A new reference (the low 16 bits of `layer`, the low 24 of `feature`).";
%feature("docstring") ky::NorlVectorDbFeatureRef::decodeIFeature "The feature index.";
%feature("docstring") ky::GeometryUtils "
Collects the geometry that `fetchGeometry` decodes into it.

Points: `point`. Lines and polygons: `np()` vertices in `get_point_at(i)`;
`get_part_count()` parts (line strings or rings), part i holding
`get_part_length(i)` vertices from `get_part_first_point(i)`; polygons: part
`get_polygon_first_part(p)` is the exterior ring of polygon p and the next
`get_polygon_part_count(p) - 1` parts are its holes. `minx`..`maxy` hold the
stored per-feature box, or NaN when the layer stores none.
";
%feature("docstring") ky::GeometryUtils::np "Same as `get_point_count`.";
%feature("docstring") ky::GeometryUtils::get_point_at "A copy of vertex i (the list moves when the collector decodes again).";
%feature("docstring") ky::GeometryUtils::get_points_array "A copy of the `np()` vertices as a new array of shape (n, 2): x, y per row.";
%feature("docstring") ky::GeometryUtils::udpate_bounding_box "Sets `minx`..`maxy` to the bounds of the collected vertices (needs at least one).";

namespace ky {

// A size and an address of bytes owned by something else (an image, a stream).
struct chunk_data_t {
    size_t size;
    u8* pdata;
};

struct point2_t {
    double x;
    double y;
    static point2_t make(double x, double y);
};

} // namespace ky

// Corners of a box and the collector's point and point list, in place.
NORLDB4PY_LEASED_POINTER(ky::point2_t*, ky::point2_t&, const ky::point2_t&, std::vector<ky::point2_t>*)

namespace ky {

struct utf8_view_t {
    char const* data;
    u32 len;
};

// The maximum corner comes first.
struct aabbox_t {
    point2_t maxEdge;
    point2_t minEdge;
    double width() const;
    double height() const;
    double minx() const;
    double miny() const;
    double maxx() const;
    double maxy() const;
    bool intersects(const aabbox_t& other) const;
    bool contains(const point2_t& value) const;
    bool contains(const aabbox_t& value) const;
    void repair();
    static aabbox_t make(point2_t a, point2_t b);
    static aabbox_t make(double x1, double y1, double x2, double y2);
};

} // namespace ky

%extend ky::chunk_data_t {
    // A copy of the `size` bytes at `pdata`.
    PyObject* to_bytes() {
        norldb4py::requireChunkData(*$self);
        if ($self->size > static_cast<size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>($self->pdata),
                                         static_cast<Py_ssize_t>($self->size));
    }

    // A NumPy array of `dtype` (a NumPy scalar type) over the same bytes, no
    // copy: writing into it writes into the image or stream. Read-only over an
    // image loaded from a read-only buffer. The array holds a lease on the
    // bytes' owner, as the view does.
    PyObject* as_array(PyObject* self_pointer, PyObject* dtype) {
        PyObject* lease = $self->pdata ? norldb4py::newLeaseFrom(self_pointer) : nullptr;
        if ($self->pdata && !lease) norldb4py::raisePending();
        return norldb4py::chunkAsArray(*$self, dtype, lease);
    }

    // Copies the bytes to the start of a writable buffer of at least `size`
    // bytes, with other threads free to run meanwhile. The view's lease keeps
    // the bytes from being freed; in-place writes into them are refused until
    // the copy ends.
    void copy_to_buffer(PyObject* destination) {
        norldb4py::requireChunkData(*$self);
        norldb4py::BufferView view;
        view.acquire(destination, PyBUF_WRITABLE, PyExc_TypeError, "Destination must be a writable buffer");
        view.requireLength($self->size);
        const void* source = $self->pdata;
        size_t size = $self->size;
        if (size) {
            norldb4py::CopyingRange copying(source, size);
            norldb4py::DetachedFromInterpreter detached;
            std::memcpy(view.data(), source, size);
        }
    }
}

%{
namespace norldb4py {

// A reference read from an image is the five bytes inside the image, so its
// setters test first whether that image may be written.
static void checkRefWritable(ky::NorlVectorDbFeatureRef* ref) {
    refuseWriteIntoImage(ref);
}

} // namespace norldb4py

static u16 ky_NorlVectorDbFeatureRef_ilayer_get(ky::NorlVectorDbFeatureRef* ref) { return ref->ilayer; }
static u8 ky_NorlVectorDbFeatureRef_ifeature_get(ky::NorlVectorDbFeatureRef* ref) { return ref->ifeature; }
static u16 ky_NorlVectorDbFeatureRef_ifeatureH_get(ky::NorlVectorDbFeatureRef* ref) { return ref->ifeatureH; }
static void ky_NorlVectorDbFeatureRef_ilayer_set(ky::NorlVectorDbFeatureRef* ref, u16 value) {
    norldb4py::checkRefWritable(ref);
    ref->ilayer = value;
}
static void ky_NorlVectorDbFeatureRef_ifeature_set(ky::NorlVectorDbFeatureRef* ref, u8 value) {
    norldb4py::checkRefWritable(ref);
    ref->ifeature = value;
}
static void ky_NorlVectorDbFeatureRef_ifeatureH_set(ky::NorlVectorDbFeatureRef* ref, u16 value) {
    norldb4py::checkRefWritable(ref);
    ref->ifeatureH = value;
}
%}

%rename(KyFeatureRef) ky::NorlVectorDbFeatureRef;

%extend ky::NorlVectorDbFeatureRef {
    u16 ilayer;
    u8 ifeature;
    u16 ifeatureH;

    // The same value as make(), in a reference that nothing owns or frees.
    static ky::NorlVectorDbFeatureRef* make_ref(u32 layer, u32 feature) {
        return new ky::NorlVectorDbFeatureRef(ky::NorlVectorDbFeatureRef::make(layer, feature));
    }
}

namespace ky {

// Five bytes: layer index, then the feature index as its low byte and its
// high 16 bits. From a field or list reader it is the reference inside the
// image itself, so setting its attributes rewrites the image.
struct NorlVectorDbFeatureRef {
    static NorlVectorDbFeatureRef make(u32 layer, u32 feature);
    u32 decodeIFeature() const;
};

} // namespace ky

%import "geometry_return.i"

// The collector's part lists come out as owned copies of a type that has no
// Python class; the destroy functions attached at initialisation free them.
%typemap(out) std::vector<int>, std::vector<size_t>, std::vector<ky::GeometryReturn::GeometryPartEnum> {
    $result = SWIG_NewPointerObj(new $1_ltype($1), $&1_descriptor, SWIG_POINTER_OWN | SWIG_POINTER_NOSHADOW);
}

// `points` designates the collector's own list; None would be copied from.
NORLDB4PY_NONNULL(std::vector<ky::point2_t>* points)

%warnfilter(401) ky::GeometryUtils;

namespace ky {

// Collects the points, parts and polygons of one decoded geometry.
class GeometryUtils : public GeometryReturn {
public:
    double minx;
    double miny;
    double maxx;
    double maxy;
    GeometryLikeEnum gtype;
    point2_t point;
    std::vector<point2_t> points;
    std::vector<int> part_length;
    std::vector<size_t> part_first_point;
    std::vector<GeometryPartEnum> part_type;
    std::vector<int> polygon_part_count;
    std::vector<int> polygon_first_part;

    bool begin(const double box[4]);
    void end();
    int get_point_count() const;
    int np() const;
    int get_part_count() const;
    int get_polygon_count() const;
    int* part_data();
};

} // namespace ky


// The core leaves these unchecked; here an index outside its list raises
// IndexError.
%extend ky::GeometryUtils {
    // The collected vertices as a new float64 array of shape (n, 2), copied.
    PyObject* get_points_array() {
        return norldb4py::pointsAsArray($self->points);
    }
    // A copy: the list moves when the collector decodes again.
    point2_t get_point_at(int i) {
        return $self->points[norldb4py::checkedIndex($self->points, i, "point")];
    }
    int get_part_length(int i) {
        return $self->part_length[norldb4py::checkedIndex($self->part_length, i, "part")];
    }
    int get_part_first_point(int i) {
        return static_cast<int>($self->part_first_point[norldb4py::checkedIndex($self->part_first_point, i, "part")]);
    }
    int get_polygon_part_count(int i) {
        return $self->polygon_part_count[norldb4py::checkedIndex($self->polygon_part_count, i, "polygon")];
    }
    int get_polygon_first_part(int i) {
        return $self->polygon_first_part[norldb4py::checkedIndex($self->polygon_first_part, i, "polygon")];
    }
    void udpate_bounding_box() {
        if ($self->points.empty())
            norldb4py::raise(PyExc_IndexError, "udpate_bounding_box needs at least one collected point");
        $self->udpate_bounding_box();
    }
    // Python hands over one point2_t, so at most one point can be read from
    // it; the point is copied first because it may lie in this collector's
    // own list, which the call appends to.
    void returnGeomrtryPart(GeometryReturn::GeometryPartEnum type, point2_t* points, int count) {
        if (count > 1) norldb4py::raise(PyExc_ValueError, "returnGeomrtryPart reads at most one point from Python");
        if (count > 0 && !points)
            norldb4py::raise(PyExc_TypeError, "returnGeomrtryPart needs a point2_t when count is 1");
        ky::point2_t point = {0.0, 0.0};
        if (count > 0) point = *points;
        $self->returnGeomrtryPart(type, &point, count);
    }
}


%init %{
    norldb4py::attachListDestroy<std::vector<int> >(SWIGTYPE_p_std__vectorT_int_t, "delete_vector_int");
    norldb4py::attachListDestroy<std::vector<size_t> >(SWIGTYPE_p_std__vectorT_size_t_t, "delete_vector_size_t");
    norldb4py::attachListDestroy<std::vector<ky::GeometryPartEnum> >(SWIGTYPE_p_std__vectorT_ky__GeometryPartEnum_t,
                                                                     "delete_vector_part_type");
%}

// Layers, features, references and layer builders point into the database or
// builder they come from; the value types above are made without a lease.
NORLDB4PY_LEASED_POINTER(ky::NorlVectorDbLayer*, ky::NorlVectorDbFeature*, ky::NorlVectorDbFeatureRef*,
                         ky::NorlVectorDbLayerBuild*)
