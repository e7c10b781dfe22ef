#include "InstanceMethods.h"

#include <cstddef>

#include <structmember.h>

namespace norldb4py {
namespace {

struct InstanceMethod {
    PyObject_HEAD PyObject* function;
    vectorcallfunc vectorcall;
    // The C function behind a flat function of one argument (the instance).
    PyCFunction single;
    PyObject* singleSelf;
};

PyTypeObject* g_methodType = nullptr;

PyObject* functionOf(PyObject* self) { return reinterpret_cast<InstanceMethod*>(self)->function; }

// A call through the method: its arguments (the instance first when the
// interpreter calls it unbound) go to the function as they are.
PyObject* methodVectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(functionOf(self), args, nargsf, kwnames);
}

// The same for a flat function that takes the instance alone, called
// directly when that is what it is given.
PyObject* singleVectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    InstanceMethod* method = reinterpret_cast<InstanceMethod*>(self);
    if (PyVectorcall_NARGS(nargsf) != 1 || kwnames) return methodVectorcall(self, args, nargsf, kwnames);
    return method->single(method->singleSelf, args[0]);
}

// What an instancemethod gives when read: the function through the class, a
// bound method of the function through an instance.
PyObject* methodGet(PyObject* self, PyObject* instance, PyObject*) {
    if (!instance || instance == Py_None) return Py_NewRef(functionOf(self));
    return PyMethod_New(functionOf(self), instance);
}

// Attributes the type does not have (__name__, __qualname__, ...) are the
// function's, as for an instancemethod.
PyObject* methodGetAttr(PyObject* self, PyObject* name) {
    PyObject* value = PyObject_GenericGetAttr(self, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    return PyObject_GetAttr(functionOf(self), name);
}

PyObject* methodDoc(PyObject* self, void*) { return PyObject_GetAttrString(functionOf(self), "__doc__"); }

PyObject* methodRepr(PyObject* self) { return PyUnicode_FromFormat("<instancemethod %R>", functionOf(self)); }

int methodTraverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(functionOf(self));
    Py_VISIT(Py_TYPE(self));
    return 0;
}

void methodDealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<InstanceMethod*>(self)->function);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

} // namespace

int initInstanceMethods() {
    static PyMemberDef members[] = {
        {"__func__", T_OBJECT, offsetof(InstanceMethod, function), READONLY, nullptr},
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(InstanceMethod, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"__doc__", methodDoc, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(methodDealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(methodTraverse)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(methodGet)},
        {Py_tp_getattro, reinterpret_cast<void*>(methodGetAttr)},
        {Py_tp_repr, reinterpret_cast<void*>(methodRepr)},
        {Py_tp_members, members},
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    static PyType_Spec spec = {"norldb4py.core._norldb4py.instancemethod", sizeof(InstanceMethod), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                                   Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                   Py_TPFLAGS_IMMUTABLETYPE,
                               slots};
    g_methodType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    return g_methodType ? 0 : -1;
}

PyObject* newInstanceMethod(PyObject* function) {
    InstanceMethod* method = PyObject_GC_New(InstanceMethod, g_methodType);
    if (!method) return nullptr;
    method->function = Py_NewRef(function);
    method->vectorcall = methodVectorcall;
    method->single = nullptr;
    method->singleSelf = nullptr;
    if (PyCFunction_Check(function) && (PyCFunction_GET_FLAGS(function) & (METH_VARARGS | METH_FASTCALL | METH_NOARGS |
                                                                           METH_O | METH_KEYWORDS)) == METH_O) {
        method->single = PyCFunction_GET_FUNCTION(function);
        method->singleSelf = PyCFunction_GET_SELF(function);
        method->vectorcall = singleVectorcall;
    }
    PyObject_GC_Track(method);
    return reinterpret_cast<PyObject*>(method);
}

} // namespace norldb4py
