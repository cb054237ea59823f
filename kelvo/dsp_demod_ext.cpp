// halvex.dsp M-PSK demodulation classes: MpskReceiver, MpskReceiverReal,
// SymbolSync, RateSync, Ddc, DdcReal; functions snr_m2m4_db, snr_data_aided_db,
// mpsk_map, mpsk_demap, mpsk_soft_demap.
#include "dsp_class.h"

#include "ddc_core.h"
#include "mpsk_map.h"
#include "mpsk_receiver_core.h"
#include "ratesync_core.h"
#include "snr_core.h"
#include "symsync_core.h"

#include <algorithm>

namespace {

using hx::cf32;
using hxdsp::Kind;
using hxdsp::fl;
using hxpy::getter;
using hxpy::getter_bool;
using hxpy::prop;

// ---- MpskReceiver --------------------------------------------------------------------

constexpr const char* kMrFreq[] = {"set_norm_freq", "norm_freq", nullptr};

const std::vector<hxdsp::Param> kMpskParams = {
    {"m", Kind::I32, "4"},           {"m_out", Kind::I64, "0"},          {"pulse", Kind::U32, "1"},
    {"span", Kind::I32, "8"},        {"differential", Kind::I32, "0"},   {"bank_phases", Kind::U64, "0"},
    {"sps", Kind::F64, "8.0"},       {"beta", Kind::F64, "0.35"},        {"bn_carrier", Kind::F64, "0.01"},
    {"zeta", Kind::F64, "0.0"},      {"bn_timing", Kind::F64, "0.005"},  {"lock_thresh", Kind::F64, "0.0"},
    {"freq", Kind::F64, "0.0"},      {"bn_agc_ratio", Kind::F64, "0.0"}, {"agc", Kind::U64, "1"},
};

template <auto Create>
void* mpsk_make(const hxdsp::Args& a)
{
    return Create(a.i32(0), a.i64(1), a.u32(2), a.i32(3), a.i32(4), a.u(5), a.f(6), a.f(7), a.f(8), a.f(9), a.f(10),
                  a.f(11), a.f(12), a.f(13), a.u(14));
}

const std::vector<PyGetSetDef> kMpskProps = {
    prop("norm_freq", getter<&mpsk_receiver_get_norm_freq>, "Carrier frequency estimate, cycles per sample."),
    prop("nco_freq", getter<&mpsk_receiver_get_nco_freq>, "Oscillator frequency, cycles per sample."),
    prop("lock", getter<&mpsk_receiver_get_lock>, "Carrier lock metric."),
    prop("locked", getter_bool<&mpsk_receiver_get_locked>, "Lock decision."),
    prop("lock_time", getter<&mpsk_receiver_get_lock_time>, "Symbol index at which lock was declared (-1: never)."),
    prop("last_error", getter<&mpsk_receiver_get_last_error>, "Last carrier discriminator output."),
    prop("timing_rate", getter<&mpsk_receiver_get_timing_rate>, "Timing loop's rate correction."),
    prop("m", getter<&mpsk_receiver_get_m>, "Constellation size."),
    prop("sps", getter<&mpsk_receiver_get_sps>, "Input samples per symbol."),
    prop("m_out", getter<&mpsk_receiver_get_m_out>, "Samples per symbol inside the timing loop."),
    prop("num_phases", getter<&mpsk_receiver_get_num_phases>, "Phases of the matched bank."),
    prop("clipped", getter_bool<&mpsk_receiver_get_clipped>, "A CIC stage saw an input out of range."),
    prop("agc_gain_db", getter<&mpsk_receiver_get_agc_gain_db>, "AGC gain, dB."),
    prop("dropped", getter<&mpsk_receiver_get_dropped>, "Symbols computed but not written for want of room."),
};

std::vector<PyGetSetDef> mpsk_props() { return kMpskProps; }

hxdsp::Class MpskReceiver{{
    "halvex.dsp.MpskReceiver",
    "M-PSK receiver for complex64 samples at sps samples per symbol: down-conversion of a carrier at freq "
    "(cycles per sample, the carrier loop's starting point; its estimate is norm_freq), "
    "matched filtering (pulse 0 integrate-and-dump, 1 root-raised cosine of roll-off beta and half-span span "
    "symbols), optional AGC, timing recovery (bn_timing per symbol) and a carrier loop (bn_carrier, zeta; 0 = "
    "0.707); steps gives the symbols (complex64, constellation point k at angle theta0 + 2 pi k / m), bits the "
    "Gray-decoded bits, least significant first. differential: differential decoding.\n\n"
    "Example::\n\n    rx = MpskReceiver(m=2, sps=8.0, freq=0.001)\n    bits = rx.bits(x)\n",
    kMpskParams,
    mpsk_make<mpsk_receiver_create>,
    "MpskReceiver: invalid parameter (need m in {2, 4, 8}; m_out 0 (automatic) or even in 2 .. 8 with "
    "sps >= m_out; pulse 0 or 1; span >= 1; 0 <= beta <= 1; bank_phases 0 or a power of two >= 2; finite, "
    "non-negative loop bandwidths; 0 <= bn_agc_ratio < 1)",
    HXPY_OPS(mpsk_receiver, mpsk_receiver_t),
    {
        HXDSP_KW("set_telemetry", (object_set_telemetry<mpsk_receiver_t, mpsk_receiver_set_telemetry>),
                 "($self, /, tlm, prefix, decim=1)",
                 "Attach (tlm: a telemetry Ring or its capsule) or detach (tlm None) the object's probes "
                 "(prefix.lock, .car.e, .car.freq, .car.nco, .car.locked, .sym.i, .sym.q), one record every decim "
                 "updates."),
        HXDSP_KW("steps", (hxdsp::stream<mpsk_receiver_t, cf32, cf32, [](mpsk_receiver_t* r, size_t n) {
                                             return std::max(n, mpsk_receiver_steps_max_out(r, n)); },
                                         [](mpsk_receiver_t* r, const cf32* x, size_t n, cf32* y, size_t cap) {
                                             return mpsk_receiver_steps(r, fl(x), n, fl(y), cap);
                                         }>),
                 "($self, /, x, out=None)", "Symbols (complex64) of complex64 samples x."),
        HXDSP_KW("bits", (hxdsp::stream<mpsk_receiver_t, cf32, uint8_t, [](mpsk_receiver_t* r, size_t n) {
                                            return std::max(n, mpsk_receiver_bits_max_out(r, n)); },
                                        [](mpsk_receiver_t* r, const cf32* x, size_t n, uint8_t* y, size_t cap) {
                                            return mpsk_receiver_bits(r, fl(x), n, y, cap);
                                        }>),
                 "($self, /, x, out=None)", "Hard bits (uint8) of complex64 samples x."),
        HXDSP_KW("set_norm_freq", (hxdsp::call<&mpsk_receiver_set_norm_freq, kMrFreq>), "($self, /, norm_freq)",
                 "Re-seed the carrier frequency (a non-finite value is ignored)."),
    },
    mpsk_props(),
}};

hxdsp::Class MpskReceiverReal{{
    "halvex.dsp.MpskReceiverReal",
    "M-PSK receiver for real float32 samples (freq the carrier, cycles per sample): the parameters, properties "
    "and outputs of MpskReceiver; needs sps > 2 m_out.\n\n"
    "Example::\n\n    rx = MpskReceiverReal(m=2, sps=16.0, freq=0.25)\n    bits = rx.bits(real_samples)\n",
    kMpskParams,
    mpsk_make<mpsk_receiver_create_real>,
    "MpskReceiverReal: invalid parameter (as for MpskReceiver, and sps > 2 m_out)",
    HXPY_OPS(mpsk_receiver, mpsk_receiver_t),
    {
        HXDSP_KW("set_telemetry", (object_set_telemetry<mpsk_receiver_t, mpsk_receiver_set_telemetry>),
                 "($self, /, tlm, prefix, decim=1)",
                 "Attach (tlm: a telemetry Ring or its capsule) or detach (tlm None) the object's probes "
                 "(prefix.lock, .car.e, .car.freq, .car.nco, .car.locked, .sym.i, .sym.q), one record every decim "
                 "updates."),
        HXDSP_KW("steps", (hxdsp::stream<mpsk_receiver_t, float, cf32, [](mpsk_receiver_t* r, size_t n) {
                                             return std::max(n, mpsk_receiver_steps_real_max_out(r, n)); },
                                         [](mpsk_receiver_t* r, const float* x, size_t n, cf32* y, size_t cap) {
                                             return mpsk_receiver_steps_real(r, x, n, fl(y), cap);
                                         }>),
                 "($self, /, x, out=None)", "Symbols (complex64) of float32 samples x."),
        HXDSP_KW("bits", (hxdsp::stream<mpsk_receiver_t, float, uint8_t, [](mpsk_receiver_t* r, size_t n) {
                                            return std::max(n, mpsk_receiver_bits_real_max_out(r, n)); },
                                        [](mpsk_receiver_t* r, const float* x, size_t n, uint8_t* y, size_t cap) {
                                            return mpsk_receiver_bits_real(r, x, n, y, cap);
                                        }>),
                 "($self, /, x, out=None)", "Hard bits (uint8) of float32 samples x."),
        HXDSP_KW("set_norm_freq", (hxdsp::call<&mpsk_receiver_set_norm_freq, kMrFreq>), "($self, /, norm_freq)",
                 "Re-seed the carrier frequency (a non-finite value is ignored)."),
    },
    mpsk_props(),
}};

// ---- SymbolSync ----------------------------------------------------------------------

constexpr const char* kSsConfigure[] = {"configure", "bn", "zeta", nullptr};
constexpr const char* kSsLock[] = {"configure_lock", "beta", "snr_db", "pfa", "pd", nullptr};

hxdsp::Class SymbolSync{{
    "halvex.dsp.SymbolSync",
    "Symbol synchroniser at an integer sps (>= 2) samples per symbol: one interpolated complex64 sample per "
    "symbol. mode: interpolator (0 linear, 1 parabolic, 2 cubic); ted: 1 decision-directed, otherwise Gardner; "
    "bn: loop noise bandwidth per symbol, zeta: damping.\n\n"
    "Example::\n\n    s = SymbolSync(sps=4)\n    symbols = s.steps(x)\n",
    {{"sps", Kind::U64},
     {"mode", Kind::I32, "2"},
     {"ted", Kind::I32, "0"},
     {"bn", Kind::F64, "0.01"},
     {"zeta", Kind::F64, "0.7071067811865476"}},
    [](const hxdsp::Args& a) -> void* { return symsync_create(a.u(0), a.i32(1), a.i32(2), a.f(3), a.f(4)); },
    "SymbolSync: need 2 <= sps < 2^32 and a valid loop design (finite bn >= 0, zeta > 0)",
    HXPY_OPS(symsync, symsync_t),
    {
        HXDSP_KW("set_telemetry", (object_set_telemetry<symsync_t, symsync_set_telemetry>),
                 "($self, /, tlm, prefix, decim=1)",
                 "Attach (tlm: a telemetry Ring or its capsule) or detach (tlm None) the object's probes "
                 "(prefix.e, .freq, .rate, .lock, .locked), one record every decim updates."),
        HXDSP_KW("steps", (hxdsp::stream<symsync_t, cf32, cf32, [](symsync_t* s, size_t n) {
                                             return std::max(n, symsync_steps_max_out(s)); },
                                         [](symsync_t* s, const cf32* x, size_t n, cf32* y, size_t cap) {
                                             return symsync_steps(s, fl(x), n, fl(y), cap);
                                         }>),
                 "($self, /, x, out=None)", "Symbols (complex64) of complex64 samples x."),
        HXDSP_KW("configure", (hxdsp::call<&symsync_configure, kSsConfigure>), "($self, /, bn, zeta)",
                 "Re-design the loop keeping its integrator."),
        HXDSP_KW("configure_lock", (hxdsp::call<&symsync_configure_lock, kSsLock>), "($self, /, beta, snr_db, pfa, pd)",
                 "Lock detector sized for 0 < pfa < pd < 1 at snr_db."),
    },
    {
        prop("timing_error", getter<&symsync_get_timing_error>, "Last detector output."),
        prop("rate", getter<&symsync_get_rate>, "Rate correction factor."),
        prop("bn", getter<&symsync_get_bn>, "Loop noise bandwidth."),
        prop("lock_stat", getter<&symsync_get_lock_stat>, "Lock statistic."),
        prop("locked", getter_bool<&symsync_get_locked>, "Lock decision."),
    },
}};

// ---- RateSync ------------------------------------------------------------------------

constexpr const char* kRsConfigure[] = {"configure", "bn", "zeta", nullptr};

hxdsp::Class RateSync{{
    "halvex.dsp.RateSync",
    "Rate synchroniser: symbol timing by steering a matched RateConverter from in_sps input samples per symbol "
    "to sps (even, 2 .. 8) output samples per symbol; one complex64 symbol per symbol period. pulse 0 "
    "integrate-and-dump, 1 root-raised cosine (beta, half-span span); ted 1 decision-directed, 0 Gardner; bn, "
    "zeta: loop design per symbol.\n\n"
    "Example::\n\n    rs = RateSync(in_sps=7.3)\n    symbols = rs.steps(x)\n",
    {{"in_sps", Kind::F64},
     {"pulse", Kind::U32, "1"},
     {"span", Kind::U64, "8"},
     {"sps", Kind::U64, "2"},
     {"bank_phases", Kind::U64, "64"},
     {"ted", Kind::U32, "0"},
     {"beta", Kind::F64, "0.35"},
     {"bn", Kind::F64, "0.005"},
     {"zeta", Kind::F64, "0.7071067811865476"}},
    [](const hxdsp::Args& a) -> void* {
        return ratesync_create(a.u32(1), a.u(2), a.u(3), a.u(4), a.u32(5), a.f(0), a.f(6), a.f(7), a.f(8));
    },
    "RateSync: need in_sps >= sps, sps even in 2 .. 8, pulse and ted 0 or 1, span > 0, bank_phases a power of "
    "two >= 2, 0 <= beta <= 1, bn >= 0, zeta > 0",
    HXPY_OPS(ratesync, ratesync_t),
    {
        HXDSP_KW("set_telemetry", (object_set_telemetry<ratesync_t, ratesync_set_telemetry>),
                 "($self, /, tlm, prefix, decim=1)",
                 "Attach (tlm: a telemetry Ring or its capsule) or detach (tlm None) the object's probes "
                 "(prefix.e, .ctrl, .rate, .lock, .locked, .mu), one record every decim updates."),
        HXDSP_KW("steps", (hxdsp::stream<ratesync_t, cf32, cf32, [](ratesync_t* s, size_t n) {
                                             return std::max(n, ratesync_steps_max_out(s)); },
                                         [](ratesync_t* s, const cf32* x, size_t n, cf32* y, size_t cap) {
                                             return ratesync_steps(s, fl(x), n, fl(y), cap);
                                         }>),
                 "($self, /, x, out=None)", "Symbols (complex64) of complex64 samples x."),
        HXDSP_KW("configure", (hxdsp::call<&ratesync_configure, kRsConfigure>), "($self, /, bn, zeta)",
                 "Re-design the loop."),
    },
    {
        prop("timing_error", getter<&ratesync_get_timing_error>, "Last detector output."),
        prop("rate", getter<&ratesync_get_rate>, "Rate correction."),
        prop("ctrl", getter<&ratesync_get_ctrl>, "Control value of the converter."),
        prop("bn", getter<&ratesync_get_bn>, "Loop noise bandwidth."),
        prop("lock_stat", getter<&ratesync_get_lock_stat>, "Lock statistic."),
        prop("locked", getter_bool<&ratesync_get_locked>, "Lock decision."),
        prop("clipped", getter_bool<&ratesync_get_clipped>, "A CIC stage saw an input out of range."),
        prop("dropped", getter<&ratesync_get_dropped>, "Symbols computed but not written for want of room."),
    },
}};

// ---- Ddc -----------------------------------------------------------------------------

constexpr const char* kDdcFreq[] = {"set_norm_freq", "norm_freq", nullptr};
constexpr const char* kDdcrFreq[] = {"set_norm_freq", "norm_freq", nullptr};

const std::vector<hxdsp::Param> kDdcParams = {
    {"freq", Kind::F64},          {"rate", Kind::F64},       {"sps", Kind::F64, "0.0"}, {"pulse", Kind::I32, "1"},
    {"span", Kind::U64, "8"},     {"bank_phases", Kind::U64, "64"}, {"beta", Kind::F64, "0.35"},
};

template <auto Plain, auto Matched>
void* ddc_make(const hxdsp::Args& a)
{
    if (a.f(2) == 0.0) return Plain(a.f(0), a.f(1));
    return Matched(a.i32(3), a.u(4), a.u(5), a.f(0), a.f(1), a.f(6), a.f(2));
}

hxdsp::Class Ddc{{
    "halvex.dsp.Ddc",
    "Complex down-converter: multiplies complex64 samples by cos + j sin of an oscillator at freq (cycles per "
    "sample; tune to minus the carrier) and converts the rate by `rate` (output over input). With sps > 0 the "
    "converter is matched to a pulse (as RateConverter's sps, pulse, span, bank_phases, beta).\n\n"
    "Example::\n\n    d = Ddc(freq=-0.1, rate=0.25)\n    y = d.execute(x)\n",
    kDdcParams,
    ddc_make<ddc_create, ddc_create_matched>,
    "Ddc: need finite freq, a finite rate > 0, and for a matched converter (sps > 0) pulse 0 or 1, span > 0, "
    "bank_phases a power of two >= 2 and 0 <= beta <= 1",
    HXPY_OPS(ddc, ddc_t),
    {
        HXDSP_KW("set_telemetry", (object_set_telemetry<ddc_t, ddc_set_telemetry>),
                 "($self, /, tlm, prefix, decim=1)",
                 "Attach (tlm: a telemetry Ring or its capsule) or detach (tlm None) the object's probes, one "
                 "record every decim updates."),
        HXDSP_KW("execute", (hxdsp::stream<ddc_t, cf32, cf32, [](ddc_t* d, size_t n) {
                                               return std::max(n, ddc_execute_max_out(d, n)); },
                                           [](ddc_t* d, const cf32* x, size_t n, cf32* y, size_t cap) {
                                               return ddc_execute(d, fl(x), n, fl(y), cap);
                                           }>),
                 "($self, /, x, out=None)", "Down-convert complex64 samples x."),
        HXDSP_KW("set_norm_freq", (hxdsp::call<&ddc_set_norm_freq, kDdcFreq>), "($self, /, norm_freq)",
                 "Retune, phase-continuous."),
    },
    {
        prop("norm_freq", getter<&ddc_get_norm_freq>, "Oscillator frequency, cycles per input sample."),
        prop("rate", getter<&ddc_get_rate>, "Output rate over input rate."),
        prop("bank_sps", getter<&ddc_get_bank_sps>, "Bank taps per symbol (matched)."),
        prop("clipped", getter_bool<&ddc_get_clipped>, "A CIC stage saw an input out of range."),
        prop("phase", getter<&ddc_get_phase>, "Oscillator phase word."),
    },
}};

hxdsp::Class DdcReal{{
    "halvex.dsp.DdcReal",
    "Real-input down-converter: float32 samples through a real-to-complex half-band stage (the band around a "
    "quarter of the input rate to zero), an oscillator at freq and a rate converter by `rate` (0 < rate < 0.5).\n\n"
    "Example::\n\n    d = DdcReal(freq=0.0, rate=0.25)\n    y = d.execute(real_samples)\n",
    kDdcParams,
    ddc_make<ddcr_create, ddcr_create_matched>,
    "DdcReal: need finite freq, 0 < rate < 0.5, and for a matched converter (sps > 0) pulse 0 or 1, span > 0, "
    "bank_phases a power of two >= 2 and 0 <= beta <= 1",
    HXPY_OPS(ddcr, ddcr_t),
    {
        HXDSP_KW("set_telemetry", (object_set_telemetry<ddcr_t, ddcr_set_telemetry>),
                 "($self, /, tlm, prefix, decim=1)",
                 "Attach (tlm: a telemetry Ring or its capsule) or detach (tlm None) the object's probes, one "
                 "record every decim updates."),
        HXDSP_KW("execute", (hxdsp::stream<ddcr_t, float, cf32, [](ddcr_t* d, size_t n) {
                                               return std::max(n, ddcr_execute_max_out(d, n)); },
                                           [](ddcr_t* d, const float* x, size_t n, cf32* y, size_t cap) {
                                               return ddcr_execute(d, x, n, fl(y), cap);
                                           }>),
                 "($self, /, x, out=None)", "Down-convert float32 samples x into complex64."),
        HXDSP_KW("set_norm_freq", (hxdsp::call<&ddcr_set_norm_freq, kDdcrFreq>), "($self, /, norm_freq)",
                 "Retune, phase-continuous."),
    },
    {
        prop("norm_freq", getter<&ddcr_get_norm_freq>, "Oscillator frequency."),
        prop("rate", getter<&ddcr_get_rate>, "Output rate over input rate."),
        prop("bank_sps", getter<&ddcr_get_bank_sps>, "Bank taps per symbol (matched)."),
        prop("clipped", getter_bool<&ddcr_get_clipped>, "A CIC stage saw an input out of range."),
        prop("phase", getter<&ddcr_get_phase>, "Oscillator phase word."),
    },
}};

// ---- SNR estimators --------------------------------------------------------------------

PyObject* py_snr_m2m4(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"x", nullptr};
    PyObject* xo = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O", const_cast<char**>(kwlist), &xo)) return nullptr;
    hxpy::Array x = hxpy::as_array(xo, NPY_COMPLEX64);
    if (!x) return nullptr;
    const float* p = x.data<const float>();
    const size_t n = x.size();
    double r;
    Py_BEGIN_ALLOW_THREADS r = snr_m2m4_db(p, n);
    Py_END_ALLOW_THREADS return PyFloat_FromDouble(r);
}

PyObject* py_snr_data_aided(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"x", "bits", nullptr};
    PyObject *xo = nullptr, *bo = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO", const_cast<char**>(kwlist), &xo, &bo)) return nullptr;
    hxpy::Array x = hxpy::as_array(xo, NPY_COMPLEX64);
    if (!x) return nullptr;
    hxpy::Array b = hxpy::as_array(bo, NPY_UINT8);
    if (!b) return nullptr;
    const float* p = x.data<const float>();
    const uint8_t* q = b.data<const uint8_t>();
    const size_t n = x.size(), nb = b.size();
    double r;
    Py_BEGIN_ALLOW_THREADS r = snr_data_aided_db(p, n, q, nb);
    Py_END_ALLOW_THREADS return PyFloat_FromDouble(r);
}

HXDSP_FN("snr_m2m4_db", py_snr_m2m4, "(x)",
         "Blind SNR (dB) of complex64 M-PSK symbols x from their second and fourth moments.");
HXDSP_FN("snr_data_aided_db", py_snr_data_aided, "(x, bits)",
         "Data-aided SNR (dB) of complex64 BPSK symbols x given their bits (uint8, 0 = +1).");

// ---- symbol mapping ------------------------------------------------------------------------

bool mpsk_order(long m, bool any_power_of_two)
{
    if (any_power_of_two ? (m >= 2 && m <= 256 && (m & (m - 1)) == 0) : (m == 2 || m == 4 || m == 8)) return true;
    PyErr_Format(PyExc_ValueError, "m must be %s, got %ld", any_power_of_two ? "a power of two in 2 .. 256" : "2, 4 or 8",
                 m);
    return false;
}

PyObject* py_mpsk_map(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"labels", "m", "differential", nullptr};
    PyObject* lo = nullptr;
    long m = 0;
    int diff = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Ol|p", const_cast<char**>(kwlist), &lo, &m, &diff)) return nullptr;
    if (!mpsk_order(m, true)) return nullptr;
    hxpy::Array l = hxpy::as_array(lo, NPY_UINT8);
    if (!l) return nullptr;
    hxpy::Output out;
    if (!out.prepare(nullptr, NPY_COMPLEX64, l.size())) return nullptr;
    if (diff) mpsk_diff_map(l.data<const uint8_t>(), l.size(), out.data<float>(), uint32_t(m));
    else mpsk_map(l.data<const uint8_t>(), l.size(), out.data<float>(), int32_t(m));
    return out.finish(l.size());
}

PyObject* py_mpsk_demap(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"x", "m", "differential", nullptr};
    PyObject* xo = nullptr;
    long m = 0;
    int diff = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Ol|p", const_cast<char**>(kwlist), &xo, &m, &diff)) return nullptr;
    if (!mpsk_order(m, true)) return nullptr;
    hxpy::Array x = hxpy::as_array(xo, NPY_COMPLEX64);
    if (!x) return nullptr;
    hxpy::Output out;
    if (!out.prepare(nullptr, NPY_UINT8, x.size())) return nullptr;
    if (diff) mpsk_diff_demap(x.data<const float>(), x.size(), out.data<uint8_t>(), uint32_t(m));
    else mpsk_demap(x.data<const float>(), x.size(), out.data<uint8_t>(), int32_t(m));
    return out.finish(x.size());
}

PyObject* py_mpsk_soft_demap(PyObject*, PyObject* args, PyObject* kw)
{
    static const char* kwlist[] = {"x", "m", "sigma2", nullptr};
    PyObject* xo = nullptr;
    long m = 0;
    double sigma2 = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Old", const_cast<char**>(kwlist), &xo, &m, &sigma2)) return nullptr;
    if (!mpsk_order(m, false)) return nullptr;
    if (!(float(sigma2) > 0.0f) || !std::isfinite(float(sigma2)))
        return PyErr_Format(PyExc_ValueError, "sigma2 must be a finite noise variance > 0, got %R",
                            PyTuple_Size(args) > 2 ? PyTuple_GET_ITEM(args, 2) : Py_None);
    hxpy::Array x = hxpy::as_array(xo, NPY_COMPLEX64);
    if (!x) return nullptr;
    const size_t b = mpsk_bits_per_symbol(uint32_t(m));
    if (x.size() > SIZE_MAX / b) return PyErr_NoMemory();
    hxpy::Output out;
    if (!out.prepare(nullptr, NPY_FLOAT32, x.size() * b)) return nullptr;
    mpsk_soft_demap(x.data<const float>(), x.size(), out.data<float>(), out.limit(), int32_t(m), float(sigma2));
    return out.finish(x.size() * b);
}

HXDSP_FN("mpsk_map", py_mpsk_map, "(labels, m, differential=False)",
         "Complex64 M-PSK points of the labels (uint8, Gray-coded: point k at angle theta0 + 2 pi k / m, theta0 = "
         "pi/4 for m = 4, else 0); differential: each label is the phase step from the previous point (the first "
         "from 0).");
HXDSP_FN("mpsk_demap", py_mpsk_demap, "(x, m, differential=False)",
         "Hard Gray labels (uint8) of complex64 points x (the nearest phase; differential: of the phase steps).");
HXDSP_FN("mpsk_soft_demap", py_mpsk_soft_demap, "(x, m, sigma2)",
         "Max-log LLRs (float32, log2(m) per point, bit 0 first, positive for bit 0) of complex64 points x under "
         "complex noise of variance sigma2.");

}  // namespace
