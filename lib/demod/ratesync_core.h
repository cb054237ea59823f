// Rate synchroniser: symbol timing by steering the final resampler of a
// matched RateConverter. Every input sample is pushed into the converter
// with the loop's control value; every sps-th output of the steered
// resampler (after its warm-up) is a symbol, the output sps/2 earlier its mid
// sample; a Gardner or decision-directed detector scaled by 1 / (its S-curve
// slope) drives the type-II loop whose output, times the resampler's rate, is
// the next control value. The lock statistic is the symbol synchroniser's.
//
// ratesync_loop is the loop alone (embedded by the M-PSK receiver, which runs
// ratesync_loop_step_inline on its own converter's outputs); ratesync owns
// one matched converter and one loop.
//
// A loop is usable for 2 <= sps <= 9 (its history holds five outputs);
// ratesync_loop_init refuses any other value and leaves the loop unbound,
// so it never produces a symbol.
//
// The loop's correction 1 + kp e + integ of the resampler's rate, and 1 +
// integ, are kept within [2/3, 2]; a non-finite detector output counts as 0.
//
// ratesync_steps consumes its whole input: symbols beyond the capacity are
// computed and dropped (ratesync_get_dropped counts them), and one input
// yielding two symbols (a loop pulled far off by loud input) writes both.
//
// State blobs: "RSLP" v2 (216 bytes: the dynamic fields and the loop
// filter's "LPFL" blob); "RATS" v2 = the converter's "RCVT" blob followed by
// the loop's.
#pragma once

#include "RateConverter_core.h"
#include "clib_common.h"
#include "hx_tlm_probes.h"
#include "lockdet_core.h"
#include "loop_filter_core.h"
#include "symsync_core.h"

#include <algorithm>
#include <cmath>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ratesync_loop_s ratesync_loop_t;
typedef struct ratesync_s ratesync_t;

HX_EXPORT int ratesync_loop_init(ratesync_loop_t* l, uint64_t sps, int32_t ted, double in_sps, double bn, double zeta);
HX_EXPORT void ratesync_loop_reset(ratesync_loop_t* l);
HX_EXPORT void ratesync_loop_set_cascade(ratesync_loop_t* l, uint64_t taps, double rate);
HX_EXPORT void ratesync_loop_bind_cascade(ratesync_loop_t* l, RateConverter_t* rc);
HX_EXPORT int ratesync_loop_configure(ratesync_loop_t* l, double bn, double zeta);
HX_EXPORT void ratesync_loop_configure_lock_raw(ratesync_loop_t* l, uint64_t lock_window, uint32_t n_up,
                                                uint32_t n_down, double up_thresh, double down_thresh);
HX_EXPORT int ratesync_loop_set_telemetry(ratesync_loop_t* l, hx_tlm_t* tlm, const char* prefix, int32_t decim);
HX_EXPORT void ratesync_loop_tlm_flush(ratesync_loop_t* l);
// One steered-resampler output z: 1 with the symbol in *y, else 0.
HX_EXPORT int32_t ratesync_loop_step(ratesync_loop_t* l, const float* z, float* y);
HX_EXPORT size_t ratesync_loop_state_bytes(const ratesync_loop_t* l);
HX_EXPORT void ratesync_loop_get_state(const ratesync_loop_t* l, void* dst);
HX_EXPORT int ratesync_loop_set_state(ratesync_loop_t* l, const void* blob);
// Size of the loop record, for callers that hold one.
HX_EXPORT size_t ratesync_loop_record_bytes(void);

HX_EXPORT ratesync_t* ratesync_create(uint32_t pulse, uint64_t span, uint64_t sps, uint64_t bank_phases, uint32_t ted,
                                      double in_sps, double beta, double bn, double zeta);
HX_EXPORT void ratesync_destroy(ratesync_t* rs);
HX_EXPORT void ratesync_reset(ratesync_t* rs);
HX_EXPORT size_t ratesync_steps(ratesync_t* rs, const float* in, size_t n, float* out, size_t cap);
HX_EXPORT size_t ratesync_steps_max_out(const ratesync_t* rs);
HX_EXPORT int ratesync_configure(ratesync_t* rs, double bn, double zeta);
HX_EXPORT int ratesync_set_bn(ratesync_t* rs, double bn);
HX_EXPORT double ratesync_get_bn(const ratesync_t* rs);
HX_EXPORT void ratesync_configure_lock_raw(ratesync_t* rs, uint64_t lock_window, uint32_t n_up, uint32_t n_down,
                                           double up_thresh, double down_thresh);
HX_EXPORT double ratesync_get_timing_error(const ratesync_t* rs);
HX_EXPORT double ratesync_get_rate(const ratesync_t* rs);
HX_EXPORT double ratesync_get_ctrl(const ratesync_t* rs);
HX_EXPORT double ratesync_get_lock_stat(const ratesync_t* rs);
HX_EXPORT int32_t ratesync_get_locked(const ratesync_t* rs);
HX_EXPORT int32_t ratesync_get_clipped(const ratesync_t* rs);
// Symbols computed but not written for want of capacity, since creation.
HX_EXPORT uint64_t ratesync_get_dropped(const ratesync_t* rs);
// The converter, for its read-backs (stages, bank); owned by the object.
HX_EXPORT RateConverter_t* ratesync_get_converter(ratesync_t* rs);
HX_EXPORT int ratesync_set_telemetry(ratesync_t* rs, hx_tlm_t* tlm, const char* prefix, int32_t decim);
HX_EXPORT size_t ratesync_state_bytes(const ratesync_t* rs);
HX_EXPORT void ratesync_get_state(const ratesync_t* rs, void* dst);
HX_EXPORT int ratesync_set_state(ratesync_t* rs, const void* blob);

#ifdef __cplusplus
}

struct ratesync_loop_s {
    static constexpr hx::BlobTag kTag{{'R', 'S', 'L', 'P'}, 2};
    static constexpr size_t kStateBytes = 216;
    static constexpr uint64_t kMaxSps = 9;  // sps / 2 + 1 <= 5 history entries

    loop_filter_t lf;
    double in_sps;
    uint64_t sps;  // 0: unusable (never produces a symbol)
    double rate;
    uint64_t taps;
    resamp_s* rs;
    double bn, zeta;
    int32_t ted;
    double ted_gain;
    double ctrl;
    double error;
    double sps_est;
    int32_t primed;
    uint64_t warmup;
    uint64_t sample_count;
    hx::cf32 hist[5];
    uint64_t hist_fill;
    hx::cf32 prev;
    double lock_acc;
    uint64_t lock_count;
    uint64_t lock_window;
    double lock_stat;
    lockdet_t ld;
    hx::TlmProbes<6> tlm;  // e, ctrl, rate, lock, locked, mu
};

// Limits of the loop's correction to the resampler's rate factor.
constexpr double kRatesyncLow = 2.0 / 3.0 - 1.0, kRatesyncHigh = 1.0;

// The per-output step: history, warm-up, symbol instant, detector, loop,
// rate estimate and lock statistic. Returns true with the symbol in *y.
static inline bool ratesync_loop_step_inline(ratesync_loop_s* l, hx::cf32 z, hx::cf32* y)
{
    const uint64_t sps = l->sps;
    if (sps == 0) return false;
    const uint64_t half = sps / 2;
    const uint64_t keep = std::min<uint64_t>(l->hist_fill, half);
    for (uint64_t i = keep; i > 0; --i) l->hist[i] = l->hist[i - 1];
    l->hist[0] = z;
    if (l->hist_fill <= half) l->hist_fill += 1;
    if (l->warmup > 0) {
        l->warmup -= 1;
        return false;
    }
    const uint64_t c = l->sample_count++;
    if (c % sps != 0 || l->hist_fill <= half) return false;
    const hx::cf32 mid = l->hist[half];
    if (!l->primed) {
        l->primed = 1;
        l->prev = z;
        return false;
    }
    const double e0 = double(symsync_ted_inline(l->ted, z, l->prev, mid));
    const double e = e0 * l->ted_gain;
    l->error = std::isfinite(e) ? e : 0.0;  // one bad sample must not leave the loop NaN
    // The resampler's rate factor 1 + kp e + integ, and the integrator's
    // 1 + integ, stay within [2/3, 2] (the rate estimate's own limits): a
    // loud or wild input cannot stop the outputs (a factor at or below 0) or
    // park the integrator beyond recovery.
    l->lf.integ = std::clamp(l->lf.integ + l->lf.ki * l->error, kRatesyncLow, kRatesyncHigh);
    l->ctrl = std::clamp(l->lf.kp * l->error + l->lf.integ, kRatesyncLow, kRatesyncHigh) * l->rate;
    const double q = l->in_sps / (1.0 + l->lf.integ);
    l->sps_est = !(q > 0.5 * l->in_sps) ? 0.5 * l->in_sps : std::min(1.5 * l->in_sps, q);
    const float pf = z.real() * z.real() + z.imag() * z.imag();
    const float mf = mid.real() * mid.real() + mid.imag() * mid.imag();
    symsync_lock_look(double(pf), double(mf), &l->lock_acc, &l->lock_count, l->lock_window, &l->lock_stat, &l->ld);
    l->prev = z;
    *y = z;
    return true;
}

// Emits the six probes once (when bound).
static inline void ratesync_loop_flush_inline(const ratesync_loop_s* l)
{
    if (!l->tlm.attached()) return;
    l->tlm.emit(0, float(l->error));
    l->tlm.emit(1, float(l->ctrl));
    l->tlm.emit(2, float(l->sps_est));
    l->tlm.emit(3, float(l->lock_stat));
    l->tlm.emit(4, float(l->ld.locked));
    l->tlm.emit(5, float(l->rs ? resamp_get_ctrl_acc(l->rs) : 0.0));
}
#endif
