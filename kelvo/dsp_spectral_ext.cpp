// halvex.dsp spectral classes: Psd, Trace, Correlator, ReferenceDetector,
// CarrierAcquisition; functions hann_window, blackman_harris_window,
// kaiser_window.
#include "dsp_class.h"

#include "acc_trace_core.h"
#include "carrier_acq_core.h"
#include "corr_core.h"
#include "detector_core.h"
#include "dsp_helpers.h"
#include "psd_core.h"

#include <algorithm>

namespace {

using hx::cf32;
using hxdsp::Kind;
using hxdsp::fl;
using hxpy::getter;
using hxpy::getter_bool;
using hxpy::prop;

// Converts x and checks that it holds whole frames of `frame` elements; null
// with ValueError "<Class>.<what>: len(x) = N is not a multiple of F" otherwise
// (the objects keep no partial frame, so a tail would be lost).
bool whole_frames(PyObject* self, const char* what, const hxpy::Array& x, size_t frame)
{
    if (frame && x.size() % frame == 0) return true;
    PyErr_Format(PyExc_ValueError, "%s.%s: len(x) = %zu is not a multiple of the frame length %zu",
                 hxdsp::short_name(self), what, x.size(), frame);
    return false;
}

// ---- Psd -----------------------------------------------------------------------------

template <class In, auto Acc>
PyObject* psd_accumulate_py(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"x", nullptr};
    PyObject* xo = nullptr;
    hxpy::Array x;
    psd_t* p = hxpy::live_after<psd_t>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &xo) &&
               (x = hxpy::as_array(xo, hxdsp::npy<In>()));
    });
    if (!p || !whole_frames(self, "accumulate", x, psd_get_seg_len(p))) return nullptr;
    const float* in = reinterpret_cast<const float*>(x.data<const In>());
    const size_t n = x.size();
    return hxpy::to_py(hxpy::nogil(self, [&] { return Acc(p, in, n); }));
}

PyObject* psd_band_power_py(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"bands", "out", nullptr};
    PyObject *bo = nullptr, *outo = nullptr;
    hxpy::Array b;
    psd_t* p = hxpy::live_after<psd_t>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char**>(kwlist), &bo, &outo) &&
               (b = hxpy::as_array(bo, NPY_FLOAT64));
    });
    if (!p) return nullptr;
    hxpy::Output out;
    if (!out.prepare(outo, NPY_FLOAT32, b.size() / 2)) return nullptr;
    return out.finish(psd_band_power(p, b.data<const double>(), b.size(), out.data<float>(), out.limit()));
}

constexpr const char* kPsdObw[] = {"occupied_bw", "fraction", nullptr};
constexpr const char* kPsdNoise[] = {"noise_floor", nullptr};
constexpr const char* kPsdSnr[] = {"snr", "f1", "f2", nullptr};
constexpr const char* kPsdSfdr[] = {"sfdr", "threshold", nullptr};

#define PSD_READ(fn) \
    (hxdsp::read<psd_t, float, [](psd_t* p) { return fn##_max_out(p); }, [](psd_t* p, float* y, size_t cap) { \
        return fn(p, y, cap);                                                                                   \
    }>)

hxdsp::Class Psd{{
    "halvex.dsp.Psd",
    "Averaged power spectral density: consecutive segments of seg_len samples, windowed (window 0 Hann, 1 Kaiser "
    "of kaiser_beta, 2 Blackman-Harris; symmetric windows), zero-padded by `pad` to a power-of-two n_fft and folded into a trace "
    "(mode 0 running mean, 1 exponential with alpha, 2 max hold, 3 min hold). fs: sample rate in Hz; full scale "
    "2^(bits - 1), or full_scale when bits is 0. Every spectrum is FFT-shifted (index n_fft / 2 is zero "
    "frequency).\n\n"
    "Example::\n\n    p = Psd(seg_len=256, fs=1e6)\n    p.accumulate(x)  # len(x) a multiple of 256\n"
    "    p.power_twosided()  # fftshift of welch(x, window=get_window('hann', 256, fftbins=False),\n"
    "                        #   nperseg=256, noverlap=0, detrend=False, return_onesided=False,\n"
    "                        #   scaling='spectrum')\n",
    {{"seg_len", Kind::U64},
     {"window", Kind::I32, "0"},
     {"pad", Kind::U64, "1"},
     {"bits", Kind::I32, "0"},
     {"mode", Kind::I32, "0"},
     {"fs", Kind::F64, "1.0"},
     {"kaiser_beta", Kind::F64, "8.6"},
     {"full_scale", Kind::F64, "1.0"},
     {"alpha", Kind::F64, "0.1"}},
    [](const hxdsp::Args& a) -> void* {
        return psd_create(a.u(0), a.i32(1), a.u(2), a.i32(3), a.i32(4), a.f(5), float(a.f(6)), a.f(7), a.f(8));
    },
    "Psd: need seg_len >= 2, window 0 .. 2, mode 0 .. 3, fs > 0 and a full scale > 0",
    HXPY_OPS(psd, psd_t),
    {
        HXDSP_KW("accumulate", (psd_accumulate_py<cf32, psd_accumulate>), "($self, /, x)",
                 "Fold complex64 samples x (whole segments) into the trace; returns the segments folded."),
        HXDSP_KW("accumulate_real", (psd_accumulate_py<float, psd_accumulate_real>), "($self, /, x)",
                 "Fold float32 samples x (whole segments) into the trace; returns the segments folded."),
        HXDSP_KW("power_twosided", PSD_READ(psd_power_twosided), "($self, /, out=None)",
                 "Power per bin (float32, n_fft values; a tone of amplitude A on a bin reads A^2)."),
        HXDSP_KW("power_onesided", PSD_READ(psd_power_onesided), "($self, /, out=None)",
                 "One-sided power (float32, n_fft / 2 + 1 values, DC first)."),
        HXDSP_KW("psd_db", PSD_READ(psd_psd_db), "($self, /, out=None)", "dBFS per bin (float32)."),
        HXDSP_KW("psd_dbhz", PSD_READ(psd_psd_dbhz), "($self, /, out=None)", "dBFS/Hz per bin (float32)."),
        HXDSP_KW("band_power", psd_band_power_py, "($self, /, bands, out=None)",
                 "Power (dB) in each band: bands holds pairs of edges in Hz (float64)."),
        HXDSP_KW("occupied_bw", (hxdsp::call<&psd_occupied_bw, kPsdObw>), "($self, /, fraction)",
                 "Occupied bandwidth holding `fraction` of the power, Hz."),
        HXDSP_KW("noise_floor", (hxdsp::call<&psd_noise_floor, kPsdNoise>), "($self, /)", "Noise floor, dB."),
        HXDSP_KW("snr", (hxdsp::call<&psd_snr, kPsdSnr>), "($self, /, f1, f2)",
                 "SNR (dB) of the band f1 .. f2 (Hz) against the rest."),
        HXDSP_KW("sfdr", (hxdsp::call<&psd_sfdr, kPsdSfdr>), "($self, /, threshold)",
                 "Spurious-free dynamic range, dB."),
    },
    {
        prop("seg_len", getter<&psd_get_seg_len>, "Segment length, samples."),
        prop("n_fft", getter<&psd_get_n_fft>, "Transform size (bins)."),
        prop("frames", getter<&psd_get_frames>, "Segments folded since creation or reset."),
        prop("enbw", getter<&psd_get_enbw>, "Equivalent noise bandwidth of the window, bins."),
        prop("full_scale", getter<&psd_get_full_scale>, "Full scale."),
    },
}};

// ---- Trace ---------------------------------------------------------------------------

PyObject* trace_accumulate_py(PyObject* self, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"x", nullptr};
    PyObject* xo = nullptr;
    hxpy::Array x;
    acc_trace_t* t = hxpy::live_after<acc_trace_t>(self, [&] {
        return PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &xo) &&
               (x = hxpy::as_array(xo, NPY_FLOAT32));
    });
    const size_t n = t ? acc_trace_value_max_out(t) : 0;
    if (!t || !whole_frames(self, "accumulate", x, n)) return nullptr;
    const float* in = x.data<const float>();
    const size_t frames = x.size() / n;
    hxpy::nogil(self, [&] {
        for (size_t k = 0; k < frames; ++k) acc_trace_accumulate(t, in + k * n, n);
    });
    return hxpy::to_py(frames);
}

hxdsp::Class Trace{{
    "halvex.dsp.Trace",
    "Trace accumulator of frames of n float32 values: mode 0 running mean, 1 exponential average (alpha), 2 max "
    "hold, 3 min hold.\n\n"
    "Example::\n\n    t = Trace(n=512, mode=2)\n    t.accumulate(frames.ravel())\n    peak = t.value()\n",
    {{"n", Kind::U64}, {"mode", Kind::I32, "0"}, {"alpha", Kind::F64, "0.1"}},
    [](const hxdsp::Args& a) -> void* { return acc_trace_create(a.u(0), a.i32(1), a.f(2)); },
    "Trace: need n >= 1, mode 0 .. 3 and (exponential mode) a number alpha",
    HXPY_OPS(acc_trace, acc_trace_t),
    {
        HXDSP_KW("accumulate", trace_accumulate_py, "($self, /, x)",
                 "Fold float32 values x (whole frames of n) into the trace; returns the frames folded."),
        HXDSP_KW("value", (hxdsp::read<acc_trace_t, float, [](acc_trace_t* t) { return acc_trace_value_max_out(t); },
                                       [](acc_trace_t* t, float* y, size_t cap) { return acc_trace_value(t, y, cap); }>),
                 "($self, /, out=None)", "The trace (float32, n values; empty before the first frame)."),
    },
    {
        prop("frames", getter<&acc_trace_get_frames>, "Frames folded since creation or reset."),
    },
}};

// ---- Correlator ----------------------------------------------------------------------

// The correlator's frame length is its reference's, kept with the constructor
// arguments (the object reports only the output length).
size_t corr_frame(PyObject* self)
{
    PyObject* ctor = hxpy::obj(self)->ctor;
    return size_t(PyArray_SIZE(reinterpret_cast<PyArrayObject*>(PyTuple_GET_ITEM(ctor, 0))));
}

PyObject* corr_execute_py(PyObject* self, PyObject* args, PyObject* kw)
{
    hxpy::Array x;
    PyObject* outo = nullptr;
    corr_t* c = hxdsp::x_out_args<corr_t>(self, args, kw, NPY_COMPLEX64, x, outo);
    if (!c) return nullptr;
    const size_t m = corr_frame(self);
    if (!whole_frames(self, "execute", x, m)) return nullptr;
    const size_t frames = x.size() / m, q = corr_execute_max_out(c);
    if (frames && q > SIZE_MAX / frames) return PyErr_NoMemory();
    hxpy::Output out;
    if (!out.prepare(outo, NPY_COMPLEX64, frames * q) || !out.separate(x)) return nullptr;
    const float* in = x.data<const float>();
    float* dst = out.data<float>();
    const size_t lim = out.limit();
    return out.finish(hxpy::nogil(self, [&] {
        size_t got = 0;
        for (size_t k = 0; k < frames; ++k) got += corr_execute(c, in + 2 * k * m, m, dst + 2 * got, lim - got);
        return got;
    }));
}

hxdsp::Class Correlator{{
    "halvex.dsp.Correlator",
    "Frame correlator: circular cross-correlation of frames of len(ref) complex64 samples with the reference, "
    "sum over n of x[n + m] conj(ref[n]), in the frequency domain. `integrations` frames are accumulated "
    "coherently per output of q lags (q = 0: len(ref); q > len(ref) interpolates by spectral zero padding).\n\n"
    "Example::\n\n    c = Correlator(ref=code_samples)\n    lags = c.execute(frame)\n",
    {{"ref", Kind::CF32}, {"integrations", Kind::U64, "1"}, {"option", Kind::I32, "0"}, {"q", Kind::U64, "0"}},
    [](const hxdsp::Args& a) -> void* { return corr_create(a.arr<float>(0), a.len(0), a.u(1), a.i32(2), a.u(3)); },
    "Correlator: need a non-empty ref, integrations >= 1 and q 0 or >= len(ref)",
    HXPY_OPS(corr, corr_t),
    {
        HXDSP_KW("execute", corr_execute_py, "($self, /, x, out=None)",
                 "Correlate whole frames of complex64 samples x; q lags (complex64) per `integrations` frames."),
    },
    {
        prop("frames", getter<&corr_get_frames>, "Frames accumulated towards the next output."),
        prop("q", getter<&corr_execute_max_out>, "Lags per output."),
    },
}};

// ---- ReferenceDetector -----------------------------------------------------------------

PyArray_Descr* g_det_dtype = nullptr;

PyArray_Descr* det_dtype()
{
    if (g_det_dtype) return g_det_dtype;
    PyObject* dtype_desc = Py_BuildValue("{s:[ssss],s:[ssss],s:[nnnn],s:n}", "names", "lag", "peak", "noise", "ratio",
                                   "formats", "<u8", "<f4", "<f4", "<f4", "offsets", Py_ssize_t(0), Py_ssize_t(8),
                                   Py_ssize_t(12), Py_ssize_t(16), "itemsize", Py_ssize_t(sizeof(detector_event_t)));
    if (!dtype_desc) return nullptr;
    PyArray_Descr* d = nullptr;
    if (!PyArray_DescrConverter(dtype_desc, &d)) d = nullptr;
    Py_DECREF(dtype_desc);
    g_det_dtype = d;
    return d;
}

PyObject* det_push_py(PyObject* self, PyObject* args, PyObject* kw)
{
    PyArray_Descr* dt = det_dtype();
    if (!dt) return nullptr;
    hxpy::Array x;
    PyObject* outo = nullptr;
    detector_t* d = hxdsp::x_out_args<detector_t>(self, args, kw, NPY_COMPLEX64, x, outo);
    if (!d) return nullptr;
    const size_t n = x.size();
    const size_t m = corr_frame(self);
    // Room for a detection in every frame the call completes: none is lost.
    const size_t cap = hxdsp::add_sat(n, detector_get_pending(d)) / m + 1;
    hxpy::Output out;
    if (!out.prepare(outo, dt, cap)) return nullptr;
    const float* in = x.data<const float>();
    auto* dst = out.data<detector_event_t>();
    const size_t lim = out.limit();
    return out.finish(hxpy::nogil(self, [&] { return detector_push(d, in, n, dst, lim); }));
}

constexpr const char* kDetThr[] = {"set_threshold", "threshold", nullptr};

hxdsp::Class ReferenceDetector{{
    "halvex.dsp.ReferenceDetector",
    "Reference detector: cuts a complex64 stream into consecutive frames of len(ref) samples, correlates each "
    "with the reference (Correlator), finds the largest magnitude and reports a detection (lag, peak, noise, "
    "ratio) when peak / noise exceeds threshold (every frame when it is 0); the noise level is taken over lags "
    "lo .. hi by mode (0 mean, 1 median, 2 minimum, 3 maximum).\n\n"
    "Example::\n\n    d = ReferenceDetector(ref=preamble, threshold=8.0)\n    events = d.push(x)\n",
    {{"ref", Kind::CF32},
     {"integrations", Kind::U64, "1"},
     {"lo", Kind::U64, "0"},
     {"hi", Kind::U64, "18446744073709551615"},
     {"mode", Kind::I32, "1"},
     {"threshold", Kind::F64, "0.0"},
     {"option", Kind::I32, "0"}},
    [](const hxdsp::Args& a) -> void* {
        return detector_create(a.arr<float>(0), a.len(0), a.u(1), a.u(2), a.u(3), a.i32(4), float(a.f(5)), a.i32(6));
    },
    "ReferenceDetector: need a non-empty ref and integrations >= 1",
    HXPY_OPS(detector, detector_t),
    {
        HXDSP_KW("push", det_push_py, "($self, /, x, out=None)",
                 "Feed complex64 samples x; returns the detections (structured: lag, peak, noise, ratio)."),
        HXDSP_KW("set_threshold", (hxdsp::call<&detector_set_threshold, kDetThr>), "($self, /, threshold)",
                 "New threshold from the next frame on."),
    },
    {
        prop("has_result", getter_bool<&detector_get_has_result>, "A frame has been correlated."),
        prop("last_lag", getter<&detector_get_last_lag>, "Peak lag of the last frame."),
        prop("last_peak", getter<&detector_get_last_peak>, "Peak magnitude of the last frame."),
        prop("last_noise", getter<&detector_get_last_noise>, "Noise level of the last frame."),
        prop("last_ratio", getter<&detector_get_last_ratio>, "Peak over noise of the last frame."),
        prop("threshold", getter<&detector_get_threshold>, "Detection threshold."),
        prop("pending", getter<&detector_get_pending>, "Samples waiting for the next frame."),
        prop("dropped", getter<&detector_get_dropped>, "Detections lost for want of room (0 through this class)."),
    },
}};

// ---- CarrierAcquisition ----------------------------------------------------------------

hxdsp::Class CarrierAcquisition{{
    "halvex.dsp.CarrierAcquisition",
    "Carrier acquisition: averages the power spectrum of a despread complex64 stream (sample_rate Hz) in blocks, "
    "correlates it with the spectral template of the data pulse (templ None: the rectangular pulse of "
    "symbol_rate) and reports the carrier offset once the peak passes the CFAR test (pfa, pd at snr_amp). "
    "resolution_hz: bin spacing (0: symbol_rate / 10); sequential: test after every block up to max_blocks, "
    "else once after the blocks the detection needs.\n\n"
    "Example::\n\n    ca = CarrierAcquisition(sample_rate=1e3, symbol_rate=100.0, snr_amp=1.0)\n    ca.steps(x)\n"
    "    ca.ready, ca.freq_offset_hz\n",
    {{"sample_rate", Kind::F64},
     {"symbol_rate", Kind::F64},
     {"zero_pad", Kind::U64, "1"},
     {"window_type", Kind::I32, "0"},
     {"templ", Kind::F32, "None"},
     {"sequential", Kind::Bool, "False"},
     {"max_blocks", Kind::U64, "0"},
     {"resolution_hz", Kind::F64, "0.0"},
     {"kaiser_beta", Kind::F64, "8.6"},
     {"pfa", Kind::F64, "1e-3"},
     {"pd", Kind::F64, "0.9"},
     {"snr_amp", Kind::F64, "1.0"}},
    [](const hxdsp::Args& a) -> void* {
        return carrier_acq_create(a.u(2), a.i32(3), a.arr<float>(4), a.len(4), a.i32(5), a.u(6), a.f(0), a.f(1),
                                  a.f(7), float(a.f(8)), a.f(9), a.f(10), a.f(11));
    },
    "CarrierAcquisition: need sample_rate > 0, symbol_rate > 0, zero_pad >= 1, 0 < pfa < 1, 0 < pd < 1, "
    "snr_amp >= 0, a finite resolution_hz and templ None or of the spectrum's length with a positive sum",
    HXPY_OPS(carrier_acq, carrier_acq_t),
    {
        HXDSP_KW("steps", (hxdsp::consume<carrier_acq_t, cf32, [](carrier_acq_t* c, const cf32* x, size_t n) {
                              carrier_acq_steps(c, fl(x), n);
                          }>),
                 "($self, /, x)",
                 "Feed complex64 samples x (ignored once ready or past the block limit)."),
    },
    {
        prop("ready", getter_bool<&carrier_acq_get_ready>, "A carrier offset has been found."),
        prop("freq_offset_hz", getter<&carrier_acq_get_freq_offset_hz>, "The offset found, Hz."),
        prop("blocks", getter<&carrier_acq_get_blocks>, "Blocks accumulated."),
        prop("blocks_needed", getter<&carrier_acq_get_blocks_needed>, "Blocks of the single test (batch mode)."),
        prop("max_blocks", getter<&carrier_acq_get_max_blocks>, "Block limit (sequential mode)."),
        prop("sequential", getter_bool<&carrier_acq_get_sequential>, "Sequential mode."),
        prop("seg_len", getter<&carrier_acq_get_seg_len>, "Block length, samples."),
        prop("n_bins", getter<&carrier_acq_get_n_bins>, "Bins of the spectrum."),
        prop("block_fill", getter<&carrier_acq_get_block_fill>, "Samples of the partial block."),
    },
}};

// ---- windows ---------------------------------------------------------------------------

template <auto Fill, bool Beta>
PyObject* window_py(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kw_n[] = {"n", nullptr};
    static const char* kw_nb[] = {"n", "beta", nullptr};
    Py_ssize_t n = 0;
    double beta = 0.0;
    const int ok = Beta ? PyArg_ParseTupleAndKeywords(args, kw, "nd", const_cast<char**>(kw_nb), &n, &beta)
                        : PyArg_ParseTupleAndKeywords(args, kw, "n", const_cast<char**>(kw_n), &n);
    if (!ok) return nullptr;
    if (n < 0) return PyErr_Format(PyExc_ValueError, "n must be >= 0, got %zd", n);
    hxpy::Output out;
    if (!out.prepare(nullptr, NPY_FLOAT32, size_t(n))) return nullptr;
    if constexpr (Beta) Fill(out.data<float>(), size_t(n), float(beta));
    else Fill(out.data<float>(), size_t(n));
    return out.finish(size_t(n));
}

constexpr auto py_hann = window_py<hann_window, false>;
constexpr auto py_blackman_harris = window_py<blackman_harris_window, false>;
constexpr auto py_kaiser = window_py<kaiser_window, true>;

HXDSP_FN("hann_window", py_hann, "(n)", "The n-point symmetric Hann window (float32), Psd's window 0.");
HXDSP_FN("blackman_harris_window", py_blackman_harris, "(n)",
         "The n-point symmetric 4-term Blackman-Harris window (float32), Psd's window 2.");
HXDSP_FN("kaiser_window", py_kaiser, "(n, beta)",
         "The n-point Kaiser window of shape beta (float32), Psd's window 1.");

}  // namespace
