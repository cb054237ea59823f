// The despreaders' `bn_code` constructor keyword: a one-period code loop is
// stable only below a bandwidth set by the code length.
#pragma once
#include "hx_pyframe.h"

// None gives `dflt`; otherwise a float in [0, max] (L the code length the
// limit comes from, named by `what`), else ValueError. False with the error set.
inline bool parse_bn_code(PyObject* obj, double dflt, double max, const char* what, double* out)
{
    if (obj == Py_None) {
        *out = dflt;
        return true;
    }
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return false;
    if (!(v >= 0.0 && v <= max)) {
        PyObject *lim = PyFloat_FromDouble(max), *def = PyFloat_FromDouble(dflt);
        if (lim && def)
            PyErr_Format(PyExc_ValueError,
                         "bn_code=%R is outside the code loop's stable range (0 <= bn_code <= 1/%s = %R); leave "
                         "bn_code unset for the default %R",
                         obj, what, lim, def);
        Py_XDECREF(lim);
        Py_XDECREF(def);
        return false;
    }
    *out = v;
    return true;
}
