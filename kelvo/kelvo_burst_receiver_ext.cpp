// KelvoBurstReceiver: bursts in a sample stream to frame bits, events and LLRs.
#include "kelvo_burst_receiver_core.h"
#include "kelvo_classes.h"

using R = kelvo_burst_receiver_t;

namespace {

PyArray_Descr* g_events_dtype = nullptr;  // made once, at import

int make_events_dtype()
{
    PyObject* fields = Py_BuildValue(
        "{s:[ssssssss],s:[ssssssss],s:[iiiiiiii],s:i}", "names", "preamble_start", "doppler_hz_est", "doppler_res_hz",
        "cn0_dbhz_est", "est_freq_hz", "est_rate_hz", "est_snr_db", "refine_margin", "formats", "<u8", "<f8", "<f8",
        "<f8", "<f8", "<f8", "<f8", "<f8", "offsets", 0, 8, 16, 24, 32, 40, 48, 56, "itemsize", 64);
    if (!fields) return -1;
    int ok = PyArray_DescrConverter(fields, &g_events_dtype);
    Py_DECREF(fields);
    return ok ? 0 : -1;
}

int init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"acq_code", "data_code", "sync", "reps", "spc", "chip_rate", "frame_syms",
                                   "cn0_dbhz", "doppler_uncertainty", "pfa", "pd", "carrier_hz", "max_rate",
                                   "est_segments", nullptr};
    PyObject *ao, *dobj, *so;
    unsigned long long reps = 5, frame_syms = 64, est_segments = 10;
    double spc = 4.0, chip_rate = 1e6, cn0 = 50.0, unc = 0.0, pfa = 0.001, pd = 0.9, carrier = 0.0, max_rate = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO|KddKddddddK", const_cast<char**>(kwlist), &ao, &dobj, &so, &reps,
                                     &spc, &chip_rate, &frame_syms, &cn0, &unc, &pfa, &pd, &carrier, &max_rate,
                                     &est_segments))
        return -1;
    hxpy::Array a = hxpy::as_array(ao, NPY_UINT8), d = hxpy::as_array(dobj, NPY_UINT8), s = hxpy::as_array(so, NPY_UINT8);
    if (!a || !d || !s) return -1;
    R* r = kelvo_burst_receiver_create_spc(a.data<uint8_t>(), a.size(), d.data<uint8_t>(), d.size(),
                                           s.data<uint8_t>(), s.size(), chip_rate, cn0, unc, pfa, pd, carrier,
                                           max_rate, reps, spc, frame_syms, est_segments);
    if (hxpy::install(self, r,
                      "KelvoBurstReceiver: invalid parameter (need non-empty acq_code/data_code/sync, "
                      "len(sync) <= frame_syms, 1 <= reps <= 4096, min(est_segments, len(acq_code)) * reps >= 4 "
                      "(a preamble long enough for the Doppler-rate estimate), 1 <= spc <= 65536, frame_syms >= 1, "
                      "est_segments >= 1, finite chip_rate > 0, finite cn0_dbhz > 0, finite doppler_uncertainty >= 0, "
                      "0 < pfa < 1, 0 < pd < 1, finite carrier_hz >= 0, finite max_rate >= 0, and sizes that fit "
                      "in memory)",
                      PyExc_ValueError) < 0)
        return -1;
    if (kelvo_burst_receiver_get_underpowered(r) &&
        PyErr_WarnEx(PyExc_UserWarning,
                     "KelvoBurstReceiver is under-powered: pd_predicted < pd at this reps/cn0_dbhz (a preamble of "
                     "reps code periods holds too little energy at this C/N0). Raise reps or cn0_dbhz, or narrow "
                     "doppler_uncertainty.",
                     1) < 0)
        return -1;
    return 0;
}

PyObject* push(PyObject* self, PyObject* args, PyObject* kw)
{
    return hxpy::produce<R, float, uint8_t>(
        self, args, kw, NPY_COMPLEX64, NPY_UINT8, true,
        [](R* r, size_t n) { return kelvo_burst_receiver_push_max_out(r, int64_t(std::min<size_t>(n, INT64_MAX))); },
        [](R* r, const float* x, size_t n, uint8_t* out, size_t cap) {
            return kelvo_burst_receiver_push(r, x, n, out, cap);
        });
}

PyObject* llrs(PyObject* self, PyObject* args, PyObject* kw)
{
    return hxpy::fetch<R, float>(self, args, kw, NPY_FLOAT32, kelvo_burst_receiver_llrs_max_out,
                                 kelvo_burst_receiver_llrs);
}

// events(count=1, out=None): one record per burst of the last push.
PyObject* events(PyObject* self, PyObject* args, PyObject* kw)
{
    return hxpy::fetch<R, kbrx_event_t>(
        self, args, kw, g_events_dtype,
        [](R* r, int64_t count) {
            return std::max<size_t>(count > 0 ? size_t(count) : 0, kelvo_burst_receiver_events_max_out(r));
        },
        kelvo_burst_receiver_events);
}

hxpy::ClassDef def{
    "kelvo.KelvoBurstReceiver",
    "KelvoBurstReceiver(acq_code, data_code, sync, reps=5, spc=4, chip_rate=1e6, frame_syms=64, cn0_dbhz=50.0,\n"
    "                   doppler_uncertainty=0.0, pfa=0.001, pd=0.9, carrier_hz=0.0, max_rate=0.0, est_segments=10)\n\n"
    "Finds bursts (a preamble of `reps` acquisition-code periods, then `frame_syms` BPSK symbols spread by\n"
    "`data_code`) in a complex64 sample stream and returns each burst's frame bits, sync word first.\n"
    "spc (samples per chip) may be any number from 1: a fractional one converts the stream to the next whole\n"
    "number of samples per chip first (positions stay the input's).\n"
    "push() consumes every sample; events() and llrs() describe the bursts of the last push.",
    HXPY_OPS(kelvo_burst_receiver, R),
    init,
    {
        {"push", hxpy::kw_method(push), METH_VARARGS | METH_KEYWORDS, "push(x, out=None) -> uint8 frame bits of completed bursts"},
        {"push_max_out", hxpy::method_count_n<&kelvo_burst_receiver_push_max_out>, METH_O, "push_max_out(x_len) -> most bits a push of x_len samples returns"},
        {"llrs", hxpy::kw_method(llrs), METH_VARARGS | METH_KEYWORDS,
         "llrs(count=1, out=None) -> float32 LLRs of the last push's bursts (positive means bit 0)"},
        {"llrs_max_out", hxpy::method_count_n<&kelvo_burst_receiver_llrs_max_out>, METH_O, "llrs_max_out(n) -> LLRs of the last push"},
        {"events", hxpy::kw_method(events), METH_VARARGS | METH_KEYWORDS,
         "events(count=1, out=None) -> one record per burst of the last push"},
        {"events_max_out", hxpy::method_count<&kelvo_burst_receiver_events_max_out>, METH_NOARGS,
         "events_max_out() -> events of the last push"},
        {"configure_search_raw", hxpy::kw_method(receiver_configure_search_raw<R, kelvo_burst_receiver_configure_search_raw>),
         METH_VARARGS | METH_KEYWORDS,
         "configure_search_raw(doppler_bins, n_noncoh): re-grid the acquisition; the stream restarts at 0"},
    },
    {
        hxpy::prop("preamble_start", hxpy::getter<&kelvo_burst_receiver_get_preamble_start>),
        hxpy::prop("pending", hxpy::getter<&kelvo_burst_receiver_get_pending>),
        hxpy::prop("dropped", hxpy::getter<&kelvo_burst_receiver_get_dropped>),
        hxpy::prop("n_bursts", hxpy::getter<&kelvo_burst_receiver_get_n_bursts>),
        hxpy::prop("refine_span", hxpy::getter<&kelvo_burst_receiver_get_refine_span>),
        hxpy::prop("retain_span", hxpy::getter<&kelvo_burst_receiver_get_retain_span>),
        hxpy::prop("doppler_hz_est", hxpy::getter<&kelvo_burst_receiver_get_doppler_hz_est>),
        hxpy::prop("doppler_res_hz", hxpy::getter<&kelvo_burst_receiver_get_doppler_res_hz>),
        hxpy::prop("cn0_dbhz_est", hxpy::getter<&kelvo_burst_receiver_get_cn0_dbhz_est>),
        hxpy::prop("est_freq_hz", hxpy::getter<&kelvo_burst_receiver_get_est_freq_hz>),
        hxpy::prop("est_rate_hz", hxpy::getter<&kelvo_burst_receiver_get_est_rate_hz>),
        hxpy::prop("est_snr_db", hxpy::getter<&kelvo_burst_receiver_get_est_snr_db>),
        hxpy::prop("refine_margin", hxpy::getter<&kelvo_burst_receiver_get_refine_margin>),
        hxpy::prop("pd_predicted", hxpy::getter<&kelvo_burst_receiver_get_pd_predicted>,
                   "Predicted probability of detecting a burst at cn0_dbhz (a lower bound over the preamble's "
                   "alignment with the acquisition's dumps)."),
        hxpy::prop("underpowered", hxpy::getter_bool<&kelvo_burst_receiver_get_underpowered>, "pd_predicted < pd."),
    },
    true,
    make_events_dtype,
};

}  // namespace

hxpy::Type KelvoBurstReceiverType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &def};
