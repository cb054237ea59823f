// Costas carrier loop for BPSK: per sample, carrier wipe-off by the
// sine-table oscillator and summation into a prompt; once per period of
// `period_samples` samples, a decision-directed discriminator on the prompt,
// an optional frequency-locked-loop assist, the type-II loop filter, a
// phase-continuous retune plus an immediate proportional phase step, an
// exponentially averaged lock metric and the lock detector.
//
// The record is embedded by value in the despreaders and receivers, whose
// own kernels do the wipe-off (lo_wipe) and summing and apply
// costas_update_inline() to their own prompt once per period; the
// stand-alone loop (costas_steps) runs exactly the same arithmetic.
//
// Units: the loop filter's integrator holds the carrier phase advance per
// period in radians; frequencies are cycles per sample; `bn` and `bn_fll` are
// normalised to the update (period) rate.
#pragma once

#include "hx_tlm_probes.h"
#include "lo_core.h"
#include "lockdet_core.h"
#include "loop_filter_core.h"

#include <numbers>

struct costas_t {
    lo_t lo;                  // carrier oscillator; norm_freq is the integrator-only frequency
    loop_filter_t lf;         // designed with (bn, zeta, 1)
    uint64_t period_samples;  // samples per update, >= 1
    double init_norm_freq;    // where reset returns to
    double bn, zeta;
    double bn_fll;  // FLL-assist bandwidth, 0 disables it
    double k_fll;   // 4 bn_fll
    hx::cf32 prompt_acc;
    uint64_t acc_count;
    hx::cf32 prev_prompt;
    uint32_t have_prev;
    double lock_metric;  // EMA of |Re P| / |P|
    lockdet_t ld;
    double last_error;
    hx::TlmProbes<4> tlm;  // lock, e, freq, locked (borrowed ring)

    static constexpr hx::BlobTag kTag{{'C', 'S', 'T', 'S'}, 3};
    static constexpr size_t kStateBytes = hx::kBlobHeader + 216;

    void reset();
    size_t state_bytes() const { return kStateBytes; }
    void save(hx::BlobWriter& w) const;
    bool load(hx::BlobReader& r, costas_t& s) const;
    costas_t& state() { return *this; }
};

// Lock detector defaults of the carrier loop.
constexpr uint32_t kCostasLockUp = 8, kCostasLockDown = 32;
constexpr double kCostasLockUpThresh = 0.85, kCostasLockDownThresh = 0.78;

// Sign rule of the discriminator: +1 for I >= 0, -1 otherwise (NaN included).
static inline float costas_sgn(float v) { return v >= 0.0f ? 1.0f : -1.0f; }

// Returns the loop to init_norm_freq: integrator, oscillator (phase 0),
// partial period, previous prompt, lock metric and error cleared, then the
// integrator holds the seeded frequency's phase advance per period; lock
// detector reset.
static inline void costas_reseed(costas_t* c)
{
    c->lf.integ = 0.0;
    c->lo.phase = 0;
    lo_set_freq_inline(&c->lo, c->init_norm_freq);
    c->prompt_acc = 0.0f;
    c->acc_count = 0;
    c->prev_prompt = 0.0f;
    c->have_prev = 0;
    c->lock_metric = 0.0;
    c->last_error = 0.0;
    c->lf.integ = 2.0 * std::numbers::pi * c->init_norm_freq * double(c->period_samples);
    c->ld.reset();
}

// The once-per-period update on the period's prompt P (discriminator, FLL
// assist, filter, retune, phase step, lock metric, lock detector). Output,
// clearing of the accumulator and telemetry are the caller's.
static inline void costas_update_inline(costas_t* c, hx::cf32 P)
{
    const float I = P.real(), Q = P.imag();
    const float mag = std::sqrt(I * I + Q * Q) + 1e-12f;
    const float sI = costas_sgn(I);
    const float e = sI * Q / mag;
    c->last_error = double(e);
    double f = c->lf.integ;
    if (c->k_fll > 0.0 && c->have_prev) {
        const float Ip = c->prev_prompt.real(), Qp = c->prev_prompt.imag();
        const float cross = (Ip * Q - Qp * I) * sI * costas_sgn(Ip);
        const float magp = std::sqrt(Ip * Ip + Qp * Qp) + 1e-12f;
        f += c->k_fll * double(cross) / (double(magp) * double(mag));
    }
    c->prev_prompt = P;
    c->have_prev = 1;
    c->lf.integ = c->lf.ki * c->last_error + f;
    const double two_pi = 2.0 * std::numbers::pi;
    lo_set_freq_inline(&c->lo, c->lf.integ / (two_pi * double(c->period_samples)));
    c->lo.phase += lo_freq_to_inc_inline(c->lf.kp * c->last_error / two_pi);
    c->lock_metric += 0.1 * (double(std::fabs(I) / mag) - c->lock_metric);
    lockdet_step_inline(&c->ld, c->lock_metric);
}

// Emits lock metric, error, frequency and decision once (attached loops only).
static inline void costas_flush_inline(const costas_t* c)
{
    if (!c->tlm.attached()) return;
    c->tlm.emit(0, float(c->lock_metric));
    c->tlm.emit(1, float(c->last_error));
    c->tlm.emit(2, float(c->lo.norm_freq));
    c->tlm.emit(3, c->ld.locked ? 1.0f : 0.0f);
}

// Fills a record in place. HX_EINVAL (record untouched) unless bn >= 0,
// zeta > 0, bn_fll >= 0 and init_norm_freq are finite.
HX_EXPORT int costas_init(costas_t* c, uint64_t period_samples, double bn, double zeta, double init_norm_freq,
                          double bn_fll);
// Null for the values costas_init refuses, or when allocation fails.
HX_EXPORT costas_t* costas_create(uint64_t period_samples, double bn, double zeta, double init_norm_freq,
                                  double bn_fll);
HX_EXPORT void costas_destroy(costas_t* c);
HX_EXPORT void costas_reset(costas_t* c);
// Sets the reset frequency and re-seeds; HX_EINVAL (nothing changed) for a
// non-finite f.
HX_EXPORT int costas_set_norm_freq(costas_t* c, double f);
HX_EXPORT double costas_get_norm_freq(const costas_t* c);
HX_EXPORT double costas_get_nco_freq(const costas_t* c);
// Redesign, integrator kept; HX_EINVAL (design kept) for invalid values.
HX_EXPORT int costas_configure(costas_t* c, double bn, double zeta);
HX_EXPORT double costas_get_bn(const costas_t* c);
HX_EXPORT int costas_set_bn(costas_t* c, double bn);
HX_EXPORT double costas_get_bn_fll(const costas_t* c);
// HX_EINVAL (assist kept) unless x is finite and >= 0.
HX_EXPORT int costas_set_bn_fll(costas_t* c, double x);
HX_EXPORT void costas_configure_lock(costas_t* c, uint32_t n_up, uint32_t n_down, double up_thresh,
                                     double down_thresh);
HX_EXPORT double costas_get_lock_metric(const costas_t* c);
HX_EXPORT int32_t costas_get_locked(const costas_t* c);
HX_EXPORT double costas_get_last_error(const costas_t* c);
// Probes "<prefix>.lock", ".e", ".freq", ".locked" (prefix "car" when null).
// -4, previous binding kept, for a name over 31 characters, a decimation
// below 1 or a probe the ring refuses; a null ring detaches.
HX_EXPORT int costas_set_telemetry(costas_t* c, hx_tlm_t* tlm, const char* prefix, int32_t decimation);
HX_EXPORT void costas_tlm_flush(costas_t* c);
HX_EXPORT size_t costas_steps(costas_t* c, const hx::cf32* x, size_t n, hx::cf32* out, size_t capacity);
HX_EXPORT size_t costas_steps_max_out(const costas_t* c);
HX_EXPORT size_t costas_state_bytes(const costas_t* c);
HX_EXPORT void costas_get_state(const costas_t* c, void* dst);
HX_EXPORT int costas_set_state(costas_t* c, const void* blob);
