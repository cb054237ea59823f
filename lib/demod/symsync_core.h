// Symbol synchroniser: recovers symbol timing from complex baseband at an
// integer number of samples per symbol and emits one interpolated sample per
// symbol. A 32-bit accumulator advanced by a loop-controlled increment marks
// the strobes (wraps) and the mid-symbol instants (2^31 crossings); the Farrow
// rule evaluates the line at both; a Gardner or decision-directed detector,
// normalised by the average symbol power, drives the type-II loop filter
// whose output scales the increment; a per-symbol on-time versus mid-symbol
// power statistic, averaged over lock_window symbols, feeds the lock
// detector.
//
// The increment is kept within nominal_inc [2/3, 2] (a rate factor r outside
// that range is clamped, and the integrator within [-1/3, 1]), a non-finite detector output counts as 0 and a
// non-finite symbol power leaves the power average as it was, so no input can
// stall the accumulator or leave the loop NaN.
//
// symsync_s_curve / symsync_ted_slope: the detectors' theoretical S-curve on
// a triangle (shape 0) or raised-cosine pulse and the magnitude of its slope
// at zero; the rate synchroniser's loop normalises its error by the slope.
//
// State blob "SYNC" v5, 304 bytes: the first 256 bytes of the record (below,
// configuration included) and 32 zero bytes; the telemetry binding is kept.
#pragma once

#include "clib_common.h"
#include "farrow_core.h"
#include "hx_tlm_probes.h"
#include "lockdet_core.h"
#include "loop_filter_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct symsync_s symsync_t;

// Null unless 2 <= sps < 2^32 and (bn, zeta) is a valid loop design, or when
// the allocation fails.
HX_EXPORT symsync_t* symsync_create(uint64_t sps, int32_t mode, int32_t ted, double bn, double zeta);
// The same on a caller's record: HX_OK, or HX_EINVAL with the record untouched.
HX_EXPORT int symsync_init(symsync_t* s, uint64_t sps, int32_t mode, int32_t ted, double bn, double zeta);
HX_EXPORT void symsync_destroy(symsync_t* s);
HX_EXPORT void symsync_reset(symsync_t* s);
// Re-designs the loop keeping its integrator: HX_OK, or HX_EINVAL (nothing
// changed) unless bn >= 0 and zeta > 0 are finite with finite gains.
HX_EXPORT int symsync_configure(symsync_t* s, double bn, double zeta);
HX_EXPORT int symsync_set_bn(symsync_t* s, double bn);
HX_EXPORT double symsync_get_bn(const symsync_t* s);
// 0, or -4 (nothing changed) unless 0 < pfa < pd < 1 and the dwell exists.
HX_EXPORT int symsync_configure_lock(symsync_t* s, double beta, double snr_db, double pfa, double pd);
HX_EXPORT void symsync_configure_lock_raw(symsync_t* s, uint64_t lock_window, uint32_t n_up, uint32_t n_down,
                                          double up_thresh, double down_thresh);
// Returns the symbols written (at most cap); later symbols of the call are
// computed and dropped.
HX_EXPORT size_t symsync_steps(symsync_t* s, const float* in, size_t n, float* out, size_t cap);
// 0: the input count bounds the output.
HX_EXPORT size_t symsync_steps_max_out(const symsync_t* s);
HX_EXPORT double symsync_get_timing_error(const symsync_t* s);
HX_EXPORT double symsync_get_rate(const symsync_t* s);
HX_EXPORT double symsync_get_lock_stat(const symsync_t* s);
HX_EXPORT int32_t symsync_get_locked(const symsync_t* s);
// Probes "<prefix>.e", ".freq", ".rate", ".lock", ".locked" (prefix "sync").
HX_EXPORT int symsync_set_telemetry(symsync_t* s, hx_tlm_t* tlm, const char* prefix, int32_t decim);
HX_EXPORT size_t symsync_state_bytes(const symsync_t* s);
HX_EXPORT void symsync_get_state(const symsync_t* s, void* dst);
HX_EXPORT int symsync_set_state(symsync_t* s, const void* blob);
HX_EXPORT double symsync_s_curve(int32_t ted, int32_t shape, int64_t span, double beta, double tau);
HX_EXPORT double symsync_ted_slope(int32_t ted, int32_t shape, int64_t span, double beta);

#ifdef __cplusplus
}

#include <cstddef>

// The record's first 256 bytes, which are also the blob payload.
struct symsync_rec {
    uint32_t acc;
    uint32_t inc;
    uint8_t reserved0[16];
    farrow_s::State interp;  // line d0..d3 and mode
    uint32_t reserved1;
    loop_filter_t lf;
    uint64_t sps;
    uint32_t nominal_inc;
    int32_t ted;
    uint32_t primed;
    hx::cf32 prev;
    hx::cf32 mid;
    uint32_t reserved2;
    double bn;
    double zeta;
    double error;
    double sps_est;
    double pow_avg_sym;
    double lock_acc;
    uint64_t lock_count;
    uint64_t lock_window;
    double lock_stat;
    lockdet_t ld;
};

static_assert(offsetof(symsync_rec, interp) == 24 && offsetof(symsync_rec, lf) == 64 &&
              offsetof(symsync_rec, sps) == 112 && offsetof(symsync_rec, nominal_inc) == 120 &&
              offsetof(symsync_rec, ted) == 124 && offsetof(symsync_rec, primed) == 128 &&
              offsetof(symsync_rec, prev) == 132 && offsetof(symsync_rec, mid) == 140 &&
              offsetof(symsync_rec, bn) == 152 && offsetof(symsync_rec, zeta) == 160 &&
              offsetof(symsync_rec, error) == 168 && offsetof(symsync_rec, sps_est) == 176 &&
              offsetof(symsync_rec, pow_avg_sym) == 184 && offsetof(symsync_rec, lock_acc) == 192 &&
              offsetof(symsync_rec, lock_count) == 200 && offsetof(symsync_rec, lock_window) == 208 &&
              offsetof(symsync_rec, lock_stat) == 216 && offsetof(symsync_rec, ld) == 224 &&
              sizeof(symsync_rec) == 256 && std::is_trivially_copyable_v<symsync_rec>,
              "symbol synchroniser record layout");

// Detector output of one symbol y with the previous symbol and the mid sample
// between them, in single precision: Gardner, or decision-directed for ted 1.
static inline float symsync_ted_inline(int32_t ted, hx::cf32 y, hx::cf32 prev, hx::cf32 mid)
{
    if (ted == 1) {
        auto d = [](float v) { return v >= 0.0f ? 1.0f : -1.0f; };
        return (d(y.real()) - d(prev.real())) * mid.real() + (d(y.imag()) - d(prev.imag())) * mid.imag();
    }
    return (y.real() - prev.real()) * mid.real() + (y.imag() - prev.imag()) * mid.imag();
}

// One look of the lock statistic: on-time power P against mid power M,
// accumulated over `window` symbols (a count at or past the window, as a
// restored one may be, closes it) and handed to the lock detector.
static inline void symsync_lock_look(double P, double M, double* acc, uint64_t* count, uint64_t window,
                                     double* stat, lockdet_t* ld)
{
    *acc += 2.0 * (P - M) / (M + 1e-12 + P);
    *count += 1;
    if (*count >= window) {
        *stat = *acc / double(window);
        lockdet_step_inline(ld, *stat);
        *acc = 0.0;
        *count = 0;
    }
}

struct symsync_s {
    static constexpr hx::BlobTag kTag{{'S', 'Y', 'N', 'C'}, 5};
    static constexpr size_t kStateBytes = 304;

    symsync_rec r;
    hx::TlmProbes<5> tlm;  // e, freq, rate, lock, locked

    void reset();
    size_t state_bytes() const { return kStateBytes; }
    void save(hx::BlobWriter& w) const
    {
        w.put(r);
        w.zeros(32);
    }
    bool load(hx::BlobReader& rd, symsync_rec& s) const;
    symsync_rec& state() { return r; }
};
#endif
