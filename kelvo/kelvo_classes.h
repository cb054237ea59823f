// The module's classes, in the order the module readies and adds them. Each is
// defined in the binding unit of its object; a class not linked in is absent.
#pragma once
#include "hx_pyframe.h"

#include <algorithm>
#include <climits>
#include <cstdint>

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
HX_KELVO_CLASS(ViterbiDecoder);
HX_KELVO_CLASS(ConvEncoder);
HX_KELVO_CLASS(TmFrameEncoder);
HX_KELVO_CLASS(TmFrameDecoder);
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

// configure_lock_raw(up_thresh, down_thresh, n_looks, alpha, n_up, n_down) of
// the two continuous receivers: the native call (counts clamped to 32 bits).
template <class R, void (*Lock)(R*, uint64_t, uint32_t, uint32_t, double, double, double)>
PyObject* receiver_configure_lock_raw(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"up_thresh", "down_thresh", "n_looks", "alpha", "n_up", "n_down", nullptr};
    double up = 0.0, down = 0.0, alpha = 0.0;
    unsigned long long n_looks = 0, n_up = 0, n_down = 0;
    R* r = hxpy::live_after<R>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "ddKdKK", const_cast<char**>(kwlist), &up, &down, &n_looks,
                                           &alpha, &n_up, &n_down);
    });
    if (!r) return nullptr;
    auto u32 = [](unsigned long long v) { return uint32_t(std::min<unsigned long long>(v, UINT32_MAX)); };
    Lock(r, n_looks, u32(n_up), u32(n_down), up, down, alpha);
    Py_RETURN_NONE;
}

// configure_chain_raw(segments, sps, n) of the two continuous receivers; a
// refusal raises ValueError "configure_chain_raw failed (rc=N)".
template <class R, int (*Chain)(R*, uint64_t, uint64_t, int64_t)>
PyObject* receiver_configure_chain_raw(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"segments", "sps", "n", nullptr};
    unsigned long long segments = 0, sps = 0;
    long long n = 0;
    R* r = hxpy::live_after<R>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "KKL", const_cast<char**>(kwlist), &segments, &sps, &n);
    });
    if (!r) return nullptr;
    int rc = Chain(r, segments, sps, n);
    if (rc != 0) return PyErr_Format(PyExc_ValueError, "%s (rc=%lld)", "configure_chain_raw failed", (long long)rc);
    Py_RETURN_NONE;
}

// steps(x, out=None) of the two continuous receivers: complex64 in and out,
// capacity len(x) + steps_max_out().
template <class R, size_t (*Steps)(R*, const float*, size_t, float*, size_t), size_t (*MaxOut)(const R*)>
PyObject* receiver_steps(PyObject* self, PyObject* args, PyObject* kw)
{
    return hxpy::produce<R, float, float>(
        self, args, kw, NPY_COMPLEX64, NPY_COMPLEX64, true,
        [](R* r, size_t n) {
            const size_t extra = MaxOut(r);
            return n > SIZE_MAX - extra ? SIZE_MAX : n + extra;
        },
        [](R* r, const float* x, size_t n, float* out, size_t cap) { return Steps(r, x, n, out, cap); });
}
