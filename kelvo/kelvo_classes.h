// The module's classes, in the order the module readies and adds them. Each is
// defined in the binding unit of its object; a class not linked in is absent.
#pragma once
#include "hx_pyframe.h"

#define HX_KELVO_CLASS(name) extern hxpy::Type name##Type __attribute__((weak, visibility("hidden")))
HX_KELVO_CLASS(Despreader);
HX_KELVO_CLASS(BurstDespreader);
HX_KELVO_CLASS(Acquisition);
HX_KELVO_CLASS(BurstAcquisition);
HX_KELVO_CLASS(PolynomialPhaseEstimator);
HX_KELVO_CLASS(BurstDemod);
HX_KELVO_CLASS(KelvoReceiver);
HX_KELVO_CLASS(AsyncKelvoReceiver);
HX_KELVO_CLASS(KelvoBurstReceiver);
#undef HX_KELVO_CLASS

// configure_search_raw(doppler_bins, n_noncoh) of the two receivers: the
// native re-grid call; a refusal raises ValueError
// "configure_search_raw failed (rc=N)".
template <class R, int (*Regrid)(R*, uint64_t, uint64_t)>
PyObject* receiver_configure_search_raw(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"doppler_bins", "n_noncoh", nullptr};
    unsigned long long bins = 0, nnc = 0;
    R* r = hxpy::live_after<R>(
        self, [&] { return PyArg_ParseTupleAndKeywords(args, kw, "KK", const_cast<char**>(kwlist), &bins, &nnc); });
    if (!r) return nullptr;
    int rc = Regrid(r, bins, nnc);
    if (rc != 0) return PyErr_Format(PyExc_ValueError, "%s (rc=%lld)", "configure_search_raw failed", (long long)rc);
    Py_RETURN_NONE;
}
