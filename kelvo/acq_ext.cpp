// Python classes Acquisition (continuous-mode engine) and BurstAcquisition
// (burst-mode engine behind the burst_acq handle).
#include "kelvo_classes.h"

#include "acq_core.h"
#include "burst_acq_core.h"

#include <cstring>
#include <vector>

namespace {

// The engine behind either wrapper.
inline acq_t* engine_of(acq_t* a) { return a; }
inline acq_t* engine_of(burst_acq_t* b) { return burst_acq_engine(b); }

// Live property read through the engine.
template <class H, auto Get>
PyObject* eget(PyObject* self, void*)
{
    H* h = hxpy::live<H>(self);
    return h ? hxpy::to_py(Get(engine_of(h))) : nullptr;
}
template <class H, auto Get>
PyObject* eget_bool(PyObject* self, void*)
{
    H* h = hxpy::live<H>(self);
    return h ? PyBool_FromLong(Get(engine_of(h)) != 0) : nullptr;
}

int parse_noise_mode(const char* s)
{
    static const char* names[] = {"mean", "median", "min", "max"};
    for (int i = 0; i < 4; ++i)
        if (std::strcmp(s, names[i]) == 0) return i;
    PyErr_Format(PyExc_ValueError, "noise_mode must be one of \"mean\", \"median\", \"min\", \"max\", got '%s'", s);
    return -1;
}

// Codes convert with NumPy's safe casting, as every array argument does.
hxpy::Array chips(PyObject* code) { return hxpy::as_array(code, NPY_UINT8); }

// Warns once after a create whose grid cannot reach `pd`.
int warn_if_underpowered(acq_t* e, const char* msg)
{
    if (e && acq_get_underpowered(e)) return PyErr_WarnEx(PyExc_UserWarning, msg, 1) < 0 ? -1 : 0;
    return 0;
}

// threads= of both classes: 1 .. 256.
int check_threads(long long t)
{
    if (t >= 1 && t <= 256) return 0;
    PyErr_Format(PyExc_ValueError, "threads must be 1 .. 256, got %lld", t);
    return -1;
}

int acquisition_init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"code",  "spc", "chip_rate", "symbol_rate", "cn0_dbhz", "doppler_uncertainty",
                                   "pfa",   "pd",  "noise_mode", "threads", nullptr};
    PyObject* code = nullptr;
    unsigned long long spc = 4;
    double chip_rate = 1e6, symbol_rate = 1000.0, cn0 = 50.0, unc = 0.0, pfa = 0.001, pd = 0.9;
    const char* mode = "mean";
    long long threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|Kdddddds$L", const_cast<char**>(kwlist), &code, &spc, &chip_rate,
                                     &symbol_rate, &cn0, &unc, &pfa, &pd, &mode, &threads))
        return -1;
    int nm = parse_noise_mode(mode);
    if (nm < 0 || check_threads(threads) < 0) return -1;
    hxpy::Array c = chips(code);
    if (!c) return -1;
    acq_t* a = acq_create_continuous(c.data<const uint8_t>(), c.size(), spc, nm, chip_rate, symbol_rate, cn0, unc,
                                     pfa, pd);
    if (hxpy::install(self, a, "acq_create_continuous returned NULL") < 0) return -1;
    acq_set_threads(a, uint32_t(threads));
    return warn_if_underpowered(a, "Acquisition is under-powered: pd_predicted < pd at this cn0_dbhz. "
                                      "Raise cn0_dbhz or narrow doppler_uncertainty.");
}

int burst_acquisition_init(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"code", "reps", "spc", "chip_rate", "cn0_dbhz", "doppler_uncertainty",
                                   "pfa",  "pd",   "noise_mode", "threads", nullptr};
    PyObject* code = nullptr;
    unsigned long long reps = 1, spc = 4;
    double chip_rate = 1e6, cn0 = 50.0, unc = 0.0, pfa = 0.001, pd = 0.9;
    const char* mode = "mean";
    long long threads = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|KKddddds$L", const_cast<char**>(kwlist), &code, &reps, &spc,
                                     &chip_rate, &cn0, &unc, &pfa, &pd, &mode, &threads))
        return -1;
    int nm = parse_noise_mode(mode);
    if (nm < 0 || check_threads(threads) < 0) return -1;
    hxpy::Array c = chips(code);
    if (!c) return -1;
    burst_acq_t* b =
        burst_acq_create(c.data<const uint8_t>(), c.size(), reps, spc, nm, chip_rate, cn0, unc, pfa, pd);
    if (hxpy::install(self, b, "burst_acq_create returned NULL") < 0) return -1;
    acq_set_threads(burst_acq_engine(b), uint32_t(threads));
    return warn_if_underpowered(burst_acq_engine(b), "BurstAcquisition is under-powered: pd_predicted < pd at this reps/cn0_dbhz. "
                                      "Raise reps or cn0_dbhz, or narrow doppler_uncertainty.");
}

// push(x): every event of the whole input. The native push is given room
// for 64 events at a time and called again until the input is used up and
// no full frame is left waiting, so nothing is dropped whatever the block size.
template <class H>
PyObject* m_push(PyObject* self, PyObject* arg)
{
    hxpy::Array x;
    H* h = hxpy::live_after<H>(self, [&] { return bool(x = hxpy::as_array(arg, NPY_COMPLEX64)); });
    if (!h) return nullptr;
    const float* in = x.data<const float>();
    size_t n = x.size();
    acq_t* e = engine_of(h);
    std::vector<acq_result_t> events;
    bool oom = hxpy::nogil(self, [&] {
        constexpr size_t kBatch = 64;
        acq_result_t buf[kBatch];
        size_t done = 0, got;
        try {
            do {
                size_t used = 0;
                got = acq_push_partial(e, in + 2 * done, n - done, buf, kBatch, &used);
                done += used;
                events.insert(events.end(), buf, buf + got);
            } while (got == kBatch || done < n);
        } catch (...) {
            return true;
        }
        return false;
    });
    if (oom) return PyErr_NoMemory();
    PyObject* list = PyList_New(Py_ssize_t(events.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < events.size(); ++i) {
        const acq_result_t& r = events[i];
        PyObject* t = Py_BuildValue("(KKffffK)", (unsigned long long)r.doppler_bin, (unsigned long long)r.code_phase,
                                    double(r.peak), double(r.noise), double(r.stat), double(r.cn0_dbhz_est),
                                    (unsigned long long)r.samples_consumed);
        if (!t) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, Py_ssize_t(i), t);
    }
    return list;
}

template <class H>
PyObject* m_configure(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"doppler_bins", "n_noncoh", nullptr};
    unsigned long long bins = 0, looks = 0;
    H* h = hxpy::live_after<H>(
        self, [&] { return PyArg_ParseTupleAndKeywords(args, kw, "KK", const_cast<char**>(kwlist), &bins, &looks); });
    if (!h) return nullptr;
    int rc = acq_configure_search_raw(engine_of(h), bins, looks);
    if (rc != 0) return hxpy::call_failed("configure_search_raw", rc);
    Py_RETURN_NONE;
}

template <class H>
PyObject* m_reset(PyObject* self, PyObject*)
{
    H* h = hxpy::live<H>(self);
    if (!h) return nullptr;
    acq_reset(engine_of(h));
    Py_RETURN_NONE;
}

template <class H>
std::vector<PyMethodDef> methods()
{
    return {
        {"push", m_push<H>, METH_O,
         "push(x) -> list of (doppler_bin, code_phase, peak, noise, stat, cn0_dbhz_est, samples_consumed)\n\n"
         "Search the samples (converted to complex64); one tuple per detecting dump."},
        {"configure_search_raw", hxpy::kw_method(m_configure<H>),
         METH_VARARGS | METH_KEYWORDS,
         "configure_search_raw(doppler_bins, n_noncoh)\n\nPin the coherent depth and look count, re-size the "
         "thresholds and reset the engine."},
        {"reset", m_reset<H>, METH_NOARGS, "Drain the input ring and reset the coherent accumulator."},
    };
}

template <class H>
std::vector<PyGetSetDef> props(bool burst)
{
    using hxpy::prop;
    std::vector<PyGetSetDef> p = {
        prop("code_bins", eget<H, &acq_get_code_bins>, "Code-phase hypotheses per period (sf * spc)."),
        prop("doppler_bins", eget<H, &acq_get_doppler_bins>, "Window tiles when at least 2, else the coherent depth."),
        prop("sf", eget<H, &acq_get_sf>, "Chips per code period."),
        prop("spc", eget<H, &acq_get_spc>, "Samples per chip."),
        prop("n_noncoh", eget<H, &acq_get_n_noncoh>, "Non-coherent looks per dump."),
        prop("ring_cap", eget<H, &acq_get_ring_cap>, "Input ring capacity, samples."),
        prop("noise_lo", eget<H, &acq_get_noise_lo>, "First CFAR reference cell."),
        prop("noise_hi", eget<H, &acq_get_noise_hi>, "Last CFAR reference cell (inclusive)."),
        prop("threshold", eget<H, &acq_get_threshold>, "Coherent CFAR gate on the statistic (0 with looks)."),
        prop("eta", eget<H, &acq_get_eta>, "Per-cell Rayleigh amplitude threshold."),
        prop("eta_nc", eget<H, &acq_get_eta_nc>, "Non-coherent threshold (0 with one look)."),
        prop("pfa_cell", eget<H, &acq_get_pfa_cell>, "Per-cell false-alarm probability."),
        prop("pd_predicted", eget<H, &acq_get_pd_predicted>, "Predicted mean detection probability."),
        prop("straddle_loss", eget<H, &acq_get_straddle_loss>, "Mean amplitude derating from grid straddle."),
        prop("fs", eget<H, &acq_get_fs>, "Sample rate, Hz."),
        prop("chip_rate", eget<H, &acq_get_chip_rate>, "Chip rate, Hz."),
        prop("cn0_dbhz", eget<H, &acq_get_cn0_dbhz>, "Design C/N0, dB-Hz."),
        prop("doppler_span_hz", eget<H, &acq_get_doppler_span_hz>, "Native Doppler half-range, Hz."),
        prop("doppler_res_hz", eget<H, &acq_get_doppler_res_hz>, "Doppler bin width, Hz."),
        prop("pd", eget<H, &acq_get_pd>, "Target detection probability."),
        prop("underpowered", eget_bool<H, &acq_get_underpowered>, "pd_predicted < pd."),
        prop("threads", eget<H, &acq_get_threads>,
             "Threads searching the frames of one push side by side (events as with one)."),
    };
    if (burst) {
        p.push_back(prop("reps", eget<H, &acq_get_reps>, "Maximum coherent repetitions."));
    } else {
        p.push_back(prop("symbol_rate", eget<H, &acq_get_symbol_rate>, "Symbol rate, Hz (diagnostic)."));
        p.push_back(prop("epochs_per_symbol", eget<H, &acq_get_epochs_per_symbol>,
                         "Code epochs per symbol (0 without a symbol rate)."));
    }
    return p;
}

hxpy::ClassDef acquisition_def{
    "kelvo.Acquisition",
    "Create a streaming KELVO acquisition engine.",
    HXPY_OPS(acq, acq_t),
    acquisition_init,
    methods<acq_t>(),
    props<acq_t>(false),
    false,
};

hxpy::ClassDef burst_acquisition_def{
    "kelvo.BurstAcquisition",
    "Create a burst-mode acquisition engine (forwards to acq_create_burst).",
    HXPY_OPS(burst_acq, burst_acq_t),
    burst_acquisition_init,
    methods<burst_acq_t>(),
    props<burst_acq_t>(true),
    false,
};

// The constructor's text signature (help() and inspect.signature).
const bool acquisition_def_sig = (acquisition_def.sig = "(code, spc=4, chip_rate=1e6, symbol_rate=1000.0, cn0_dbhz=50.0, doppler_uncertainty=0.0, pfa=0.001, pd=0.9, noise_mode=\"mean\")", true);

// The constructor's text signature (help() and inspect.signature).
const bool burst_acquisition_def_sig = (burst_acquisition_def.sig = "(code, reps=1, spc=4, chip_rate=1e6, cn0_dbhz=50.0, doppler_uncertainty=0.0, pfa=0.001, pd=0.9, noise_mode=\"mean\")", true);

}  // namespace

hxpy::Type AcquisitionType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &acquisition_def};
hxpy::Type BurstAcquisitionType{{PyVarObject_HEAD_INIT(nullptr, 0)}, &burst_acquisition_def};
