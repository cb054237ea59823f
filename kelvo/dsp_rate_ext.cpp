// halvex.dsp rate-conversion classes: Fir, Agc, Cic, HalfBand, HalfBandReal,
// Resampler, RateConverter, Farrow, Nco.
#include "dsp_class.h"

#include "RateConverter_core.h"
#include "agc_core.h"
#include "cic_core.h"
#include "farrow_core.h"
#include "fir_core.h"
#include "hbdecim_core.h"
#include "nco_core.h"
#include "resamp_core.h"

#include <algorithm>

namespace {

using hx::cf32;
using hxdsp::Kind;
using hxdsp::fl;
using hxpy::getter;
using hxpy::getter_bool;
using hxpy::prop;

// ---- Fir -----------------------------------------------------------------------------

// execute(x, out=None): fir_execute writes nothing when its work buffer
// cannot grow, which is a MemoryError here rather than a short result.
PyObject* fir_execute_py(PyObject* self, PyObject* args, PyObject* kw)
{
    hxpy::Array x;
    PyObject* outo = nullptr;
    fir_t* f = hxdsp::x_out_args<fir_t>(self, args, kw, NPY_COMPLEX64, x, outo);
    if (!f) return nullptr;
    const size_t n = x.size();
    hxpy::Output out;
    // The filter may run in place: an `out` sharing x's memory needs no copy.
    if (!out.prepare(outo, NPY_COMPLEX64, n)) return nullptr;
    const float* in = x.data<const float>();
    float* dst = out.data<float>();
    const size_t got = n ? hxpy::nogil(self, [&] { return fir_execute(f, in, n, dst); }) : 0;
    if (n && got != n) return PyErr_NoMemory();
    return out.finish(got);
}

hxdsp::Class Fir{{
    "halvex.dsp.Fir",
    "Direct-form FIR filter of complex64 samples: y[k] = sum_j taps[j] x[k - j], accumulated in single "
    "precision. Real taps (any real dtype, converted to float32) scale both components; complex taps (complex64) "
    "multiply without conjugation. Streams across calls (any split gives the same output); one output per input.\n\n"
    "Example::\n\n    f = Fir(taps=scipy.signal.firwin(31, 0.2))\n    y = f.execute(x)  # == lfilter(taps, 1, x)\n",
    {{"taps", Kind::Taps}},
    [](const hxdsp::Args& a) -> void* {
        return a.v[0].i ? static_cast<void*>(fir_create(a.arr<float>(0), a.len(0)))
                        : static_cast<void*>(fir_create_real(a.arr<float>(0), a.len(0)));
    },
    "Fir: taps must be a non-empty one-dimensional array of real or complex64 values",
    HXPY_OPS(fir, fir_t),
    {
        HXDSP_KW("execute", fir_execute_py, "($self, /, x, out=None)",
                 "Filter complex64 samples x; returns len(x) outputs (out may be x itself)."),
    },
    {
        prop("num_taps", getter<&fir_get_num_taps>, "Number of taps."),
        prop("is_real", getter_bool<&fir_get_is_real>, "True for real taps."),
        prop("dc_gain", getter<&fir_dc_gain>, "Sum of the taps (real parts), double precision."),
    },
}};

// ---- Agc -----------------------------------------------------------------------------

hxdsp::Class Agc{{
    "halvex.dsp.Agc",
    "Automatic gain control in the dB domain: a first-order loop moving its gain so that the output power "
    "reaches ref_db (dB), bw the loop bandwidth per sample, alpha the power-averaging factor (1: no averaging). "
    "The gain ramps linearly across blocks of 8 samples, and each call closes its last shorter block, so only "
    "splits at multiples of 8 samples give the output of one call.\n\n"
    "Example::\n\n    agc = Agc(ref_db=0.0, bw=1e-3, alpha=1.0)\n    y = agc.steps(x)\n",
    {{"ref_db", Kind::F64, "0.0"}, {"bw", Kind::F64, "0.001"}, {"alpha", Kind::F64, "1.0"}},
    [](const hxdsp::Args& a) -> void* {
        const double ref = a.f(0), bw = a.f(1), alpha = a.f(2);
        if (!std::isfinite(ref) || !(bw > 0.0 && bw < 1.0) || !(alpha > 0.0 && alpha <= 1.0)) return nullptr;
        return agc_create(ref, bw, alpha);
    },
    "Agc: need a finite ref_db, 0 < bw < 1 and 0 < alpha <= 1",
    HXPY_OPS(agc, agc_t),
    {
        HXDSP_KW("set_telemetry", (object_set_telemetry<agc_t, agc_set_telemetry>),
                 "($self, /, tlm, prefix, decim=1)",
                 "Attach (tlm: a telemetry Ring or its capsule) or detach (tlm None) the object's probes "
                 "(prefix.gain_db, prefix.level_db), one record every decim updates."),
        HXDSP_KW("steps", (hxdsp::stream<agc_t, cf32, cf32, [](agc_t*, size_t n) { return n; },
                                         [](agc_t* g, const cf32* x, size_t n, cf32* y, size_t) {
                                             agc_steps(g, fl(x), fl(y), n);
                                             return n;
                                         }>),
                 "($self, /, x, out=None)", "Gain-controlled copy of complex64 samples x (len(x) outputs)."),
    },
    {
        prop("applied_gain_db", getter<&agc_get_applied_gain_db>, "Gain in dB applied to the last sample."),
    },
}};

// ---- Cic -----------------------------------------------------------------------------

constexpr const char* kCicReconf[] = {"reconfigure", "R", nullptr};

hxdsp::Class Cic{{
    "halvex.dsp.Cic",
    "Fourth-order CIC decimator by R (a power of two in 2 .. 2048), unit DC gain; complex64 in and out. "
    "Input components should stay within [-2, 2) (clipped is set once one did not).\n\n"
    "Example::\n\n    c = Cic(R=8)\n    y = c.decimate(x)  # len(x) // 8 outputs over a stream\n",
    {{"R", Kind::U32}},
    [](const hxdsp::Args& a) -> void* { return cic_create(a.u32(0)); },
    "Cic: R must be a power of two in 2 .. 2048",
    HXPY_OPS(cic, cic_t),
    {
        HXDSP_KW("decimate", (hxdsp::stream<cic_t, cf32, cf32, [](cic_t* c, size_t n) {
                                                return std::max(n, cic_decimate_max_out(c)); },
                                            [](cic_t* c, const cf32* x, size_t n, cf32* y, size_t cap) {
                                                return cic_decimate(c, fl(x), n, fl(y), cap);
                                            }>),
                 "($self, /, x, out=None)", "Decimate complex64 samples x by R."),
        HXDSP_KW("reconfigure", (hxdsp::call<&cic_reconfigure, kCicReconf>), "($self, /, R)",
                 "Set a new R and reset (an invalid R changes nothing)."),
    },
    {
        prop("R", getter<&cic_get_r>, "Decimation factor."),
        prop("clipped", getter_bool<&cic_get_clipped>, "An input component fell outside [-2, 32767/16384]."),
        prop("dc_gain", getter<&cic_dc_gain>, "DC gain (1.0)."),
    },
}};

// ---- HalfBand ------------------------------------------------------------------------

template <class H, auto Make>
void* hb_make(const hxdsp::Args& a)
{
    if (a.none(0)) return Make(19, hx::HX_HB_FIR);
    return Make(a.len(0), a.arr<float>(0));
}

hxdsp::Class HalfBand{{
    "halvex.dsp.HalfBand",
    "Polyphase half-band decimator by 2, complex64 in and out. `table` holds the odd-offset taps (the first "
    "len(table) // 2 values are used; None: the library's 19-entry table, a 35-tap filter flat to 0.2 and at least "
    "58 dB down from 0.3 cycles per input sample). An odd sample at the end of a call is held for the next.\n\n"
    "Example::\n\n    hb = HalfBand()\n    y = hb.execute(x)  # len(x) // 2 outputs over a stream\n",
    {{"table", Kind::F32, "None"}},
    hb_make<hbdecim_t, hbdecim_create>,
    "HalfBand: table must be None or a non-empty float32 array",
    HXPY_OPS(hbdecim, hbdecim_t),
    {
        HXDSP_KW("execute", (hxdsp::stream<hbdecim_t, cf32, cf32, [](hbdecim_t* d, size_t n) {
                                               return std::max(n, hbdecim_execute_max_out(d, n)); },
                                           [](hbdecim_t* d, const cf32* x, size_t n, cf32* y, size_t cap) {
                                               return hbdecim_execute(d, fl(x), n, fl(y), cap);
                                           }>),
                 "($self, /, x, out=None)", "Decimate complex64 samples x by 2."),
    },
    {
        prop("pending", getter<&hbdecim_get_pending>, "1 when an odd input sample is held for the next call."),
        prop("rate", getter<&hbdecim_get_rate>, "Output rate over input rate (0.5)."),
        prop("num_taps", getter<&hbdecim_get_num_taps>, "Taps of the half-band filter."),
        prop("dc_gain", getter<&hbdecim_dc_gain>, "DC gain."),
    },
}};

hxdsp::Class HalfBandReal{{
    "halvex.dsp.HalfBandReal",
    "Real-to-complex half-band decimator: float32 samples in, complex64 out at half the rate, the band around a "
    "quarter of the input rate moved to zero frequency. `table` as for HalfBand.\n\n"
    "Example::\n\n    hb = HalfBandReal()\n    z = hb.execute(real_samples)\n",
    {{"table", Kind::F32, "None"}},
    hb_make<hbdecim_r2c_t, hbdecim_r2c_create>,
    "HalfBandReal: table must be None or a non-empty float32 array",
    HXPY_OPS(hbdecim_r2c, hbdecim_r2c_t),
    {
        HXDSP_KW("execute", (hxdsp::stream<hbdecim_r2c_t, float, cf32, [](hbdecim_r2c_t* d, size_t n) {
                                               return std::max(n, hbdecim_r2c_execute_max_out(d, n)); },
                                           [](hbdecim_r2c_t* d, const float* x, size_t n, cf32* y, size_t cap) {
                                               return hbdecim_r2c_execute(d, x, n, fl(y), cap);
                                           }>),
                 "($self, /, x, out=None)", "Decimate float32 samples x by 2 into complex64."),
    },
    {
        prop("pending", getter<&hbdecim_r2c_get_pending>, "1 when an odd input sample is held for the next call."),
        prop("rate", getter<&hbdecim_r2c_get_rate>, "Output rate over input rate (0.5)."),
        prop("num_taps", getter<&hbdecim_r2c_get_num_taps>, "Taps of the half-band filter."),
    },
}};

// ---- Resampler -----------------------------------------------------------------------

constexpr const char* kResampSetRate[] = {"set_rate", "rate", nullptr};

bool resamp_rate_ok(double r) { return std::isfinite(r) && r >= 0x1p-32 && r < 0x1p32; }

int resamp_set_rate_checked(resamp_t* r, double rate)
{
    if (!resamp_rate_ok(rate)) return -1;
    resamp_set_rate(r, rate);
    return 0;
}

hxdsp::Class Resampler{{
    "halvex.dsp.Resampler",
    "Polyphase resampler by an arbitrary rate (output rate over input rate, 2^-32 <= rate < 2^32), complex64 in "
    "and out. `bank`: None for the library's default bank, or a two-dimensional float32 array of P rows (P a "
    "power of two, the phases) by T taps. execute_ctrl steers the timing with one control value per input "
    "(the timing-control interface of the synchronisers).\n\n"
    "Example::\n\n    r = Resampler(rate=0.75)\n    y = r.execute(x)\n",
    {{"rate", Kind::F64}, {"bank", Kind::F32, "None"}},
    [](const hxdsp::Args& a) -> void* {
        if (a.none(1)) return resamp_create(a.f(0));
        PyArrayObject* b = a.v[1].a.get();
        if (PyArray_NDIM(b) != 2) return nullptr;
        return resamp_create_custom(uint64_t(PyArray_DIM(b, 0)), uint64_t(PyArray_DIM(b, 1)), a.arr<float>(1), a.f(0));
    },
    "Resampler: need a finite rate with 2^-32 <= rate < 2^32 and bank None or a 2-D float32 array of P rows "
    "(a power of two) by T >= 1 taps",
    HXPY_OPS(resamp, resamp_t),
    {
        HXDSP_KW("execute", (hxdsp::stream<resamp_t, cf32, cf32, [](resamp_t* r, size_t n) {
                                               return std::max(n, resamp_execute_max_out(r, n)); },
                                           [](resamp_t* r, const cf32* x, size_t n, cf32* y, size_t cap) {
                                               return resamp_execute(r, fl(x), n, fl(y), cap);
                                           }>),
                 "($self, /, x, out=None)", "Resample complex64 samples x at the fixed rate."),
        HXDSP_KW("execute_ctrl",
                 (hxdsp::stream_ctrl<resamp_t, cf32, cf32,
                                     [](resamp_t* r, const double* c, size_t n) {
                                         return std::max(n, resamp_execute_ctrl_max_out(r, c, n));
                                     },
                                     [](resamp_t* r, const cf32* x, const double* c, size_t n, cf32* y, size_t cap) {
                                         return resamp_execute_ctrl(r, fl(x), c, n, fl(y), cap);
                                     }>),
                 "($self, /, x, ctrl, out=None)",
                 "Resample with timing control: ctrl[i] (float64, one per input) steers input i."),
        HXDSP_KW("set_rate", (hxdsp::call<&resamp_set_rate_checked, kResampSetRate>), "($self, /, rate)",
                 "New rate, phase-continuous (ValueError for an invalid rate)."),
    },
    {
        prop("rate", getter<&resamp_get_rate>, "Output rate over input rate."),
        prop("num_phases", getter<&resamp_get_num_phases>, "Phases of the bank (P)."),
        prop("num_taps", getter<&resamp_get_num_taps>, "Taps per phase (T)."),
        prop("dc_gain", getter<&resamp_dc_gain>, "Sum of bank row 0."),
        prop("ctrl_acc", getter<&resamp_get_ctrl_acc>, "Timing-control accumulator."),
    },
}};

// ---- RateConverter -------------------------------------------------------------------

constexpr const char* kRcSetRate[] = {"set_rate", "rate", nullptr};
constexpr const char* kRcAgc[] = {"enable_agc", "agc_bn", "agc_alpha", nullptr};
constexpr char kU[] = "u";

PyObject* rc_stages(PyObject* self, void*)
{
    RateConverter_t* rc = hxpy::live<RateConverter_t>(self);
    if (!rc) return nullptr;
    const int32_t n = RateConverter_num_stages(rc);
    PyObject* t = PyTuple_New(std::max(n, 0));
    for (int32_t i = 0; t && i < n; ++i) {
        char buf[64] = {0};
        RateConverter_stage_label(rc, i, buf, sizeof buf);
        PyObject* s = PyUnicode_FromString(buf);
        if (!s) {
            Py_CLEAR(t);
            break;
        }
        PyTuple_SET_ITEM(t, i, s);
    }
    return t;
}

hxdsp::Class RateConverter{{
    "halvex.dsp.RateConverter",
    "Multi-stage rate converter (half-band, CIC and resampler stages planned from the rate, output rate over "
    "input rate), complex64 in and out. comp: CIC droop compensation. With sps > 0 the converter is matched: its "
    "final resampler holds a pulse filter (pulse 0 integrate-and-dump, 1 root-raised cosine of roll-off beta and "
    "half-span `span` symbols) in a bank of bank_phases phases, for sps output samples per symbol; "
    "execute_ctrl then steers its timing.\n\n"
    "Example::\n\n    rc = RateConverter(rate=0.1)\n    y = rc.execute(x)  # ~ resample_poly(x, 1, 10)\n    rc.stages\n",
    {{"rate", Kind::F64},
     {"comp", Kind::I32, "1"},
     {"sps", Kind::F64, "0.0"},
     {"pulse", Kind::U32, "1"},
     {"span", Kind::U64, "8"},
     {"bank_phases", Kind::U64, "64"},
     {"beta", Kind::F64, "0.35"}},
    [](const hxdsp::Args& a) -> void* {
        if (a.f(2) == 0.0) return RateConverter_create(a.i32(1), a.f(0));
        return RateConverter_create_matched(a.i32(1), a.u32(3), a.u(4), a.u(5), a.f(0), a.f(6), a.f(2));
    },
    "RateConverter: need a finite rate > 0; a matched converter (sps > 0) also needs pulse 0 or 1, span > 0, "
    "bank_phases a power of two >= 2 and 0 <= beta <= 1",
    HXPY_OPS(RateConverter, RateConverter_t),
    {
        HXDSP_KW("set_telemetry", (object_set_telemetry<RateConverter_t, RateConverter_set_telemetry>),
                 "($self, /, tlm, prefix, decim=1)",
                 "Attach (tlm: a telemetry Ring or its capsule) or detach (tlm None) the object's probes (its AGC: "
                 "prefix.gain_db, prefix.level_db), one record every decim updates."),
        HXDSP_KW("execute", (hxdsp::stream<RateConverter_t, cf32, cf32, [](RateConverter_t* r, size_t n) {
                                               return std::max(n, RateConverter_execute_max_out(r, n)); },
                                           [](RateConverter_t* r, const cf32* x, size_t n, cf32* y, size_t cap) {
                                               return RateConverter_execute(r, fl(x), n, fl(y), cap);
                                           }>),
                 "($self, /, x, out=None)", "Convert complex64 samples x at the fixed rate."),
        HXDSP_KW("execute_ctrl",
                 (hxdsp::stream_u<RateConverter_t, cf32, cf32, kU,
                                  [](RateConverter_t* r, size_t n, double u) {
                                      return std::max(n, RateConverter_execute_ctrl_max_out(r, n, u));
                                  },
                                  [](RateConverter_t* r, const cf32* x, size_t n, cf32* y, size_t cap, double u) {
                                      return RateConverter_execute_ctrl(r, fl(x), n, fl(y), cap, u);
                                  }>),
                 "($self, /, x, u, out=None)", "Convert with one timing control u for the whole block."),
        HXDSP_KW("set_rate", (hxdsp::call<&RateConverter_set_rate, kRcSetRate>), "($self, /, rate)",
                 "Re-plan the stages for a new rate (history is lost); ValueError for an invalid rate."),
        HXDSP_KW("enable_agc", (hxdsp::call<&RateConverter_enable_agc, kRcAgc>), "($self, /, agc_bn, agc_alpha)",
                 "Matched converters: an AGC in front of the final stage (agc_bn per symbol, 0 < agc_alpha <= 1)."),
    },
    {
        prop("rate", getter<&RateConverter_get_rate>, "Output rate over input rate."),
        prop("stages", rc_stages, "Stage labels, first to last."),
        prop("gain", getter<&RateConverter_gain>, "Product of the stages' DC gains."),
        prop("bank_sps", getter<&RateConverter_get_bank_sps>, "Bank taps per symbol (matched converters)."),
        prop("clipped", getter_bool<&RateConverter_get_clipped>, "A CIC stage saw an input out of range."),
        prop("agc_gain_db", getter<&RateConverter_agc_gain_db>, "The AGC's gain in dB (0 without one)."),
    },
}};

// ---- Farrow --------------------------------------------------------------------------

constexpr char kMu[] = "mu";

hxdsp::Class Farrow{{
    "halvex.dsp.Farrow",
    "Farrow fractional-delay interpolator, complex64 in and out: after each input, the value interpolated at "
    "fraction mu (0 .. 1) between the line's points, with a group delay of group_delay samples. mode 0 linear, "
    "1 quadratic, other values cubic.\n\n"
    "Example::\n\n    f = Farrow(mode=2)\n    y = f.delay(x, mu=0.25)\n",
    {{"mode", Kind::I32, "2"}},
    [](const hxdsp::Args& a) -> void* { return farrow_create(a.i32(0)); },
    "Farrow: could not create the interpolator",
    HXPY_OPS(farrow, farrow_t),
    {
        HXDSP_KW("delay", (hxdsp::stream_u<farrow_t, cf32, cf32, kMu,
                                           [](farrow_t* f, size_t n, double) {
                                               return std::max(n, farrow_delay_max_out(f));
                                           },
                                           [](farrow_t* f, const cf32* x, size_t n, cf32* y, size_t cap, double mu) {
                                               return farrow_delay(f, fl(x), n, fl(y), cap, mu);
                                           }>),
                 "($self, /, x, mu, out=None)", "One output per input, interpolated at fraction mu."),
    },
    {
        prop("group_delay", getter<&farrow_get_group_delay>, "Delay of the interpolation point, samples."),
    },
}};

// ---- Nco -----------------------------------------------------------------------------

constexpr const char* kNcoFreq[] = {"set_norm_freq", "norm_freq", nullptr};
constexpr const char* kNcoPhase[] = {"set_phase", "phase", nullptr};

hxdsp::Class Nco{{
    "halvex.dsp.Nco",
    "Phase-word NCO: a 32-bit phase advancing by norm_freq (cycles per sample) each step. steps gives the phase "
    "words, steps_scaled floor(phase * scale / 2^32) (a table index below scale).\n\n"
    "Example::\n\n    o = Nco(scale=1024, norm_freq=0.01)\n    idx = o.steps_scaled(100)\n",
    {{"scale", Kind::U32, "0"}, {"norm_freq", Kind::F64, "0.0"}},
    [](const hxdsp::Args& a) -> void* { return nco_create(a.u32(0), a.f(1)); },
    "Nco: could not create the oscillator",
    HXPY_OPS(nco, nco_t),
    {
        HXDSP_KW("steps", (hxdsp::generate<nco_t, uint32_t, [](nco_t*, size_t n) { return n; },
                                           [](nco_t* o, size_t n, uint32_t* y, size_t cap) {
                                               return nco_steps_u32(o, n, y, cap);
                                           }>),
                 "($self, /, n, out=None)", "The next n phase words (uint32)."),
        HXDSP_KW("steps_scaled", (hxdsp::generate<nco_t, uint32_t, [](nco_t*, size_t n) { return n; },
                                                  [](nco_t* o, size_t n, uint32_t* y, size_t cap) {
                                                      return nco_steps_u32_scaled(o, n, y, cap);
                                                  }>),
                 "($self, /, n, out=None)", "The next n phase words scaled to 0 .. scale - 1 (uint32)."),
        HXDSP_KW("steps_ctrl",
                 (hxdsp::stream<nco_t, double, uint32_t, [](nco_t*, size_t n) { return n; },
                                [](nco_t* o, const double* c, size_t n, uint32_t* y, size_t cap) {
                                    return nco_steps_u32_ctrl(o, c, n, y, cap);
                                }>),
                 "($self, /, x, out=None)",
                 "One phase word per control value x[i] (float64, cycles per sample added to that step)."),
        HXDSP_KW("set_norm_freq", (hxdsp::call<&nco_set_norm_freq, kNcoFreq>), "($self, /, norm_freq)",
                 "New frequency, phase-continuous."),
        HXDSP_KW("set_phase", (hxdsp::call<&nco_set_phase, kNcoPhase>), "($self, /, phase)", "Set the phase word."),
    },
    {
        prop("norm_freq", getter<&nco_get_norm_freq>, "Frequency, cycles per sample."),
        prop("phase", getter<&nco_get_phase>, "Current phase word."),
        prop("phase_inc", getter<&nco_get_phase_inc>, "Phase increment per step."),
    },
}};

}  // namespace
