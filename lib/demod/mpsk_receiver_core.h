// M-PSK receiver: BPSK, QPSK or 8-PSK from complex (ddc) or real (ddcr)
// baseband samples at `sps` input samples per symbol. One matched
// down-converter (oscillator, optional AGC, matched RateConverter with a
// steered final resampler) followed by two loops that run once per symbol:
// the rate synchroniser's Gardner timing loop steering the resampler, and a
// decision-free M-th-power type-II carrier loop whose correction f_corr
// (cycles per oscillator sample) advances the oscillator on every following
// input sample. Symbols leave multiplied by `ref`, so they follow the mapping
// convention of mpsk_map (point k at theta0 + 2 pi k / M, up to the usual
// M-fold ambiguity); the bit output is mpsk_demap's rule, optionally
// differential, least significant bit first, one bit per byte.
//
// mpsk_rx is the loop block alone (timing loop, carrier loop, lock state and
// the differential memory); the receivers that embed an M-PSK receiver run
// mpsk_rx_push_inline() on their own down-converter, one template for the
// complex and the real path.
//
// Amplitude: with the AGC the loops see a levelled signal at any input
// level (measured: amplitude 0.01 to 100 per complex sample locks and
// decodes). Without it the carrier detector is still normalised but the
// timing detector's gain, and so the timing loop's bandwidth, follows the
// input power: a signal at its nominal symbol rate locks and decodes from
// amplitude 0.01 to 3 (the loop's bandwidth then ranges from 1e-4 to 9 times
// the design), and from amplitude 10 up the loop is unstable and loses the
// symbol clock. Keep the input near unit amplitude without the AGC, or
// enable it.
//
// Output bounds: the timing loop keeps the resampler's rate within [2/3, 2]
// of nominal, so a call on n inputs yields at most ceil(2 n / sps) + 4
// symbols (bits: mpsk_bits_per_symbol(m) times that); the *_max_out calls
// return exactly these bounds. Symbols or bits beyond the capacity are
// computed and dropped (mpsk_receiver_get_dropped counts the symbols);
// every input is consumed.
//
// State blobs (little-endian):
//   "MRXL" v7, 360 bytes: 0 f_corr (f64), 8 last_error (f64), 16 lock (f64),
//     24 sym_count (i64), 32 diff_prev flag (u64), 40 diff_prev index (u64),
//     48 lock_time (i64), 56 carrier lock detector cnt (u32), 60 its locked
//     (u32), 64 the timing loop's "RSLP" blob (216), 280 the carrier loop
//     filter's "LPFL" blob (64).
//   "MPSK" v7 (complex input) / "MPSR" v3 (real input): 0 freq (f64, the
//     tuned carrier in cycles per input sample: the oscillator blob holds
//     only its phase), 8 the down-converter's "DDC_" / "DDCR" blob, then the
//     "MRXL" blob. Every part is checked before any is applied: a rejected
//     blob leaves the receiver untouched. The carrier and timing bandwidths
//     travel in the nested loop-filter blobs (the loops follow them); m,
//     thresholds and the differential flag are configuration the receiver
//     keeps, and a blob of another sps (down-converter rate) is refused.
#pragma once

#include "clib_common.h"
#include "ddc_core.h"
#include "hx_tlm_probes.h"
#include "lockdet_core.h"
#include "loop_filter_core.h"
#include "mpsk_map.h"
#include "ratesync_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mpsk_rx_s mpsk_rx_t;
typedef struct mpsk_receiver_s mpsk_receiver_t;

HX_EXPORT mpsk_receiver_t* mpsk_receiver_create(int32_t m, int64_t m_out, uint32_t pulse, int32_t span,
                                                int32_t differential, uint64_t bank_phases, double sps, double beta,
                                                double bn_carrier, double zeta, double bn_timing, double lock_thresh,
                                                double freq, double bn_agc_ratio, uint64_t agc);
HX_EXPORT mpsk_receiver_t* mpsk_receiver_create_real(int32_t m, int64_t m_out, uint32_t pulse, int32_t span,
                                                     int32_t differential, uint64_t bank_phases, double sps,
                                                     double beta, double bn_carrier, double zeta, double bn_timing,
                                                     double lock_thresh, double freq, double bn_agc_ratio,
                                                     uint64_t agc);
HX_EXPORT mpsk_receiver_t* mpsk_receiver_create_bpsk(int32_t pulse, int32_t span, int32_t differential, uint64_t agc,
                                                     double sample_rate, double symbol_rate, double carrier_hz,
                                                     double beta, double bn_carrier, double bn_timing);
HX_EXPORT void mpsk_receiver_destroy(mpsk_receiver_t* rx);
HX_EXPORT void mpsk_receiver_reset(mpsk_receiver_t* rx);
// The complex calls on a real-input receiver (and the _real calls on a
// complex one) return 0 and consume nothing.
HX_EXPORT size_t mpsk_receiver_steps(mpsk_receiver_t* rx, const float* in, size_t n, float* out, size_t cap);
HX_EXPORT size_t mpsk_receiver_steps_real(mpsk_receiver_t* rx, const float* in, size_t n, float* out, size_t cap);
HX_EXPORT size_t mpsk_receiver_bits(mpsk_receiver_t* rx, const float* in, size_t n, uint8_t* out, size_t cap);
HX_EXPORT size_t mpsk_receiver_bits_real(mpsk_receiver_t* rx, const float* in, size_t n, uint8_t* out, size_t cap);
HX_EXPORT size_t mpsk_receiver_steps_max_out(const mpsk_receiver_t* rx, size_t n);
HX_EXPORT size_t mpsk_receiver_steps_real_max_out(const mpsk_receiver_t* rx, size_t n);
HX_EXPORT size_t mpsk_receiver_bits_max_out(const mpsk_receiver_t* rx, size_t n);
HX_EXPORT size_t mpsk_receiver_bits_real_max_out(const mpsk_receiver_t* rx, size_t n);

HX_EXPORT double mpsk_receiver_get_norm_freq(const mpsk_receiver_t* rx);
HX_EXPORT double mpsk_receiver_get_nco_freq(const mpsk_receiver_t* rx);
// A non-finite f is ignored.
HX_EXPORT void mpsk_receiver_set_norm_freq(mpsk_receiver_t* rx, double f);
HX_EXPORT double mpsk_receiver_get_lock(const mpsk_receiver_t* rx);
HX_EXPORT int32_t mpsk_receiver_get_locked(const mpsk_receiver_t* rx);
HX_EXPORT int64_t mpsk_receiver_get_lock_time(const mpsk_receiver_t* rx);
HX_EXPORT double mpsk_receiver_get_last_error(const mpsk_receiver_t* rx);
HX_EXPORT double mpsk_receiver_get_timing_rate(const mpsk_receiver_t* rx);
HX_EXPORT int32_t mpsk_receiver_get_m(const mpsk_receiver_t* rx);
HX_EXPORT double mpsk_receiver_get_sps(const mpsk_receiver_t* rx);
HX_EXPORT uint64_t mpsk_receiver_get_m_out(const mpsk_receiver_t* rx);
HX_EXPORT double mpsk_receiver_get_zeta(const mpsk_receiver_t* rx);
HX_EXPORT double mpsk_receiver_get_bn_agc_ratio(const mpsk_receiver_t* rx);
HX_EXPORT double mpsk_receiver_get_lock_thresh(const mpsk_receiver_t* rx);
HX_EXPORT double mpsk_receiver_get_lock_drop_thresh(const mpsk_receiver_t* rx);
HX_EXPORT double mpsk_receiver_get_sync_lock_thresh(const mpsk_receiver_t* rx);
HX_EXPORT double mpsk_receiver_get_sync_lock_drop_thresh(const mpsk_receiver_t* rx);
HX_EXPORT uint64_t mpsk_receiver_get_num_phases(const mpsk_receiver_t* rx);
HX_EXPORT int32_t mpsk_receiver_get_clipped(const mpsk_receiver_t* rx);
HX_EXPORT double mpsk_receiver_get_agc_gain_db(const mpsk_receiver_t* rx);
HX_EXPORT int32_t mpsk_receiver_get_real_input(const mpsk_receiver_t* rx);
// Symbols computed but not (wholly) written for want of capacity, since creation.
HX_EXPORT uint64_t mpsk_receiver_get_dropped(const mpsk_receiver_t* rx);
HX_EXPORT int mpsk_receiver_set_telemetry(mpsk_receiver_t* rx, hx_tlm_t* tlm, const char* prefix, int32_t decim);
HX_EXPORT size_t mpsk_receiver_state_bytes(const mpsk_receiver_t* rx);
HX_EXPORT void mpsk_receiver_get_state(const mpsk_receiver_t* rx, void* dst);
HX_EXPORT int mpsk_receiver_set_state(mpsk_receiver_t* rx, const void* blob);

// Loop block.
HX_EXPORT void mpsk_rx_reset(mpsk_rx_t* l);
HX_EXPORT double mpsk_rx_freq_est(const mpsk_rx_t* l);
// A non-finite f is ignored.
HX_EXPORT void mpsk_rx_set_freq_est(mpsk_rx_t* l, double f);
HX_EXPORT size_t mpsk_rx_state_bytes(const mpsk_rx_t* l);
HX_EXPORT void mpsk_rx_get_state(const mpsk_rx_t* l, void* dst);
HX_EXPORT int mpsk_rx_set_state(mpsk_rx_t* l, const void* blob);

#ifdef __cplusplus
}

#include <cmath>
#include <memory>

struct mpsk_rx_s {
    static constexpr hx::BlobTag kTag{{'M', 'R', 'X', 'L'}, 7};
    static constexpr size_t kStateBytes = 360;

    ratesync_loop_s timing;  // Gardner, sps = m_out, in_sps = sps
    loop_filter_t lf;        // carrier loop filter (t_update 1)
    double f_corr;           // oscillator offset, cycles per oscillator sample
    uint32_t dinc;           // lo_freq_to_inc(f_corr), kept with it
    double freq_scale;       // 1 / (2 pi sps_lo)
    double last_error;
    double lock;  // exponential average of cos(m phi)
    lockdet_t ld;
    int32_t m;
    double sps;
    double sps_lo;
    uint64_t m_out;
    double bn_carrier, bn_agc_ratio, zeta;
    int64_t sym_count;
    int64_t lock_time;
    int32_t differential;
    int32_t diff_have;
    uint32_t diff_prev;
    hx::cf32 ref;
    hx::TlmProbes<7> tlm;  // lock, car.e, car.freq, car.nco, car.locked, sym.i, sym.q
};

// f_corr and the oscillator increment it stands for.
static inline void mpsk_rx_set_fcorr(mpsk_rx_s* l, double f)
{
    l->f_corr = f;
    l->dinc = lo_freq_to_inc_inline(f);
}

// Carrier detector on a symbol y: e (about 2 phi modulo the constellation's
// symmetry) and g = cos(m phi), from squared components in single precision.
// A symbol without usable power (tiny, or overflowing to infinity) gives 0, 0.
static inline void mpsk_rx_detect(int32_t m, hx::cf32 y, float* e, float* g)
{
    const float re = y.real(), im = y.imag();
    const float P = re * re + im * im;
    *e = *g = 0.0f;
    if (!(P > 1e-12f) || !std::isfinite(P)) return;
    const float c2 = (re * re - im * im) / P, s2 = 2.0f * re * im / P;
    if (m == 2) {
        *e = s2;
        *g = c2;
    } else if (m == 4) {
        *e = c2 * s2;
        *g = c2 * c2 - s2 * s2;
    } else {
        const float c4 = c2 * c2 - s2 * s2, h4 = c2 * s2;
        *e = c4 * h4;
        *g = c4 * c4 - 4.0f * h4 * h4;
    }
}

// One symbol from the timing loop through the carrier loop: lock average and
// decision, carrier filter and the next f_corr, telemetry. Returns the
// output symbol y ref.
static inline hx::cf32 mpsk_rx_symbol_inline(mpsk_rx_s* l, hx::cf32 y)
{
    float ef, gf;
    mpsk_rx_detect(l->m, y, &ef, &gf);
    const double e = ef;
    l->lock += 0.05 * (double(gf) - l->lock);
    lockdet_step_inline(&l->ld, l->lock);
    if (l->ld.locked && l->lock_time < 0) l->lock_time = l->sym_count;
    l->sym_count += 1;
    l->last_error = e;
    l->lf.integ += l->lf.ki * e;
    mpsk_rx_set_fcorr(l, -(l->lf.kp * e + l->lf.integ) * l->freq_scale);
    const hx::cf32 z = y * l->ref;
    if (l->tlm.attached()) {
        l->tlm.emit(0, float(l->lock));
        l->tlm.emit(1, ef);
        l->tlm.emit(2, float(l->lf.integ * l->freq_scale));
        l->tlm.emit(3, float(-l->f_corr));
        l->tlm.emit(4, float(l->ld.locked));
        l->tlm.emit(5, z.real());
        l->tlm.emit(6, z.imag());
    }
    ratesync_loop_flush_inline(&l->timing);
    return z;
}

// Label of an output symbol (hard decision, differential when configured);
// the differential memory advances.
static inline uint32_t mpsk_rx_label_inline(mpsk_rx_s* l, hx::cf32 z)
{
    const uint32_t mask = uint32_t(l->m) - 1u;
    const uint32_t k = uint32_t(uint64_t(hx::mpsk_phase_index(z, l->m))) & mask;
    if (!l->differential) return uint32_t(hx::mpsk_gray(k));
    const uint32_t prev = l->diff_have ? l->diff_prev : 0u;
    l->diff_prev = k;
    l->diff_have = 1;
    return uint32_t(hx::mpsk_gray((k - prev) & mask));
}

// The AGC of a down-converter's converter (null without one).
static inline const agc_s* mpsk_rx_agc(const ddc_s& d) { return d.rc->agc.get(); }
static inline const agc_s* mpsk_rx_agc(const ddcr_s& d) { return d.d.rc->agc.get(); }

// Largest distance of the AGC's output level from its reference (dB) at
// which the timing loop adapts.
constexpr double kMpskAgcSettledDb = 6.0;

// One input sample x through the down-converter d (ddc_s with cf32, ddcr_s
// with float samples) and both loops; every symbol z goes to sink(z).
//
// While the AGC's output level is more than kMpskAgcSettledDb from its
// reference (its first settling on a loud or faint input) the timing loop's
// integrator and control are held: the detector's gain grows with the input
// power, and a loop driven to its rate limits by a 40 dB too loud input
// would settle on a false rate it can never leave. The carrier detector is
// normalised and runs throughout.
template <class Ddc, class X, class Sink>
static inline void mpsk_rx_push_inline(mpsk_rx_s* l, Ddc& d, X x, Sink&& sink)
{
    hx::cf32 buf[4];
    const size_t k = d.push_tap2(buf, 4, nullptr, nullptr, nullptr, x, l->timing.ctrl, l->dinc, nullptr);
    const agc_s* a = mpsk_rx_agc(d);
    for (size_t j = 0; j < k; ++j) {
        const double integ = l->timing.lf.integ, ctrl = l->timing.ctrl, sps_est = l->timing.sps_est;
        hx::cf32 y;
        if (!ratesync_loop_step_inline(&l->timing, buf[j], &y)) continue;
        if (a && !(std::fabs(hx::fast_power_to_db(a->pow_avg) - a->ref_db) <= kMpskAgcSettledDb)) {
            l->timing.lf.integ = integ;
            l->timing.ctrl = ctrl;
            l->timing.sps_est = sps_est;
        }
        sink(mpsk_rx_symbol_inline(l, y));
    }
}

struct mpsk_receiver_s {
    static constexpr hx::BlobTag kTagComplex{{'M', 'P', 'S', 'K'}, 7};
    static constexpr hx::BlobTag kTagReal{{'M', 'P', 'S', 'R'}, 3};

    std::unique_ptr<ddc_s> ddc;    // complex input
    std::unique_ptr<ddcr_s> ddcr;  // real input
    bool real_input = false;
    double freq = 0.0;  // tuned carrier, cycles per input sample
    uint64_t bank_phases = 0;
    uint64_t dropped = 0;
    mpsk_rx_s loops{};

    RateConverter_s* converter() const { return real_input ? ddcr->d.rc.get() : ddc->rc.get(); }
    lo_t& lo() { return real_input ? ddcr->d.lo : ddc->lo; }
    size_t ddc_bytes() const;
    size_t state_bytes() const;
};
#endif
