// Raising Python exceptions from the hand-written parts of the binding.
//
// Hand-written code sets the Python error and throws PythonErrorSet; the
// exception handler that wraps every flat function turns it back into a
// failed call, so helpers can fail from any depth, also where they return void.
#pragma once

#include <Python.h>

namespace norldb4py {

struct PythonErrorSet {};

[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonErrorSet();
}

// For a Python error that a C-API call has already set.
[[noreturn]] inline void raisePending() { throw PythonErrorSet(); }

} // namespace norldb4py
