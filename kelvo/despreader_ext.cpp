// Python class Despreader.
#include "despreader_core.h"
#include "bn_code_arg.h"
#include "kelvo_classes.h"

#include <climits>

namespace {

using D = despreader_t;

int init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"code",    "sps",    "init_norm_freq", "init_chip", "bn_carrier",      "bn_code",
                                   "bn_fll",  "zeta",   "spacing",        "periods_per_bit", nullptr};
    PyObject *code_obj = nullptr, *bn_code_obj = Py_None;
    unsigned long long sps = 4, ppb = 1;
    double f0 = 0.0, chip = 0.0, bn_car = 0.05, bn_fll = 0.0, zeta = 0.707, spacing = 0.5;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KdddOdddK", const_cast<char**>(kwlist), &code_obj, &sps, &f0, &chip,
                                     &bn_car, &bn_code_obj, &bn_fll, &zeta, &spacing, &ppb))
        return -1;
    hxpy::Array code = hxpy::as_array(code_obj, NPY_UINT8);
    if (!code) return -1;
    const uint64_t L = code.size();
    double bn_code = 0.0;
    // an empty code is refused by the create call
    const uint64_t Lc = L ? L : 1;
    if (!parse_bn_code(bn_code_obj, despreader_bn_code_default(Lc), despreader_bn_code_max(Lc), "len(code)", &bn_code))
        return -1;
    D* d = despreader_create(code.data<const uint8_t>(), L, sps, ppb, f0, chip, bn_car, bn_code, bn_fll, zeta,
                             spacing);
    return hxpy::install(self, d, "despreader_create returned NULL");
}

PyObject* steps(PyObject* self, PyObject* args, PyObject* kw)
{
    return hxpy::produce<D, hx::cf32, hx::cf32>(
        self, args, kw, NPY_COMPLEX64, NPY_COMPLEX64, true,
        [](D* d, size_t n) { return std::max(n, despreader_steps_max_out(d)); },
        [](D* d, const hx::cf32* x, size_t n, hx::cf32* out, size_t cap) {
            return despreader_steps(d, x, n, out, cap);
        });
}

PyObject* bits(PyObject* self, PyObject* args, PyObject* kw)
{
    return hxpy::produce<D, hx::cf32, uint8_t>(
        self, args, kw, NPY_COMPLEX64, NPY_UINT8, true,
        [](D* d, size_t n) { return std::max(n, despreader_bits_max_out(d)); },
        [](D* d, const hx::cf32* x, size_t n, uint8_t* out, size_t cap) { return despreader_bits(d, x, n, out, cap); });
}

PyObject* configure_carrier_lock(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"up_thresh", "down_thresh", "n_up", "n_down", nullptr};
    double up = 0.0, down = 0.0;
    unsigned long long n_up = 0, n_down = 0;
    D* d = hxpy::live_after<D>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "ddKK", const_cast<char**>(kwlist), &up, &down, &n_up, &n_down);
    });
    if (!d) return nullptr;
    auto u32 = [](unsigned long long v) { return uint32_t(std::min<unsigned long long>(v, UINT32_MAX)); };
    despreader_configure_carrier_lock(d, u32(n_up), u32(n_down), up, down);
    Py_RETURN_NONE;
}

PyObject* configure_code_lock(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"pfa", "n_looks", "ref_snr_db", nullptr};
    double pfa = 0.0, ref = 0.0;
    unsigned long long n_looks = 0;
    D* d = hxpy::live_after<D>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "dK|d", const_cast<char**>(kwlist), &pfa, &n_looks, &ref);
    });
    if (!d) return nullptr;
    int rc = despreader_configure_code_lock(d, n_looks, pfa, ref);
    if (rc != 0) return hxpy::call_failed("configure_code_lock", rc);
    Py_RETURN_NONE;
}

constexpr char kFreqMsg[] = "norm_freq must be finite, got %R";
constexpr char kBnCarMsg[] = "bn_carrier must be finite and >= 0, got %R";
constexpr char kBnCodeMsg[] = "bn_code must be finite, >= 0 and <= 1/len(code) (the code loop's stable range), got %R";

hxpy::ClassDef def{
    "kelvo.Despreader",
    "Create a despreader (COPIES code).\n",
    HXPY_OPS(despreader, D),
    init,
    {
        {"steps", hxpy::kw_method(steps), METH_VARARGS | METH_KEYWORDS,
         "steps(x, out=None) -> complex64 prompts, one per completed code period (the period's despread prompt "
         "divided by sps*len(code)). Capacity: len(x)."},
        {"steps_max_out", hxpy::method_count<&despreader_steps_max_out>, METH_NOARGS, "steps_max_out() -> 0"},
        {"bits", hxpy::kw_method(bits), METH_VARARGS | METH_KEYWORDS,
         "bits(x, out=None) -> uint8 hard bits after bit synchronisation (periods_per_bit prompts per bit, the "
         "bit edge found from a histogram of prompt sign flips). A bit is 1 when the real part of its summed "
         "prompts is >= 0, 0 otherwise (NaN gives 0): note this is the reverse of the chip mapping (chip 0 is "
         "+1), and the carrier loop's BPSK phase ambiguity makes the stream correct up to a global inversion."},
        {"bits_max_out", hxpy::method_count<&despreader_bits_max_out>, METH_NOARGS, "bits_max_out() -> 0"},
        {"set_telemetry", hxpy::kw_method(object_set_telemetry<D, despreader_set_telemetry>), METH_VARARGS | METH_KEYWORDS,
         "set_telemetry(tlm, prefix, decim=1): tlm is None (detach), a telemetry Ring or its capsule. Registers "
         "prefix.car.{lock,e,freq,locked} and prefix.code.{e,rate,lock,locked}, emitted once per code period. "
         "The ring is kept alive (and counted as attached) until detach, destroy() or deallocation."},
        {"configure_carrier_lock", hxpy::kw_method(configure_carrier_lock), METH_VARARGS | METH_KEYWORDS,
         "configure_carrier_lock(up_thresh, down_thresh, n_up, n_down): carrier lock detector on the lock metric."},
        {"configure_code_lock", hxpy::kw_method(configure_code_lock), METH_VARARGS | METH_KEYWORDS,
         "configure_code_lock(pfa, n_looks, ref_snr_db=0.0): CFAR code lock detector; ValueError unless 0 < pfa < 1."},
    },
    {
        hxpy::prop("norm_freq", hxpy::getter<&despreader_get_norm_freq>,
                   "Carrier frequency, cycles per sample. Setting it re-seeds the carrier loop and makes it the "
                   "frequency reset() returns to (ValueError for a non-finite value).",
                   hxpy::setter_double_checked<&despreader_set_norm_freq, kFreqMsg>),
        hxpy::prop("code_phase", hxpy::getter<&despreader_get_code_phase>, "Code phase, chips."),
        hxpy::prop("code_rate", hxpy::getter<&despreader_get_code_rate>, "Code rate, chips per nominal chip."),
        hxpy::prop("lock_metric", hxpy::getter<&despreader_get_lock_metric>, "EMA of |Re P|/|P| of the prompts."),
        hxpy::prop("carrier_locked", hxpy::getter_bool<&despreader_get_carrier_locked>, "Carrier lock decision."),
        hxpy::prop("code_locked", hxpy::getter_bool<&despreader_get_code_locked>, "Code lock decision."),
        hxpy::prop("bit_phase", hxpy::getter<&despreader_get_bit_phase>,
                   "Code period (mod periods_per_bit) at which bits start."),
        hxpy::prop("bn_carrier", hxpy::getter<&despreader_get_bn_carrier>,
                   "Carrier loop noise bandwidth, normalised to the code-period rate.",
                   hxpy::setter_double_checked<&despreader_set_bn_carrier, kBnCarMsg>),
        hxpy::prop("bn_code", hxpy::getter<&despreader_get_bn_code>,
                   "Code loop noise bandwidth, normalised to the code-period rate. The one-period code loop is "
                   "stable only for bn_code below about 1.5/len(code) (values above 1/len(code) are refused), and its "
                   "noise bandwidth is about bn_code*len(code)/3 per period: the default min(0.005, 0.1/len(code)) "
                   "holds code lock down to an Eb/N0 of about 3 dB.",
                   hxpy::setter_double_checked<&despreader_set_bn_code, kBnCodeMsg>),
    },
};

// The constructor's text signature (help() and inspect.signature).
const bool def_sig = (def.sig = "(code, sps=4, init_norm_freq=0.0, init_chip=0.0, bn_carrier=0.05, bn_code=None, bn_fll=0.0, zeta=0.707, spacing=0.5, periods_per_bit=1)", true);

}  // namespace

hxpy::Type DespreaderType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &def};
