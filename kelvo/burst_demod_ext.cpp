// Python class BurstDemod.
#include "burst_demod_core.h"
#include "kelvo_classes.h"

namespace {

using bd_t = burst_demod_t;

int bd_init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"data_code", "spc", "chip_rate", "carrier_hz", "max_rate", "frame_syms",
                                   "est_segments", nullptr};
    PyObject* code_obj = nullptr;
    unsigned long long frame_syms = 0, est_segments = 10;
    double spc = 4.0, chip_rate = 1e6, carrier_hz = 0.0, max_rate = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|ddddKK", const_cast<char**>(kwlist), &code_obj, &spc, &chip_rate,
                                     &carrier_hz, &max_rate, &frame_syms, &est_segments))
        return -1;
    hxpy::Array code = hxpy::as_array(code_obj, NPY_UINT8);
    if (!code) return -1;
    bd_t* d = burst_demod_create_spc(code.data<const uint8_t>(), code.size(), spc, frame_syms, est_segments,
                                     chip_rate, carrier_hz, max_rate);
    return hxpy::install(self, d, "burst_demod_create returned NULL");
}

PyObject* bd_set_preamble(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"acq_code", "reps", nullptr};
    PyObject* code_obj = nullptr;
    unsigned long long reps = 0;
    hxpy::Array code;
    bd_t* d = hxpy::live_after<bd_t>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "OK", const_cast<char**>(kwlist), &code_obj, &reps) &&
               (code = hxpy::as_array(code_obj, NPY_UINT8));
    });
    if (!d) return nullptr;
    int rc = burst_demod_set_preamble(d, code.data<const uint8_t>(), code.size(), reps);
    if (rc != 0) return hxpy::call_failed("set_preamble", rc);
    Py_RETURN_NONE;
}

PyObject* bd_set_sync(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"sync", nullptr};
    PyObject* sync_obj = nullptr;
    hxpy::Array sync;
    bd_t* d = hxpy::live_after<bd_t>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &sync_obj) &&
               (sync = hxpy::as_array(sync_obj, NPY_UINT8));
    });
    if (!d) return nullptr;
    int rc = burst_demod_set_sync(d, sync.data<const uint8_t>(), sync.size());
    if (rc != 0) return hxpy::call_failed("set_sync", rc);
    Py_RETURN_NONE;
}

PyObject* bd_set_prior(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"f0_coarse", "start", nullptr};
    double f0 = 0.0;
    unsigned long long start = 0;
    bd_t* d = hxpy::live_after<bd_t>(
        self, [&] { return PyArg_ParseTupleAndKeywords(args, kw, "dK", const_cast<char**>(kwlist), &f0, &start); });
    if (!d) return nullptr;
    burst_demod_set_prior(d, start, f0);
    Py_RETURN_NONE;
}

PyObject* bd_demod(PyObject* self, PyObject* args, PyObject* kw)
{
    return hxpy::produce<bd_t, float, uint8_t>(
        self, args, kw, NPY_COMPLEX64, NPY_UINT8, true,
        [](bd_t* d, size_t n) { return std::max(n, burst_demod_demod_max_out(d)); },
        [](bd_t* d, const float* x, size_t n, uint8_t* out, size_t cap) {
            return burst_demod_demod(d, x, n, out, cap);
        });
}

PyObject* bd_llrs(PyObject* self, PyObject* args, PyObject* kw)
{
    return hxpy::fetch<bd_t, float>(self, args, kw, NPY_FLOAT32, burst_demod_llrs_max_out, burst_demod_llrs);
}

hxpy::ClassDef bd_def{
    "kelvo.BurstDemod",
    "BurstDemod(data_code, spc=4, chip_rate=1e6, carrier_hz=0.0, max_rate=0.0, frame_syms=0, est_segments=10)\n\n"
    "Feed-forward demodulator of one burst: an unmodulated preamble (set_preamble) followed by frame_syms BPSK "
    "symbols spread by data_code, the frame starting with the sync word (set_sync); spc (samples per chip) may be "
    "any number from 1, and the chips may fall anywhere between samples. Frequency and rate are "
    "estimated from the preamble and refined on the data; demod returns the frame bits, llrs their LLRs "
    "(positive = bit 0).",
    // no state blob: destroy and reset only
    hxpy::NativeOps{[](void* p) { burst_demod_destroy(static_cast<bd_t*>(p)); },
                    [](void* p) { burst_demod_reset(static_cast<bd_t*>(p)); }},
    bd_init,
    {
        {"set_preamble", hxpy::kw_method(bd_set_preamble),
         METH_VARARGS | METH_KEYWORDS,
         "set_preamble(acq_code, reps)\n\nPreamble: acq_code (0/1 chips) repeated reps times. ValueError when "
         "the code is empty, reps is 0 or reps * min(est_segments, len(acq_code)) < 4; the previous preamble "
         "then stays."},
        {"set_sync", hxpy::kw_method(bd_set_sync),
         METH_VARARGS | METH_KEYWORDS,
         "set_sync(sync)\n\nSync word (0/1 symbols) at the start of the frame. ValueError when it is empty or "
         "longer than frame_syms; the previous word then stays."},
        {"set_prior", hxpy::kw_method(bd_set_prior),
         METH_VARARGS | METH_KEYWORDS,
         "set_prior(f0_coarse, start)\n\nCoarse frequency (cycles/sample) and preamble start (sample index) of "
         "the next burst."},
        {"demod", hxpy::kw_method(bd_demod),
         METH_VARARGS | METH_KEYWORDS,
         "demod(x, out=None) -> uint8 array\n\nDemodulates one burst; returns the frame_syms frame bits, sync "
         "word first, or an empty array when no frame was found."},
        {"demod_max_out", hxpy::method_count<&burst_demod_demod_max_out>, METH_NOARGS,
         "demod_max_out() -> int: frame_syms."},
        {"llrs", hxpy::kw_method(bd_llrs), METH_VARARGS | METH_KEYWORDS,
         "llrs(count=1, out=None) -> float32 array\n\nLLRs of the last frame (positive = bit 0); empty after a "
         "demod that produced no frame."},
        {"llrs_max_out", hxpy::method_count_n<&burst_demod_llrs_max_out>, METH_O, "llrs_max_out(n) -> int: frame_syms."},
    },
    {
        hxpy::prop("frame_offset", hxpy::getter<&burst_demod_get_frame_offset>,
                   "Symbol index of the sync word among the despread symbols of the last burst."),
        hxpy::prop("n_symbols", hxpy::getter<&burst_demod_get_n_symbols>, "Despread data symbols of the last burst."),
        hxpy::prop("est_freq_hz", hxpy::getter<&burst_demod_get_est_freq_hz>, "Frequency estimate, Hz."),
        hxpy::prop("est_rate_hz", hxpy::getter<&burst_demod_get_est_rate_hz>, "Frequency-rate estimate, Hz/s."),
        hxpy::prop("est_snr_db", hxpy::getter<&burst_demod_get_est_snr_db>,
                   "Preamble estimator's peak level above its spectrum mean, dB (a confidence figure)."),
        hxpy::prop("est_delay", hxpy::getter<&burst_demod_get_est_delay>,
                   "Chip delay of the last burst: samples from the preamble start given to set_prior to its first "
                   "chip edge, as estimated from the preamble (within [-2, 2))."),
        hxpy::prop("frame_syms", hxpy::getter<&burst_demod_get_frame_syms>, "Symbols returned per burst."),
    },
};

}  // namespace

hxpy::Type BurstDemodType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &bd_def};
