// KelvoReceiver: a continuous DSSS signal in a sample stream to symbols.
#include "kelvo_receiver_core.h"
#include "kelvo_classes.h"

#include <climits>

using R = kelvo_receiver_t;

namespace {

int init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"code", "chip_rate", "symbol_rate", "spc", "m", "cn0_dbhz", "pfa", "pd",
                                   "doppler_uncertainty", "segments", "sps", "differential", nullptr};
    PyObject* code_obj = nullptr;
    double chip_rate = 1000000.0, symbol_rate = 1000.0, cn0 = 55.0, pfa = 0.001, pd = 0.9, unc = 100.0;
    unsigned long long spc = 2, segments = 4, sps = 8;
    int m = 2, differential = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|ddKiddddKKi", const_cast<char**>(kwlist), &code_obj, &chip_rate,
                                     &symbol_rate, &spc, &m, &cn0, &pfa, &pd, &unc, &segments, &sps, &differential))
        return -1;
    hxpy::Array code = hxpy::as_array(code_obj, NPY_UINT8);
    if (!code) return -1;
    R* r = kelvo_receiver_create(code.data<const uint8_t>(), code.size(), spc, m, segments, sps, chip_rate,
                                 symbol_rate, cn0, pfa, pd, unc, differential);
    return hxpy::install(self, r,
                         "KelvoReceiver: invalid parameter (need a non-empty code, chip_rate > 0, symbol_rate > 0, "
                         "spc >= 1, m in {2,4,8}, segments >= 1, sps >= 2 -- sps = 1 cannot carry an m_out, whose "
                         "smallest legal value is 2 and which MpskReceiver requires sps to reach)",
                         PyExc_ValueError);
}

PyObject* configure_loss(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"blocks", nullptr};
    unsigned long long blocks = 0;
    R* r = hxpy::live_after<R>(
        self, [&] { return PyArg_ParseTupleAndKeywords(args, kw, "K", const_cast<char**>(kwlist), &blocks); });
    if (!r) return nullptr;
    kelvo_receiver_set_loss_blocks(r, blocks);
    Py_RETURN_NONE;
}

hxpy::ClassDef def{
    "kelvo.KelvoReceiver",
    "KelvoReceiver(code, chip_rate=1000000.0, symbol_rate=1000.0, spc=2, m=2, cn0_dbhz=55.0, pfa=0.001, pd=0.9,\n"
    "              doppler_uncertainty=100.0, segments=4, sps=8, differential=0)\n\n"
    "Continuous DSSS receiver: searches a complex64 stream with a continuous acquisition engine; at the hit a\n"
    "tracking chain (carrier loop, segmented code loop, rate converter, M-PSK receiver) takes over from the very\n"
    "next sample and steps() returns symbols. `code`: one chip per element (low bit used, copied); rates in Hz;\n"
    "`spc` input samples per chip; `m` PSK order; `cn0_dbhz`, `pfa`, `pd`, `doppler_uncertainty` size the\n"
    "search; `segments` partial correlations per code period; `sps`, `differential` the M-PSK receiver's samples\n"
    "per symbol and demapping. Results do not depend on how the stream is split into calls.\n\n"
    "Grid and BER: at 40 dB-Hz (Eb/N0 6.8 dB, 2100 symbols/s on a 1023-chip code at 3 Mcps) the default grid\n"
    "(segments=4, sps=8) loses about 0.7 dB against coherent BPSK, most of it in carrying the symbols as four\n"
    "partials per code period; segments=8, sps=12 loses about 0.3-0.5 dB but takes longer to pull in (about\n"
    "half a second against a tenth). The carrier loop pulls in at a wide bandwidth until the M-PSK receiver\n"
    "reports carrier lock, then tracks at a narrow one.\n\n"
    "Limits: the hit's Doppler is quantised to the search's code-epoch tiles, and the carrier loop's\n"
    "per-period frequency assist pulls in only offsets within +-1/(4 T_code) (T_code = len(code)/chip_rate).\n"
    "Coherent BPSK tracking leaves a sign ambiguity: symbols are right up to one global sign.",
    HXPY_OPS(kelvo_receiver, R),
    init,
    {
        {"steps", hxpy::kw_method(receiver_steps<R, kelvo_receiver_steps, kelvo_receiver_steps_max_out>), METH_VARARGS | METH_KEYWORDS,
         "steps(x, out=None) -> complex64 symbols (empty while searching). Capacity: len(x) + steps_max_out()."},
        {"steps_max_out", hxpy::method_count<&kelvo_receiver_steps_max_out>, METH_NOARGS,
         "steps_max_out() -> the most symbols one code period releases beyond len(x)"},
        {"configure_search_raw", hxpy::kw_method(receiver_configure_search_raw<R, kelvo_receiver_configure_search_raw>),
         METH_VARARGS | METH_KEYWORDS,
         "configure_search_raw(doppler_bins, n_noncoh): re-grid the acquisition (its search restarts)"},
        {"configure_lock_raw", hxpy::kw_method(receiver_configure_lock_raw<R, kelvo_receiver_configure_lock_raw>), METH_VARARGS | METH_KEYWORDS,
         "configure_lock_raw(up_thresh, down_thresh, n_looks, alpha, n_up, n_down): the code loop's CFAR lock "
         "detector, applied now and to every chain built later (it drives code_locked and the loss-of-lock rule). "
         "Values the code loop refuses (alpha outside [0, 1]) change nothing."},
        {"configure_chain_raw", hxpy::kw_method(receiver_configure_chain_raw<R, kelvo_receiver_configure_chain_raw>), METH_VARARGS | METH_KEYWORDS,
         "configure_chain_raw(segments, sps, n): re-pin the tracking grid (n even, 2..8, n <= sps), keeping code "
         "phase, the tracked carrier frequency and the samples pending; in force for later hits and resets."},
        {"configure_loss", hxpy::kw_method(configure_loss), METH_VARARGS | METH_KEYWORDS,
         "configure_loss(blocks): return to searching once the code loop has been unlocked for `blocks` code "
         "periods in a row (0 disables the rule; the default is one second, ceil(chip_rate / len(code)) periods). "
         "Each such return is counted in `losses`."},
    },
    {
        hxpy::prop("tracking", hxpy::getter<&kelvo_receiver_get_tracking>, "0 searching, 1 tracking."),
        hxpy::prop("doppler_hz", hxpy::getter<&kelvo_receiver_get_doppler_hz>, "Doppler of the hit, Hz."),
        hxpy::prop("cn0_dbhz_est", hxpy::getter<&kelvo_receiver_get_cn0_dbhz_est>, "C/N0 of the hit, dB-Hz."),
        hxpy::prop("segments", hxpy::getter<&kelvo_receiver_get_segments>),
        hxpy::prop("sps", hxpy::getter<&kelvo_receiver_get_sps>),
        hxpy::prop("n", hxpy::getter<&kelvo_receiver_get_n>, "M-PSK receiver's carrier-arm count (its m_out)."),
        hxpy::prop("chip_phase", hxpy::getter<&kelvo_receiver_get_chip_phase>, "Code phase, chips (0.0 searching)."),
        hxpy::prop("code_rate", hxpy::getter<&kelvo_receiver_get_code_rate>,
                   "Chips per nominal chip (1.0 searching)."),
        hxpy::prop("lock", hxpy::getter<&kelvo_receiver_get_lock>, "M-PSK carrier lock average (0.0 searching)."),
        hxpy::prop("norm_freq", hxpy::getter<&kelvo_receiver_get_norm_freq>,
                   "M-PSK receiver's carrier frequency, cycles per sample at its rate (0.0 searching)."),
        hxpy::prop("carrier_hz", hxpy::getter<&kelvo_receiver_get_carrier_hz>,
                   "Carrier loop frequency, Hz (0.0 searching)."),
        hxpy::prop("tracked_doppler_hz", hxpy::getter<&kelvo_receiver_get_tracked_doppler_hz>,
                   "Tracked Doppler, Hz: the carrier loop plus the M-PSK receiver's residual (0.0 searching)."),
        hxpy::prop("code_locked", hxpy::getter_bool<&kelvo_receiver_get_code_locked>, "Code lock decision."),
        hxpy::prop("pending", hxpy::getter<&kelvo_receiver_get_pending>, "Samples waiting for a full code period."),
        hxpy::prop("losses", hxpy::getter<&kelvo_receiver_get_losses>, "Returns to searching on loss of lock."),
        hxpy::prop("loss_blocks", hxpy::getter<&kelvo_receiver_get_loss_blocks>, "Loss-of-lock time, code periods."),
        hxpy::prop("dropped", hxpy::getter<&kelvo_receiver_get_dropped>, "Symbols that did not fit the output."),
    },
};

}  // namespace

hxpy::Type KelvoReceiverType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &def};
