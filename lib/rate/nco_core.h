// Phase-word numerically controlled oscillator: a 32-bit phase accumulator (a
// full cycle is 2^32) stepped by lo_freq_to_inc(norm_freq), whose output is
// the phase word itself, an index into a table of `scale` entries, or the
// phase with a per-step wrap flag, each optionally with a per-sample
// frequency control. Every producing call writes k = min(n, capacity)
// outputs, each taken before its step, and advances the phase by exactly k
// steps.
#pragma once

#include "clib_common.h"
#include "lo_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nco_s nco_t;

// Phase 0; no argument is rejected; null only when the allocation fails.
HX_EXPORT nco_t* nco_create(uint32_t scale, double norm_freq);
HX_EXPORT void nco_destroy(nco_t* o);
// Phase 0; frequency and scale kept.
HX_EXPORT void nco_reset(nco_t* o);
HX_EXPORT double nco_get_norm_freq(const nco_t* o);
// Phase-continuous: stores f (unreduced) and its increment.
HX_EXPORT void nco_set_norm_freq(nco_t* o, double f);
HX_EXPORT uint32_t nco_get_phase(const nco_t* o);
HX_EXPORT void nco_set_phase(nco_t* o, uint32_t phase);
HX_EXPORT uint32_t nco_get_phase_inc(const nco_t* o);
// "NCO_" v1, the phase only.
HX_EXPORT size_t nco_state_bytes(const nco_t* o);
HX_EXPORT void nco_get_state(const nco_t* o, void* dst);
HX_EXPORT int nco_set_state(nco_t* o, const void* blob);

// Phase words.
HX_EXPORT size_t nco_steps_u32(nco_t* o, size_t n, uint32_t* out, size_t capacity);
// floor(phase scale / 2^32), an index below scale (the phase itself when
// scale is 0).
HX_EXPORT size_t nco_steps_u32_scaled(nco_t* o, size_t n, uint32_t* out, size_t capacity);
// Phase words and 1 where the step's addition carried.
HX_EXPORT size_t nco_steps_u32_ovf(nco_t* o, size_t n, uint32_t* out, uint8_t* wrap, size_t capacity);
// The _ctrl forms add lo_freq_to_inc(control[i]) to step i (the control is an
// offset in cycles per sample for that step, not stored).
HX_EXPORT size_t nco_steps_u32_ctrl(nco_t* o, const double* control, size_t n, uint32_t* out, size_t capacity);
HX_EXPORT size_t nco_steps_u32_scaled_ctrl(nco_t* o, const double* control, size_t n, uint32_t* out,
                                           size_t capacity);
// The flag marks a crossing of phase zero in the direction of the step's
// total frequency F = control[i] + norm_freq (unreduced), and every step of a
// whole cycle or more: F > 0: new < old or F >= 1; F < 0: new > old or F <= -1;
// F = 0 or NaN: 0.
HX_EXPORT size_t nco_steps_u32_ovf_ctrl(nco_t* o, const double* control, size_t n, uint32_t* out, uint8_t* wrap,
                                        size_t capacity);
// 65536 whatever the arguments: callers size the output as max(n, bound) and
// state the real capacity in the call.
HX_EXPORT size_t nco_steps_u32_max_out(const nco_t* o, size_t n);
HX_EXPORT size_t nco_steps_u32_scaled_max_out(const nco_t* o, size_t n);
HX_EXPORT size_t nco_steps_u32_ovf_max_out(const nco_t* o, size_t n);
HX_EXPORT size_t nco_steps_u32_ctrl_max_out(const nco_t* o, size_t n);
HX_EXPORT size_t nco_steps_u32_scaled_ctrl_max_out(const nco_t* o, size_t n);
HX_EXPORT size_t nco_steps_u32_ovf_ctrl_max_out(const nco_t* o, size_t n);

#ifdef __cplusplus
}

struct nco_s {
    static constexpr hx::BlobTag kTag{{'N', 'C', 'O', '_'}, 1};
    static constexpr size_t kStateBytes = hx::kBlobHeader + 4;

    lo_t acc{};          // phase, phase_inc and norm_freq: the oscillator's accumulator
    uint32_t scale = 0;  // table size of the scaled outputs, 0: scaling off

    void reset() { acc.phase = 0; }
    size_t state_bytes() const { return kStateBytes; }
    void save(hx::BlobWriter& w) const { w.put(acc.phase); }
    bool load(hx::BlobReader& r, uint32_t& p) const { return r.get(p); }
    uint32_t& state() { return acc.phase; }
    const uint32_t& state() const { return acc.phase; }
};
#endif
