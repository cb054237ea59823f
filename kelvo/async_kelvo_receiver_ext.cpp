// AsyncKelvoReceiver: a continuous DSSS signal with a large, drifting Doppler
// offset in a sample stream to symbols.
#include "async_kelvo_receiver_core.h"
#include "kelvo_classes.h"

#include <climits>

using R = async_kelvo_receiver_t;

namespace {

int init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"code",
                                   "chip_rate",
                                   "symbol_rate",
                                   "spc",
                                   "m",
                                   "cn0_dbhz",
                                   "pfa",
                                   "pd",
                                   "doppler_uncertainty",
                                   "segments",
                                   "sps",
                                   "differential",
                                   "refine_max_error_db",
                                   "refine_samples_per_symbol",
                                   "refine_design_margin_db",
                                   "refine_n_fft",
                                   "refine_zero_pad",
                                   "refine_sequential",
                                   "refine_max_n_blocks",
                                   "carrier_freq_hz",
                                   nullptr};
    PyObject* code_obj = nullptr;
    double chip_rate = 1000000.0, symbol_rate = 1000.0, cn0 = 55.0, pfa = 0.001, pd = 0.9, unc = 100.0;
    double max_err = 0.5, margin = 14.0, carrier = 0.0;
    unsigned long long spc = 2, segments = 4, sps = 8, rsps = 4, nfft = 64, zpad = 8, maxb = 100000;
    int m = 2, differential = 0, seq = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|ddKiddddKKidKdKKpKd", const_cast<char**>(kwlist), &code_obj,
                                     &chip_rate, &symbol_rate, &spc, &m, &cn0, &pfa, &pd, &unc, &segments, &sps,
                                     &differential, &max_err, &rsps, &margin, &nfft, &zpad, &seq, &maxb, &carrier))
        return -1;
    hxpy::Array code = hxpy::as_array(code_obj, NPY_UINT8);
    if (!code) return -1;
    R* r = async_kelvo_receiver_create(code.data<const uint8_t>(), code.size(), spc, m, segments, sps, chip_rate,
                                       symbol_rate, cn0, pfa, pd, unc, max_err, margin, differential, rsps, nfft,
                                       zpad, seq, maxb, carrier);
    return hxpy::install(self, r, "async_kelvo_receiver_create returned NULL");
}

hxpy::ClassDef def{
    "kelvo.AsyncKelvoReceiver",
    "AsyncKelvoReceiver(code, chip_rate=1000000.0, symbol_rate=1000.0, spc=2, m=2, cn0_dbhz=55.0, pfa=0.001,\n"
    "                   pd=0.9, doppler_uncertainty=100.0, segments=4, sps=8, differential=0,\n"
    "                   refine_max_error_db=0.5, refine_samples_per_symbol=4, refine_design_margin_db=14.0,\n"
    "                   refine_n_fft=64, refine_zero_pad=8, refine_sequential=False, refine_max_n_blocks=100000,\n"
    "                   carrier_freq_hz=0.0)\n\n"
    "Create an AsyncKelvoReceiver in the searching state.\n\n"
    "Continuous DSSS receiver for a signal with a large, drifting Doppler offset (a low-orbit pass). Three\n"
    "states: searching (a continuous acquisition engine); refining, from the hit on, a\n"
    "frozen-carrier Dll collection feeding CarrierAcquisition (the code loop despreads with the carrier\n"
    "oscillator held at the hit's coarse Doppler, a rate converter brings the despread signal to\n"
    "refine_samples_per_symbol x symbol_rate and the carrier acquisition measures the remaining offset in blocks\n"
    "of refine_n_fft samples); tracking, once the\n"
    "carrier acquisition reports (when it gives up, the receiver searches again). Tracking runs loop 1 (a Costas\n"
    "loop updated once per code period from the M-th power phase estimate of the partial correlations, aiding\n"
    "the code rate when carrier_freq_hz > 0), the segmented code loop, a rate converter to sps samples per symbol\n"
    "and the M-PSK receiver (loop 2); steps() returns symbols only while tracking.\n\n"
    "`code`: one chip per element (low bit used, copied); rates in Hz; `spc` input samples per chip; `m` PSK order\n"
    "(2, 4 or 8); `cn0_dbhz`, `pfa`, `pd`, `doppler_uncertainty` size the search and, less\n"
    "refine_design_margin_db, the carrier acquisition; `segments` partial correlations per code period and `sps`\n"
    "samples per symbol of the tracking chain; `refine_max_error_db` sets the refine code loop's segments;\n"
    "`refine_sequential` tests after every carrier-acquisition block (giving up after refine_max_n_blocks)\n"
    "instead of once; `carrier_freq_hz` the RF carrier for code-rate aiding (0 disables it).\n\n"
    "Accuracy: at Es/N0 7 dB the default refine (6 blocks, 36 ms) measures the carrier to about 80 Hz rms, the\n"
    "bound for an estimate from the spectrum's shape; loop 1 pulls in the rest. On a 500 Hz/s pass at that SNR\n"
    "the default grid (segments=4, sps=8) loses about 0.8-0.95 dB against coherent BPSK, segments=8, sps=12\n"
    "about 0.3-0.6 dB.\n\n"
    "Tracking starts a whole number of code periods after the hit, the first such position after the refine\n"
    "samples used (or, when a call began past it, the first whole code period of that call); the tracking code\n"
    "loop starts from the refine code loop's phase there. Results do not depend on how the stream is split into\n"
    "calls, except that a call boundary between that position and the end of the refine stage moves the start\n"
    "to the next whole code period. A null create (any invalid parameter, a NaN refine_max_error_db or\n"
    "carrier_freq_hz < 0 included) raises MemoryError \"async_kelvo_receiver_create returned NULL\".\n"
    "Coherent tracking leaves a phase ambiguity of 2 pi / m: symbols are right up to one global rotation.",
    HXPY_OPS(async_kelvo_receiver, R),
    init,
    {
        {"steps", hxpy::kw_method(receiver_steps<R, async_kelvo_receiver_steps, async_kelvo_receiver_steps_max_out>), METH_VARARGS | METH_KEYWORDS,
         "steps(x, out=None) -> complex64 symbols (empty while searching or refining). Capacity: len(x) + "
         "steps_max_out()."},
        {"steps_max_out", hxpy::method_count<&async_kelvo_receiver_steps_max_out>, METH_NOARGS,
         "steps_max_out() -> the most symbols one code period releases beyond len(x)"},
        {"configure_search_raw",
         hxpy::kw_method(receiver_configure_search_raw<R, async_kelvo_receiver_configure_search_raw>),
         METH_VARARGS | METH_KEYWORDS,
         "configure_search_raw(doppler_bins, n_noncoh): re-grid the acquisition (its search restarts)"},
        {"configure_lock_raw", hxpy::kw_method(receiver_configure_lock_raw<R, async_kelvo_receiver_configure_lock_raw>), METH_VARARGS | METH_KEYWORDS,
         "configure_lock_raw(up_thresh, down_thresh, n_looks, alpha, n_up, n_down): the tracking code loop's CFAR "
         "lock detector (code_locked), applied now and to every chain built later. Values the code loop refuses "
         "(alpha outside [0, 1]) change nothing."},
        {"configure_chain_raw", hxpy::kw_method(receiver_configure_chain_raw<R, async_kelvo_receiver_configure_chain_raw>), METH_VARARGS | METH_KEYWORDS,
         "configure_chain_raw(segments, sps, n): re-pin the tracking grid (n even, 2..8, n <= sps) in any state. "
         "While tracking the new chain keeps the code phase, the tracked carrier frequency and the samples "
         "pending; before, it is the grid tracking will start with (and later hits and resets keep)."},
    },
    {
        hxpy::prop("tracking", hxpy::getter<&async_kelvo_receiver_get_tracking>, "1 while tracking, else 0."),
        hxpy::prop("refining", hxpy::getter<&async_kelvo_receiver_get_refining>, "1 while refining, else 0."),
        hxpy::prop("doppler_hz", hxpy::getter<&async_kelvo_receiver_get_doppler_hz>,
                   "Doppler, Hz: 0 while searching, the coarse hand-off value while refining, the refined "
                   "value tracking started with afterwards."),
        hxpy::prop("cn0_dbhz_est", hxpy::getter<&async_kelvo_receiver_get_cn0_dbhz_est>,
                   "C/N0 of the winning hit, dB-Hz."),
        hxpy::prop("segments", hxpy::getter<&async_kelvo_receiver_get_segments>, "Tracking code-loop segments."),
        hxpy::prop("sps", hxpy::getter<&async_kelvo_receiver_get_sps>, "Tracking samples per symbol."),
        hxpy::prop("n", hxpy::getter<&async_kelvo_receiver_get_n>, "M-PSK receiver's carrier-arm count."),
        hxpy::prop("chip_phase", hxpy::getter<&async_kelvo_receiver_get_chip_phase>,
                   "Tracking code phase, chips (0.0 before tracking)."),
        hxpy::prop("code_rate", hxpy::getter<&async_kelvo_receiver_get_code_rate>,
                   "Chips per nominal chip of the tracking code loop (1.0 before tracking)."),
        hxpy::prop("lock", hxpy::getter<&async_kelvo_receiver_get_lock>, "M-PSK receiver's carrier lock average."),
        hxpy::prop("norm_freq", hxpy::getter<&async_kelvo_receiver_get_norm_freq>,
                   "M-PSK receiver's integrator-only carrier frequency, cycles per sample at its rate."),
        hxpy::prop("nco_freq", hxpy::getter<&async_kelvo_receiver_get_nco_freq>,
                   "M-PSK receiver's frequency command including the proportional path, same unit."),
        hxpy::prop("locked", hxpy::getter<&async_kelvo_receiver_get_locked>,
                   "Symbol-lock decision (30 symbols above lock_threshold declare, 15 below 0.3 drop)."),
        hxpy::prop("lock_metric", hxpy::getter<&async_kelvo_receiver_get_lock_metric>,
                   "Energy-weighted running mean of cos(m (phi - theta0)) over the emitted symbols."),
        hxpy::prop("lock_threshold", hxpy::getter<&async_kelvo_receiver_get_lock_threshold>,
                   "Metric above which symbols count toward lock (0.5)."),
        hxpy::prop("code_locked", hxpy::getter<&async_kelvo_receiver_get_code_locked>,
                   "Tracking code loop's lock decision."),
        hxpy::prop("car_last_error", hxpy::getter<&async_kelvo_receiver_get_car_last_error>,
                   "Loop 1's last discriminator value."),
        hxpy::prop("car_nco_freq", hxpy::getter<&async_kelvo_receiver_get_car_nco_freq>,
                   "Loop 1's frequency command, cycles per sample at chip_rate x spc."),
        hxpy::prop("mpsk_last_error", hxpy::getter<&async_kelvo_receiver_get_mpsk_last_error>,
                   "M-PSK receiver's last carrier discriminator value."),
        hxpy::prop("tracked_doppler_hz", hxpy::getter<&async_kelvo_receiver_get_tracked_doppler_hz>,
                   "Tracked Doppler, Hz: loop 1 plus the M-PSK receiver's residual (0.0 before tracking)."),
        hxpy::prop("refine_segments", hxpy::getter<&async_kelvo_receiver_get_refine_segments>,
                   "Segments per code period of the refine code loop."),
        hxpy::prop("refine_count", hxpy::getter<&async_kelvo_receiver_get_refine_count>,
                   "Input samples since the hit, counted while refining."),
        hxpy::prop("refine_blocks", hxpy::getter<&async_kelvo_receiver_get_refine_blocks>,
                   "Blocks the carrier acquisition has taken."),
        hxpy::prop("track_start", hxpy::getter<&async_kelvo_receiver_get_track_start>,
                   "Samples after the hit at which tracking started (0 before)."),
        hxpy::prop("pending", hxpy::getter<&async_kelvo_receiver_get_pending>,
                   "Samples waiting for a full code period."),
        hxpy::prop("dropped", hxpy::getter<&async_kelvo_receiver_get_dropped>,
                   "Symbols that did not fit the output."),
    },
};

}  // namespace

hxpy::Type AsyncKelvoReceiverType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &def};
