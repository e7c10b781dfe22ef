// Leases: how objects that point into another object's memory keep it alive
// (the rule and the owner records are in Ownership.h).
//
// A lease is a pointer object of a private type whose destroy function gives
// the lease back. It is chained behind the pointer object of the object that
// holds it (this.next() shows it; nothing in Python can take it out of the
// chain), or it is the base object of a NumPy array. Results of the types
// below get a lease on the owner of the object they were taken from: that
// object's own owner when it holds a lease itself, otherwise that object.

%{
#include <atomic>

#include "Ownership.h"

namespace norldb4py {

static PyObject* releaseLease(PyObject*, PyObject* lease);

static PyMethodDef g_releaseLeaseMethod = {"release_lease", releaseLease, METH_O, nullptr};
static SwigPyClientData g_leaseClientData = {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr};
static swig_type_info g_leaseType = {"_p_norldb4py__Lease", "norldb4py lease *", nullptr, nullptr,
                                     &g_leaseClientData, 0};

// The destroy function of a lease: runs when the pointer object holding it dies.
static PyObject* releaseLease(PyObject*, PyObject* lease) {
    SwigPyObject* object = reinterpret_cast<SwigPyObject*>(lease);
    Owner* owner = static_cast<Owner*>(object->ptr);
    object->ptr = nullptr;
    if (owner) releaseOwner(owner);
    Py_RETURN_NONE;
}

static int initLeases() {
    g_leaseClientData.destroy = PyCFunction_New(&g_releaseLeaseMethod, nullptr);
    return g_leaseClientData.destroy ? 0 : -1;
}

// The owner named by the first lease in an object's chain, or null.
static Owner* leasedOwner(SwigPyObject* object) {
    for (PyObject* next = object->next; next; next = reinterpret_cast<SwigPyObject*>(next)->next) {
        SwigPyObject* link = reinterpret_cast<SwigPyObject*>(next);
        if (link->ty == &g_leaseType) return static_cast<Owner*>(link->ptr);
    }
    return nullptr;
}

// A new lease on the owner of `source` (see above); null with an error set
// when memory runs out, or when `source` points at nothing.
static PyObject* newLeaseFrom(PyObject* source) {
    SwigPyObject* object = pointerObject(source);
    if (!object || !object->ptr) {
        PyErr_SetString(PyExc_TypeError, "the object points at nothing");
        return nullptr;
    }
    Owner* owner = leasedOwner(object);
    if (owner) {
        retainOwner(owner);
    } else {
        owner = leaseOwner(object->ptr, reinterpret_cast<PyObject*>(object));
    }
    PyObject* lease = SwigPyObject_New(owner, &g_leaseType, SWIG_POINTER_OWN);
    if (!lease) releaseOwner(owner);
    return lease;
}

// Chains a lease on the owner of `source` behind `result` (a result just
// made, or None); false with an error set when that fails.
static bool leaseResult(PyObject* result, PyObject* source) {
    if (!result || result == Py_None) return true;
    SwigPyObject* object = pointerObject(result);
    if (!object) return true;
    PyObject* lease = newLeaseFrom(source);
    if (!lease) return false;
    reinterpret_cast<SwigPyObject*>(lease)->next = object->next;
    object->next = lease;
    return true;
}

// The Python class name of a wrapped type, for messages.
static const char* className(swig_type_info* type) {
    SwigPyClientData* data = type ? static_cast<SwigPyClientData*>(type->clientdata) : nullptr;
    if (data && data->klass && PyType_Check(data->klass))
        return reinterpret_cast<PyTypeObject*>(data->klass)->tp_name;
    return type ? SWIG_TypePrettyName(type) : "object";
}

// RuntimeError when the object, or the owner it was taken from, is busy in a
// call that runs without the interpreter (post_into_buffer): nothing may
// change it meanwhile. Costs one atomic load while nothing is busy.
static bool refuseWhileBusy(PyObject* self) {
    if (!anyOwnerBusy()) return false;
    SwigPyObject* object = pointerObject(self);
    if (!object) return false;
    Owner* owner = leasedOwner(object);
    if (!owner) owner = findOwner(object->ptr);
    const char* call = owner ? busyWith(owner) : nullptr;
    if (!call) return false;
    SwigPyObject* handle = reinterpret_cast<SwigPyObject*>(ownerHandle(owner));
    PyErr_Format(PyExc_RuntimeError, "the %s is busy in another thread (%s); call again when that returns",
                 className(handle->ty), call);
    return true;
}

// Marks busy, for the scope's life, what `self` was taken from (a layer's
// database, a layer builder's database builder), or `self` itself when it
// holds no lease: no call on any of them from another thread runs meanwhile,
// and none of them can be destroyed.
class BusyScope {
public:
    BusyScope(PyObject* self, const char* call) : m_busy(coreOf(self), handleOf(self), call) {}

private:
    static PyObject* handleOf(PyObject* self) {
        SwigPyObject* object = pointerObject(self);
        Owner* owner = object ? leasedOwner(object) : nullptr;
        return owner ? ownerHandle(owner) : self;
    }
    static const void* coreOf(PyObject* self) {
        SwigPyObject* handle = pointerObject(handleOf(self));
        return handle ? handle->ptr : nullptr;
    }
    BusyOwner m_busy;
};

// The checks of a destroy function before anything changes: a busy object;
// an object that belongs to the one it was taken from (a layer builder, a
// reference inside an image or a builder, a corner of a box), which is freed
// with it and never alone; an object that others still point into.
static bool refuseDestroy(PyObject* self, void* core) {
    if (refuseWhileBusy(self)) return true;
    SwigPyObject* object = pointerObject(self);
    if (object && object->own != SWIG_POINTER_OWN && leasedOwner(object)) {
        PyErr_Format(PyExc_TypeError, "cannot destroy the %s: it belongs to the object it was taken from",
                     className(object->ty));
        return true;
    }
    return refusedWhileLeased(core, object ? className(object->ty) : "object", "destroy");
}

} // namespace norldb4py
%}

%init %{
    if (norldb4py::initLeases() < 0) return -1;
%}

// Results that point into the object they come from (applied by values.i
// after the constructors of the value types, which take no lease).
%define NORLDB4PY_LEASED_POINTER(TYPES...)
%typemap(out, noblock=1) TYPES {
    $result = SWIG_NewPointerObj(SWIG_as_voidptr($1), $descriptor, $owner);
    if (!norldb4py::leaseResult($result, swig_obj[0])) {
        Py_XDECREF($result);
        $result = 0;
        SWIG_fail;
    }
}
%enddef

// chunk_data_t returned by value: an owned copy of the size and address that
// leases the memory it describes.
%typemap(out, noblock=1) ky::chunk_data_t {
    $result = SWIG_NewPointerObj(new ky::chunk_data_t($1), $&1_descriptor, SWIG_POINTER_OWN);
    if (!norldb4py::leaseResult($result, swig_obj[0])) {
        Py_XDECREF($result);
        $result = 0;
        SWIG_fail;
    }
}

