// Python and NumPy headers, set up so that every translation unit of one
// extension module shares the module's single NumPy API table.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#define PY_ARRAY_UNIQUE_SYMBOL hx_ARRAY_API
#ifndef HX_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
