// Python class PolynomialPhaseEstimator.
#include "kelvo_classes.h"
#include "ppe_core.h"

namespace {

// The result record type, made once at module import and shared by every
// instance.
PyTypeObject* g_estimate_type = nullptr;

PyStructSequence_Field estimate_fields[] = {
    {"freq_norm", "frequency, cycles per sample"},
    {"rate_norm", "chirp rate, cycles per sample squared"},
    {"snr_db", "peak level above the mean of the dB spectrum (a confidence figure, not a calibrated SNR)"},
    {nullptr, nullptr},
};

PyStructSequence_Desc estimate_desc = {
    "halvex.kelvo.PolynomialPhaseEstimate",
    "Result of PolynomialPhaseEstimator.estimate: (freq_norm, rate_norm, snr_db).",
    estimate_fields,
    3,
};

int make_estimate_type()
{
    if (g_estimate_type) return 0;
    g_estimate_type = PyStructSequence_NewType(&estimate_desc);
    return g_estimate_type ? 0 : -1;
}

int ppe_init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"max_len", "max_rate", nullptr};
    unsigned long long max_len = 4096;
    double max_rate = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|Kd", const_cast<char**>(kwlist), &max_len, &max_rate)) return -1;
    return hxpy::install(self, ppe_create(max_len, max_rate), "ppe_create returned NULL");
}

PyObject* ppe_py_estimate(PyObject* self, PyObject* x)
{
    hxpy::Array a;
    ppe_t* p = hxpy::live_after<ppe_t>(self, [&] { return bool(a = hxpy::as_array(x, NPY_COMPLEX64)); });
    if (!p) return nullptr;
    const float* in = a.data<const float>();
    size_t n = a.size();
    ppe_estimate_t e = hxpy::nogil(self, [&] { return ppe_estimate(p, in, n); });
    PyObject* r = PyStructSequence_New(g_estimate_type);
    if (!r) return nullptr;
    double v[3] = {e.freq_norm, e.rate_norm, e.snr_db};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyObject* f = PyFloat_FromDouble(v[i]);
        if (!f) {
            Py_DECREF(r);
            return nullptr;
        }
        PyStructSequence_SET_ITEM(r, i, f);
    }
    return r;
}

PyObject* ppe_py_reset(PyObject* self, PyObject*)
{
    if (!hxpy::live<ppe_t>(self)) return nullptr;
    Py_RETURN_NONE;
}

hxpy::ClassDef ppe_def{
    "kelvo.PolynomialPhaseEstimator",
    "Create a polynomial-phase estimator.",
    HXPY_OPS_NOSTATE(ppe, ppe_t),
    ppe_init,
    {
        {"estimate", ppe_py_estimate, METH_O,
         "estimate(x) -> PolynomialPhaseEstimate(freq_norm, rate_norm, snr_db)\n\n"
         "Frequency (cycles/sample) and chirp rate (cycles/sample^2) of the complex64 segment x; "
         "all zeros when len(x) is outside [4, max_len]."},
        {"reset", ppe_py_reset, METH_NOARGS, "Do nothing \u2014 the estimator keeps no running state between calls."},
    },
    {
        hxpy::prop("max_len", hxpy::getter<&ppe_get_max_len>, "Longest segment accepted."),
        hxpy::prop("nfft", hxpy::getter<&ppe_get_nfft>, "Transform length: 4 x the smallest power of two >= max_len."),
        hxpy::prop("max_rate", hxpy::getter<&ppe_get_max_rate>, "Half-span of the rate search, cycles/sample^2."),
        hxpy::prop("n_rate", hxpy::getter<&ppe_get_n_rate>, "Number of rate hypotheses."),
    },
    false,
    make_estimate_type,
};

// The constructor's text signature (help() and inspect.signature).
const bool ppe_def_sig = (ppe_def.sig = "(max_len=4096, max_rate=0.0)", true);

}  // namespace

hxpy::Type PolynomialPhaseEstimatorType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &ppe_def};
