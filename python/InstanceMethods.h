// Instance methods of the class layer that the interpreter calls without
// binding them first.
//
// The class layer makes every instance method from its flat function with the
// runtime's instance-method factory (SWIG_PyInstanceMethod_New). A method of
// that kind is bound to the instance on each call: a new bound-method object
// per call, a good part of the cost of a simple one. The methods made here
// behave the same wherever they are read (through the class, the flat
// function itself; through an instance, a bound method of it), but carry the
// method-descriptor flag: the interpreter then calls them directly with the
// instance as argument 1, which is how the flat function takes it.
#pragma once

#include <Python.h>

namespace norldb4py {

// Creates the method type; -1 with an error set on failure.
int initInstanceMethods();

// A new method over `function`, which takes the instance as argument 1.
PyObject* newInstanceMethod(PyObject* function);

} // namespace norldb4py
