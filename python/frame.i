// Module frame: headers, the integer type names, the exception handler shared
// by every flat function, null checks, constants, module initialisation and
// get_swig_ptr_as_long.

%{
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include <norldb/norldb.h>

#include "ImageBuffers.h"
#include "NumpyArrays.h"
#include "PythonErrors.h"

// The interface below names the integer types without their namespace, so
// that messages read 'u32' rather than 'ky::u32'.
using ky::u8;
using ky::u16;
using ky::u32;
%}

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;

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

%init %{
    if (norldb4py::importNumpy() < 0) return -1;
%}

// get_swig_ptr_as_long(obj): the address held by a `void *` pointer object
// (cookies, feature addresses) as an int; 0 for None.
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
