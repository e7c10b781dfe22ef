// The NumPy C API as this module uses it.
//
// Compiled against the NumPy 2 headers for the C-API level of NumPy 1.23, so
// one build runs under NumPy 1.23 and newer as well as NumPy 2. The API table
// lives in NumpyArrays.cpp, which imports it when the module initialises;
// every other source that includes this header uses that table.
#pragma once

#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL norldb4py_ARRAY_API
#ifndef NORLDB4PY_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
