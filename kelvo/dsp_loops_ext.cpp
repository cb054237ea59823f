// halvex.dsp tracking-loop classes: LoopFilter, Oscillator, Costas, Dll.
#include "dsp_class.h"

#include "costas_core.h"
#include "dll_core.h"
#include "lo_core.h"
#include "loop_filter_core.h"

#include <algorithm>

namespace {

using hx::cf32;
using hxdsp::Kind;
using hxpy::getter;
using hxpy::getter_bool;
using hxpy::prop;

// ---- LoopFilter ----------------------------------------------------------------------

constexpr const char* kLfConfigure[] = {"configure", "bn", "zeta", "t_update", nullptr};

hxdsp::Class LoopFilter{{
    "halvex.dsp.LoopFilter",
    "Second-order (type-II) loop filter designed from the noise bandwidth bn (Hz, or per update when t_update "
    "is 1), the damping zeta and the update interval t_update (s): one output per error value, float64.\n\n"
    "Example::\n\n    lf = LoopFilter(bn=0.01, zeta=0.707, t_update=1.0)\n    v = lf.steps(errors)\n",
    {{"bn", Kind::F64}, {"zeta", Kind::F64, "0.7071067811865476"}, {"t_update", Kind::F64, "1.0"}},
    [](const hxdsp::Args& a) -> void* { return loop_filter_create(a.f(0), a.f(1), a.f(2)); },
    "LoopFilter: need finite bn >= 0, zeta > 0 and t_update > 0 giving finite gains",
    HXPY_OPS(loop_filter, loop_filter_t),
    {
        HXDSP_KW("steps", (hxdsp::stream<loop_filter_t, double, double, [](loop_filter_t*, size_t n) { return n; },
                                         [](loop_filter_t* f, const double* e, size_t n, double* y, size_t) {
                                             loop_filter_steps(f, e, y, n);
                                             return n;
                                         }>),
                 "($self, /, x, out=None)", "Filter outputs for the error values x (float64), one per value."),
        HXDSP_KW("configure", (hxdsp::call<&loop_filter_configure, kLfConfigure>), "($self, /, bn, zeta, t_update)",
                 "Re-design the gains keeping the integrator (ValueError for an invalid design)."),
    },
    {},
}};

// ---- Oscillator ------------------------------------------------------------------------

constexpr const char* kLoFreq[] = {"set_norm_freq", "norm_freq", nullptr};
constexpr const char* kLoPhase[] = {"set_phase", "phase", nullptr};

hxdsp::Class Oscillator{{
    "halvex.dsp.Oscillator",
    "Sine-table oscillator: complex64 samples cos + j sin of a 32-bit phase advancing by norm_freq (cycles per "
    "sample), the sample taken before each increment.\n\n"
    "Example::\n\n    lo = Oscillator(norm_freq=0.125)\n    c = lo.steps(1024)\n",
    {{"norm_freq", Kind::F64, "0.0"}},
    [](const hxdsp::Args& a) -> void* { return std::isfinite(a.f(0)) ? lo_create(a.f(0)) : nullptr; },
    "Oscillator: norm_freq must be finite",
    HXPY_OPS(lo, lo_t),
    {
        HXDSP_KW("steps", (hxdsp::generate<lo_t, cf32, [](lo_t*, size_t n) { return n; },
                                           [](lo_t* o, size_t n, cf32* y, size_t cap) { return lo_steps(o, n, y, cap); }>),
                 "($self, /, n, out=None)", "The next n samples (complex64)."),
        HXDSP_KW("steps_ctrl", (hxdsp::stream<lo_t, double, cf32, [](lo_t*, size_t n) { return n; },
                                              [](lo_t* o, const double* c, size_t n, cf32* y, size_t cap) {
                                                  return lo_steps_ctrl(o, c, n, y, cap);
                                              }>),
                 "($self, /, x, out=None)",
                 "One sample per control value x[i] (float64, cycles per sample added to that step)."),
        HXDSP_KW("set_norm_freq", (hxdsp::call<&lo_set_norm_freq, kLoFreq>), "($self, /, norm_freq)",
                 "New frequency, phase-continuous."),
        HXDSP_KW("set_phase", (hxdsp::call<&lo_set_phase, kLoPhase>), "($self, /, phase)", "Set the phase word."),
    },
    {
        prop("norm_freq", getter<&lo_get_norm_freq>, "Frequency, cycles per sample."),
        prop("phase", getter<&lo_get_phase>, "Phase word."),
        prop("phase_inc", getter<&lo_get_phase_inc>, "Phase increment per sample."),
    },
}};

// ---- Costas --------------------------------------------------------------------------

constexpr const char* kCsConfigure[] = {"configure", "bn", "zeta", nullptr};
constexpr const char* kCsFreq[] = {"set_norm_freq", "norm_freq", nullptr};
constexpr const char* kCsFll[] = {"set_bn_fll", "bn_fll", nullptr};
constexpr const char* kCsLock[] = {"configure_lock", "n_up", "n_down", "up_thresh", "down_thresh", nullptr};

hxdsp::Class Costas{{
    "halvex.dsp.Costas",
    "Costas carrier loop for BPSK: carrier wipe-off per sample and one prompt (complex64, the mean over the period) per "
    "period_samples samples, driving a decision-directed type-II loop of noise bandwidth bn (per period) and "
    "damping zeta, with an optional frequency-locked assist bn_fll. init_norm_freq: starting frequency, cycles "
    "per sample.\n\n"
    "Example::\n\n    c = Costas(period_samples=8, bn=0.02, init_norm_freq=1e-3)\n    prompts = c.steps(x)\n"
    "    c.norm_freq, c.locked\n",
    {{"period_samples", Kind::U64, "1"},
     {"bn", Kind::F64, "0.01"},
     {"zeta", Kind::F64, "0.7071067811865476"},
     {"init_norm_freq", Kind::F64, "0.0"},
     {"bn_fll", Kind::F64, "0.0"}},
    [](const hxdsp::Args& a) -> void* {
        if (a.u(0) == 0) return nullptr;
        return costas_create(a.u(0), a.f(1), a.f(2), a.f(3), a.f(4));
    },
    "Costas: need period_samples >= 1, finite bn >= 0, zeta > 0, bn_fll >= 0 and init_norm_freq",
    HXPY_OPS(costas, costas_t),
    {
        HXDSP_KW("set_telemetry", (object_set_telemetry<costas_t, costas_set_telemetry>),
                 "($self, /, tlm, prefix, decim=1)",
                 "Attach (tlm: a telemetry Ring or its capsule) or detach (tlm None) the object's probes "
                 "(prefix.lock, .e, .freq, .locked), one record every decim updates."),
        HXDSP_KW("steps", (hxdsp::stream<costas_t, cf32, cf32, [](costas_t* c, size_t n) {
                                             return std::max(n, costas_steps_max_out(c)); },
                                         [](costas_t* c, const cf32* x, size_t n, cf32* y, size_t cap) {
                                             return costas_steps(c, x, n, y, cap);
                                         }>),
                 "($self, /, x, out=None)", "Track complex64 samples x; one prompt per completed period."),
        HXDSP_KW("configure", (hxdsp::call<&costas_configure, kCsConfigure>), "($self, /, bn, zeta)",
                 "Re-design the loop keeping its state."),
        HXDSP_KW("set_norm_freq", (hxdsp::call<&costas_set_norm_freq, kCsFreq>), "($self, /, norm_freq)",
                 "Set the frequency reset() returns to and re-seed the loop."),
        HXDSP_KW("set_bn_fll", (hxdsp::call<&costas_set_bn_fll, kCsFll>), "($self, /, bn_fll)",
                 "Frequency-assist bandwidth (0: off)."),
        HXDSP_KW("configure_lock", (hxdsp::call<&costas_configure_lock, kCsLock>),
                 "($self, /, n_up, n_down, up_thresh, down_thresh)", "Lock detector on the lock metric."),
    },
    {
        prop("norm_freq", getter<&costas_get_norm_freq>, "Carrier frequency estimate, cycles per sample."),
        prop("nco_freq", getter<&costas_get_nco_freq>, "Oscillator frequency, cycles per sample."),
        prop("bn", getter<&costas_get_bn>, "Loop noise bandwidth per period."),
        prop("bn_fll", getter<&costas_get_bn_fll>, "Frequency-assist bandwidth."),
        prop("lock_metric", getter<&costas_get_lock_metric>, "Averaged |Re P| / |P| of the prompts."),
        prop("locked", getter_bool<&costas_get_locked>, "Lock decision."),
        prop("last_error", getter<&costas_get_last_error>, "Last discriminator output."),
    },
}};

// ---- Dll -----------------------------------------------------------------------------

constexpr const char* kDllConfigure[] = {"configure", "bn", "zeta", nullptr};
constexpr const char* kDllAid[] = {"set_rate_aid", "rate_aid", nullptr};
constexpr const char* kDllLock[] = {"configure_lock", "n_looks", "pfa", "ref_snr_db", nullptr};

hxdsp::Class Dll{{
    "halvex.dsp.Dll",
    "Delay-locked code loop: correlates complex64 samples (sps samples per chip) with the code (0/1 chips) at "
    "early, prompt and late replicas spaced `spacing` chips apart, and steers the replica with a type-II loop "
    "(bn per code period, zeta; the one-period loop is stable only for bn below about 1.5 / len(code), and "
    "0.1 / len(code) or less is a good choice). One prompt (complex64) per code period and segment; init_chip: starting code "
    "phase in chips.\n\n"
    "Example::\n\n    d = Dll(code=gold(...), sps=4, init_chip=0.3)\n    prompts = d.steps(x)\n    d.code_phase\n",
    {{"code", Kind::U8},
     {"sps", Kind::U64, "4"},
     {"segments", Kind::U64, "1"},
     {"init_chip", Kind::F64, "0.0"},
     {"bn", Kind::F64, "0.0005"},
     {"zeta", Kind::F64, "0.7071067811865476"},
     {"spacing", Kind::F64, "0.5"}},
    [](const hxdsp::Args& a) -> void* {
        return dll_create(a.arr<uint8_t>(0), a.len(0), a.u(1), a.u(2), a.f(3), a.f(4), a.f(5), a.f(6));
    },
    "Dll: need a non-empty code, segments >= 1, a finite init_chip, a valid loop design (bn >= 0, zeta > 0) and "
    "0 <= spacing < len(code)",
    HXPY_OPS(dll, dll_t),
    {
        HXDSP_KW("set_telemetry", (object_set_telemetry<dll_t, dll_set_telemetry>),
                 "($self, /, tlm, prefix, decim=1)",
                 "Attach (tlm: a telemetry Ring or its capsule) or detach (tlm None) the object's probes "
                 "(prefix.e, .rate, .lock, .locked), one record every decim updates."),
        HXDSP_KW("steps", (hxdsp::stream<dll_t, cf32, cf32, [](dll_t* d, size_t n) {
                                             return std::max(n, dll_steps_max_out(d, n)); },
                                         [](dll_t* d, const cf32* x, size_t n, cf32* y, size_t cap) {
                                             return dll_steps(d, x, n, y, cap);
                                         }>),
                 "($self, /, x, out=None)", "Track complex64 samples x; prompts of the completed periods."),
        HXDSP_KW("configure", (hxdsp::call<&dll_configure, kDllConfigure>), "($self, /, bn, zeta)",
                 "Re-design the loop keeping its state."),
        HXDSP_KW("set_rate_aid", (hxdsp::call<&dll_set_rate_aid, kDllAid>), "($self, /, rate_aid)",
                 "Code-rate aid (chips per nominal chip, from the carrier)."),
        HXDSP_KW("configure_lock", (hxdsp::call<&dll_configure_lock, kDllLock>), "($self, /, n_looks, pfa, ref_snr_db)",
                 "CFAR code lock detector."),
    },
    {
        prop("code_phase", getter<&dll_get_code_phase>, "Code phase, chips."),
        prop("code_rate", getter<&dll_get_code_rate>, "Code rate, chips per nominal chip."),
        prop("bn", getter<&dll_get_bn>, "Loop noise bandwidth."),
        prop("last_error", getter<&dll_get_last_error>, "Last discriminator output."),
        prop("segments", getter<&dll_get_segments>, "Segments per code period."),
        prop("locked", getter_bool<&dll_get_locked>, "Code lock decision."),
        prop("lock_stat", getter<&dll_get_lock_stat>, "Lock statistic."),
        prop("noise_est", getter<&dll_get_noise_est>, "Noise estimate of the lock detector."),
    },
}};

}  // namespace
