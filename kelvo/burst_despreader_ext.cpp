// Python class BurstDespreader.
#include "burst_despreader_core.h"
#include "bn_code_arg.h"
#include "kelvo_classes.h"

namespace {

using B = burst_despreader_t;

int init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"code",      "sf",         "sps",     "init_norm_freq", "init_chip_phase",
                                   "bn_carrier", "bn_code",   nullptr};
    PyObject *code_obj = nullptr, *bn_code_obj = Py_None;
    unsigned long long sf = 1, sps = 2;
    double f0 = 0.0, chip = 0.0, bn_car = 0.05;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KKdddO", const_cast<char**>(kwlist), &code_obj, &sf, &sps, &f0,
                                     &chip, &bn_car, &bn_code_obj))
        return -1;
    hxpy::Array code = hxpy::as_array(code_obj, NPY_UINT8);
    if (!code) return -1;
    double bn_code = 0.0;
    // sf 0 is refused by the create call
    const uint64_t sfc = sf ? sf : 1;
    if (!parse_bn_code(bn_code_obj, burst_despreader_bn_code_default(sfc), burst_despreader_bn_code_max(sfc), "sf",
                       &bn_code))
        return -1;
    B* d = burst_despreader_create(code.data<const uint8_t>(), code.size(), sf, sps, f0, chip, bn_car, bn_code);
    return hxpy::install(self, d, "burst_despreader_create returned NULL");
}

PyObject* steps(PyObject* self, PyObject* args, PyObject* kw)
{
    return hxpy::produce<B, hx::cf32, hx::cf32>(
        self, args, kw, NPY_COMPLEX64, NPY_COMPLEX64, true,
        [](B* d, size_t n) { return std::max(n, burst_despreader_steps_max_out(d)); },
        [](B* d, const hx::cf32* x, size_t n, hx::cf32* out, size_t cap) {
            return burst_despreader_steps(d, x, n, out, cap);
        });
}

PyObject* bits(PyObject* self, PyObject* args, PyObject* kw)
{
    return hxpy::produce<B, hx::cf32, uint8_t>(
        self, args, kw, NPY_COMPLEX64, NPY_UINT8, true,
        [](B* d, size_t n) { return std::max(n, burst_despreader_bits_max_out(d)); },
        [](B* d, const hx::cf32* x, size_t n, uint8_t* out, size_t cap) {
            return burst_despreader_bits(d, x, n, out, cap);
        });
}

PyObject* set_acq(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"acq_code", "acq_reps", nullptr};
    PyObject* code_obj = nullptr;
    unsigned long long reps = 0;
    hxpy::Array code;
    B* d = hxpy::live_after<B>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "OK", const_cast<char**>(kwlist), &code_obj, &reps) &&
               (code = hxpy::as_array(code_obj, NPY_UINT8));
    });
    if (!d) return nullptr;
    burst_despreader_set_acq(d, code.data<const uint8_t>(), code.size(), reps);
    Py_RETURN_NONE;
}

constexpr char kFreqMsg[] = "norm_freq must be finite, got %R";
constexpr char kBnCarMsg[] = "bn_carrier must be finite and >= 0, got %R";
constexpr char kBnCodeMsg[] = "bn_code must be finite, >= 0 and <= 1/sf (the code loop's stable range), got %R";

hxpy::ClassDef def{
    "kelvo.BurstDespreader",
    "Create a burst despreader instance.\n",
    HXPY_OPS(burst_despreader, B),
    init,
    {
        {"steps", hxpy::kw_method(steps), METH_VARARGS | METH_KEYWORDS,
         "steps(x, out=None) -> complex64 payload symbols (prompt / (sf*sps)); the preamble emits nothing."},
        {"steps_max_out", hxpy::method_count<&burst_despreader_steps_max_out>, METH_NOARGS, "steps_max_out() -> 0"},
        {"bits", hxpy::kw_method(bits), METH_VARARGS | METH_KEYWORDS,
         "bits(x, out=None) -> uint8 payload bits: 1 when the symbol's real part is >= 0, 0 otherwise (NaN gives "
         "0). Note this is the reverse of the chip mapping (chip 0 is +1); with the carrier loop's BPSK phase "
         "ambiguity the stream is correct up to a global inversion."},
        {"bits_max_out", hxpy::method_count<&burst_despreader_bits_max_out>, METH_NOARGS, "bits_max_out() -> 0"},
        {"set_acq", hxpy::kw_method(set_acq), METH_VARARGS | METH_KEYWORDS,
         "set_acq(acq_code, acq_reps): track acq_reps periods of the unmodulated acq_code (copied) before the "
         "payload; an empty code or acq_reps 0 disables the preamble. reset() re-arms it."},
    },
    {
        hxpy::prop("bn_carrier", hxpy::getter<&burst_despreader_get_bn_carrier>,
                   "Carrier loop noise bandwidth, normalised to the symbol rate.",
                   hxpy::setter_double_checked<&burst_despreader_set_bn_carrier, kBnCarMsg>),
        hxpy::prop("bn_code", hxpy::getter<&burst_despreader_get_bn_code>,
                   "Code loop noise bandwidth, normalised to the symbol rate. The code loop is stable only for "
                   "bn_code below about 1.5/sf (values above 1/sf are refused) and its noise bandwidth is about "
                   "bn_code*sf/3 per symbol; the default is min(0.01, 0.1/sf).",
                   hxpy::setter_double_checked<&burst_despreader_set_bn_code, kBnCodeMsg>),
        hxpy::prop("norm_freq", hxpy::getter<&burst_despreader_get_norm_freq>,
                   "Carrier frequency, cycles per sample (setting it keeps the phase).",
                   hxpy::setter_double_checked<&burst_despreader_set_norm_freq, kFreqMsg>),
        hxpy::prop("code_phase", hxpy::getter<&burst_despreader_get_code_phase>, "Code phase, chips within the period."),
        hxpy::prop("lock_metric", hxpy::getter<&burst_despreader_get_lock_metric>,
                   "Mean |Re P|/|P| over the payload: near 1 locked, near 2/pi without a carrier."),
        hxpy::prop("snr_est", hxpy::getter<&burst_despreader_get_snr_est>,
                   "Post-despread SNR estimate (linear): (sum Re^2 - sum Im^2) / sum Im^2 over the payload."),
        hxpy::prop("lock_stat", hxpy::getter<&burst_despreader_get_lock_stat>,
                   "sqrt(stat_n * sum Re^2 / sum Im^2); on noise lock_stat^2 / stat_n follows F(stat_n, stat_n)."),
        hxpy::prop("stat_n", hxpy::getter<&burst_despreader_get_stat_n>, "Payload symbols in the statistics."),
    },
};

// The constructor's text signature (help() and inspect.signature).
const bool def_sig = (def.sig = "(code, sf=1, sps=2, init_norm_freq=0.0, init_chip_phase=0.0, bn_carrier=0.05, bn_code=None)", true);

}  // namespace

hxpy::Type BurstDespreaderType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &def};
