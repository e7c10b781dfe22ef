// Module frame: headers, the integer type names, the exception handler shared
// by every flat function, null checks, constants, module initialisation and
// get_swig_ptr_as_long.

%{
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <norldb/norldb.h>

#include "AllocationViews.h"
#include "BufferView.h"
#include "ImageBuffers.h"
#include "Ingestion.h"
#include "InstanceMethods.h"
#include "NumpyArrays.h"
#include "PythonErrors.h"
#include "StreamBuffers.h"

// The interface below names the integer types without their namespace, so
// that messages read 'u32' rather than 'ky::u32'.
using ky::u8;
using ky::u16;
using ky::u32;

namespace norldb4py {

// "this", interned as attribute names are, so that looking it up compares
// no text; and the type of the pointer objects of this module.
static PyObject* g_thisName = nullptr;
static PyTypeObject* g_pointerType = nullptr;

// The pointer object of an instance of the class layer is its attribute
// "this". The runtime's look-up (SWIG_Python_GetSwigThis) first asks whether
// the instance itself is a pointer object by building its type's qualified
// name and comparing it as text (a pointer object of another module has a
// type of its own); that cost most of a simple method call, and a call tests
// its object once per overload it tries. Here the pointer objects of this
// module are recognised by their type's address, given directly or as the
// "this" of an instance with plain attribute access; null for anything else.
// The attribute is read the interpreter's way, which leaves the instance's
// attributes where they are: a dictionary made for them would stop the
// interpreter's quick look-up of the instance's methods.
static inline SwigPyObject* ownPointerObject(PyObject* object) {
    if (!object) return nullptr;
    PyTypeObject* pointerType = g_pointerType;
    PyTypeObject* type = Py_TYPE(object);
    if (type == pointerType) return reinterpret_cast<SwigPyObject*>(object);
    if (!pointerType) return nullptr;
    if (type->tp_getattro != PyObject_GenericGetAttr || !g_thisName) return nullptr;
    if (!PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) && type->tp_dictoffset == 0) return nullptr;
    PyObject* pointer = PyObject_GenericGetAttr(object, g_thisName);
    if (!pointer) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(pointer);
    return Py_TYPE(pointer) == pointerType ? reinterpret_cast<SwigPyObject*>(pointer) : nullptr;
}

// SWIG_Python_GetSwigThis, the runtime's way taken only for what is not
// recognised above (a pointer object of another module, an instance of a
// class with an attribute access of its own).
static SwigPyObject* pointerObject(PyObject* object) {
    SwigPyObject* pointer = ownPointerObject(object);
    return pointer ? pointer : SWIG_Python_GetSwigThis(object);
}

// SWIG_Python_ConvertPtr given the pointer object when it is recognised
// above: the runtime then finds it at once, and everything else it does (the
// type test along the chain, casts to a base type, ownership flags, messages)
// stays its own. A pointer object of exactly the type asked for, with no
// change of ownership asked, is what the runtime would take as it is.
static inline int convertPointer(PyObject* object, void** address, swig_type_info* type, int flags) {
    SwigPyObject* pointer = ownPointerObject(object);
    if (pointer && pointer->ty == type && !(flags & (SWIG_POINTER_DISOWN | SWIG_POINTER_CLEAR))) {
        if (address) *address = pointer->ptr;
        return SWIG_OK;
    }
    return SWIG_Python_ConvertPtr(pointer ? reinterpret_cast<PyObject*>(pointer) : object, address, type, flags);
}

// The class layer takes its instance-method factory from this module; it is
// replaced by one that makes the methods of InstanceMethods.h, over the same
// functions (with their docstrings) as the runtime's factory would use.
static PyObject* makeInstanceMethod(PyObject*, PyObject* function) {
    PyObject* runtimeMethod = SWIG_PyInstanceMethod_New(nullptr, function);
    if (!runtimeMethod) return nullptr;
    PyObject* method = newInstanceMethod(PyInstanceMethod_GET_FUNCTION(runtimeMethod));
    Py_DECREF(runtimeMethod);
    return method;
}

static int initClassLayerCalls(PyObject* moduleDict) {
    static PyMethodDef factory = {"SWIG_PyInstanceMethod_New", makeInstanceMethod, METH_O, nullptr};
    g_thisName = PyUnicode_InternFromString("this");
    g_pointerType = SwigPyObject_Type();
    if (!g_thisName || initInstanceMethods() < 0) return -1;
    PyObject* function = PyCFunction_New(&factory, nullptr);
    if (!function) return -1;
    int result = PyDict_SetItemString(moduleDict, factory.ml_name, function);
    Py_DECREF(function);
    return result;
}

} // namespace norldb4py

// Every conversion of a wrapped object in the typemaps and helpers below
// goes through convertPointer.
#undef SWIG_ConvertPtr
#define SWIG_ConvertPtr(obj, pptr, type, flags) norldb4py::convertPointer(obj, pptr, type, flags)
%}

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;

// Number arguments take NumPy scalars too: a NumPy integer wherever an int is
// taken, a NumPy integer or floating-point scalar wherever a float is. The
// scalar becomes the Python number it stands for (numpyScalarAsNumber) and
// then meets the same checks and messages as that number would. The
// conversions of the runtime run first, so Python numbers pay nothing more.
%define NORLDB4PY_NUMBER_ARGUMENTS(CHECK, FLOATING, TYPE...)
%fragment(%fragment_name(NumberAsVal, TYPE), "header", fragment=SWIG_AsVal_frag(TYPE)) {
// The NumPy scalar case, out of the way of the Python numbers.
SWIGINTERN int %symbol_name(NumpyScalarAsVal, TYPE)(PyObject* obj, TYPE* val, int res) {
    PyObject* number = norldb4py::numpyScalarAsNumber(obj, FLOATING);
    if (!number) {
        PyErr_Clear();
        return res;
    }
    res = SWIG_AsVal(TYPE)(number, val);
    Py_DECREF(number);
    return res;
}
SWIGINTERNINLINE int %symbol_name(NumberAsVal, TYPE)(PyObject* obj, TYPE* val) {
    int res = SWIG_AsVal(TYPE)(obj, val);
    // Overload dispatch meets Python numbers and texts that fail here often.
    if (SWIG_IsOK(res) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || PyUnicode_CheckExact(obj)) return res;
    return %symbol_name(NumpyScalarAsVal, TYPE)(obj, val, res);
}
}
%value_in_typemap(%symbol_name(NumberAsVal, TYPE), %fragment_name(NumberAsVal, TYPE), TYPE);
%value_typecheck_typemap(%checkcode(CHECK), %symbol_name(NumberAsVal, TYPE), %fragment_name(NumberAsVal, TYPE), TYPE);
%enddef

NORLDB4PY_NUMBER_ARGUMENTS(DOUBLE, true, double)
NORLDB4PY_NUMBER_ARGUMENTS(INT32, false, int)
NORLDB4PY_NUMBER_ARGUMENTS(UINT32, false, unsigned int)
NORLDB4PY_NUMBER_ARGUMENTS(UINT16, false, unsigned short)
NORLDB4PY_NUMBER_ARGUMENTS(UINT8, false, unsigned char)
NORLDB4PY_NUMBER_ARGUMENTS(SIZE, false, size_t)
// Enumerations are converted as int (the library applied int's conversions
// before the ones above existed).
%apply int { enum SWIGTYPE };

// Every flat function runs its call inside this handler. PythonErrorSet
// carries an error the hand-written code has already set; anything the core
// library throws (it throws only when memory runs out) becomes a Python
// exception instead of ending the interpreter.
%exception {
    try {
        $action
    } catch (const norldb4py::PythonErrorSet&) {
        SWIG_fail;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        SWIG_fail;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        SWIG_fail;
    }
}

// Arguments the core reads through without a null test: None for them raises
// TypeError in the null-reference form instead of reaching the core. Used as
// NORLDB4PY_NONNULL(type name, ...) with the parameters it applies to.
%define NORLDB4PY_NONNULL(PARAMETERS...)
%typemap(check) PARAMETERS {
    if (!$1) {
        SWIG_exception_fail(SWIG_NullReferenceError,
                            "invalid null reference in method '$symname', argument $argnum of type '$type'");
    }
}
%enddef

// Every call first asks whether its object is busy in a call that runs
// without the interpreter (lifetimes.i). The destroy function (delete_*Class*)
// then refuses an object that others still point into, or that belongs to
// the object it was taken from, before anything changes; it clears the
// address held by the pointer object it destroys through, so that a second
// destroy or a method called on the destroyed object finds a null address
// instead of freed memory, and is refused in the null-reference form.
%typemap(in, noblock=1) SWIGTYPE* self (void* argp = 0, int res = 0, PyObject* selfInput = 0) {
    selfInput = $input;
    res = SWIG_ConvertPtr($input, &argp, $descriptor, 0);
    if (!SWIG_IsOK(res)) {
        %argument_fail(res, "$type", $symname, $argnum);
    }
    if (($disown) != 0) {
        if (argp && norldb4py::refuseDestroy($input, argp)) SWIG_fail;
        SWIG_ConvertPtr($input, nullptr, $descriptor, $disown);
        // Cleared apart from the disown: together they would refuse a borrowed object.
        SWIG_ConvertPtr($input, nullptr, $descriptor, SWIG_POINTER_CLEAR);
    } else if (norldb4py::refuseWhileBusy($input)) {
        SWIG_fail;
    }
    $1 = %reinterpret_cast(argp, $ltype);
}
// An overloaded method tests its object once per candidate it tries, and the
// chosen candidate converts it again. The first test puts the instance's
// pointer object in the instance's place among the arguments, so that the
// later tests and the call find it at once. The call's arguments hold the
// instance throughout and the instance holds its pointer object.
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER, noblock=1) SWIGTYPE* self {
    {
        SwigPyObject* pointer = norldb4py::ownPointerObject($input);
        if (pointer) $input = reinterpret_cast<PyObject*>(pointer);
        void* vptr = 0;
        $1 = SWIG_CheckState(SWIG_ConvertPtr($input, &vptr, $descriptor, 0));
    }
}
%typemap(check, noblock=1) SWIGTYPE* self {
    if (!$1) {
        SWIG_exception_fail(SWIG_NullReferenceError,
                            "invalid null reference in method '$symname', argument $argnum of type '$type'");
    }
}

// A method parameter named self_pointer takes no Python argument: it
// receives the pointer object of the instance the method is called on (kept
// by the self typemaps as selfInput), for results that must keep that
// instance's core object alive.
%typemap(in, numinputs=0, noblock=1) PyObject* self_pointer {
    $1 = nullptr;
}
%typemap(check, noblock=1) PyObject* self_pointer {
    $1 = reinterpret_cast<PyObject*>(norldb4py::pointerObject(selfInput1));
}

// Constants: one module attribute per enumerator, enum-typed values are plain
// ints in Python.
namespace ky {

enum GeometryLikeEnum {
    gtAny = 0,
    gtPoint = 1,
    gtLineString = 2,
    gtPolygon = 3,
    gtNone = -1
};

enum CoordinateFormatEnum {
    cfF32 = 1,
    cfF64 = 2,
    cfTx16 = 3,
    cfTx24 = 4,
    cfTx32 = 5,
    cfDefault = 1
};

enum FieldTypeEnum {
    ftU8 = 1,
    ftU16 = 2,
    ftU32 = 3,
    ftI32 = 4,
    ftU8n = 5,
    ftU16n = 6,
    ftF32 = 7,
    ftF64 = 8,
    ftSTR = 9,
    ftWSTR = 10,
    ftFeatureRef = 11,
    ftREF = 11,
    ftList = 12
};

enum GeometryLikeFormat {
    ginWKT = 1,
    ginWKB = 2,
    ginPoint2 = 3,
    ginLineString = 4,
    ginRAW = 5
};

enum GeometryPartEnum {
    gptPoint2 = 1,
    gptLineString = 2,
    gptRingExternal = 3,
    gptRingInternal = 4
};

} // namespace ky

// Ownership changes of pointer objects. Every owned pointer object holds one
// reference to the runtime's module-information capsule: the runtime takes it
// when it makes an owned object and gives it back when an owned object dies.
// Its own acquire(), own(True) and disown() change the flag without moving
// that reference, so a borrowed object (a database from load) that is
// acquired and then dies gives back a reference it never took; after a few
// such deaths the capsule is freed and every later result comes back as a
// bare pointer object. These replacements move the reference with the flag.
%{
namespace norldb4py {

static void setOwned(PyObject* pointer, bool owned) {
    SwigPyObject* object = reinterpret_cast<SwigPyObject*>(pointer);
    bool wasOwned = object->own == SWIG_POINTER_OWN;
    if (owned == wasOwned) return;
    object->own = owned ? SWIG_POINTER_OWN : 0;
    if (owned) {
        Py_XINCREF(Swig_Capsule_global);
    } else {
        Py_XDECREF(Swig_Capsule_global);
    }
}

static PyObject* pointerAcquire(PyObject* pointer, PyObject*) {
    setOwned(pointer, true);
    Py_RETURN_NONE;
}

static PyObject* pointerDisown(PyObject* pointer, PyObject*) {
    setOwned(pointer, false);
    Py_RETURN_NONE;
}

static PyObject* pointerOwn(PyObject* pointer, PyObject* args) {
    PyObject* flag = nullptr;
    if (!PyArg_UnpackTuple(args, "own", 0, 1, &flag)) return nullptr;
    PyObject* previous = PyBool_FromLong(reinterpret_cast<SwigPyObject*>(pointer)->own);
    if (flag) {
        int truth = PyObject_IsTrue(flag);
        if (truth < 0) {
            Py_DECREF(previous);
            return nullptr;
        }
        setOwned(pointer, truth != 0);
    }
    return previous;
}

static int replacePointerOwnershipMethods() {
    static PyMethodDef methods[] = {
        {"acquire", pointerAcquire, METH_NOARGS, "Let Python destroy the object with its last reference."},
        {"disown", pointerDisown, METH_NOARGS, "Keep Python from destroying the object."},
        {"own", pointerOwn, METH_VARARGS, "The ownership flag; own(flag) sets it and returns the one before."},
    };
    PyTypeObject* type = SwigPyObject_Type();
    for (PyMethodDef& method : methods) {
        PyObject* descriptor = PyDescr_NewMethod(type, &method);
        if (!descriptor) return -1;
        int result = PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), method.ml_name, descriptor);
        Py_DECREF(descriptor);
        if (result < 0) return -1;
    }
    return 0;
}

} // namespace norldb4py
%}

%init %{
    if (norldb4py::initClassLayerCalls(d) < 0) return -1;
    if (norldb4py::replacePointerOwnershipMethods() < 0) return -1;
    if (norldb4py::importNumpy() < 0) return -1;
    if (norldb4py::initAllocationViews() < 0) return -1;
%}

%feature("docstring") get_swig_ptr_as_long
    "The address held by a `void *` pointer object (cookies, `get_address`); 0 for None.";
%inline %{
static PyObject* get_swig_ptr_as_long(PyObject* obj) {
    void* address = nullptr;
    if (obj != Py_None && !SWIG_IsOK(SWIG_ConvertPtr(obj, &address, SWIGTYPE_p_void, 0))) {
        PyErr_SetString(PyExc_TypeError, "Failed to convert Python object to void*");
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
}
%}
