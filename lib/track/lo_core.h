// Sine-table local oscillator: a 32-bit phase accumulator (a full turn is
// 2^32) reading sine and cosine from one process-wide table of 65536
// single-precision values, indexed by the top 16 bits of the phase, the
// cosine a quarter turn (16384 entries) on. No interpolation: carrier
// wipe-off costs two table reads and an integer add per sample.
//
// Every object of the library that turns a frequency into a phase increment
// uses lo_freq_to_inc_inline(), and every per-sample kernel that reads the
// table uses lo_sincos() on the pointer from hx::lo_lut(), fetched once per
// call.
#pragma once

#include "clib_common.h"

#include <cmath>

struct lo_t {
    uint32_t phase;      // phase word
    uint32_t phase_inc;  // added per output sample
    double norm_freq;    // frequency last set, cycles per sample, unreduced

    static constexpr hx::BlobTag kTag{{'L', 'O', '_', '_'}, 1};
    static constexpr size_t kStateBytes = hx::kBlobHeader + 4;

    void reset() { phase = 0; }
    size_t state_bytes() const { return kStateBytes; }
    void save(hx::BlobWriter& w) const { w.put(phase); }
    bool load(hx::BlobReader& r, lo_t& s) const { return r.get(s.phase); }
    lo_t& state() { return *this; }
};

namespace hx {
constexpr uint32_t kLoLutSize = 65536;
constexpr uint32_t kLoQuarter = 16384;
// The process-wide sine table, filled on the first call in the process (once,
// whichever thread gets there first; every caller sees the complete table).
const float* lo_lut() noexcept;
}  // namespace hx

// Phase increment of a frequency f in cycles per sample: the fractional part
// f - floor(f) (negative frequencies wrap) times 2^32, truncated; all ones
// when the fractional part rounds to 1; 0 for NaN and the infinities.
static inline uint32_t lo_freq_to_inc_inline(double f)
{
    const double r = f - std::floor(f);  // NaN for NaN and +-inf
    return hx::sat_cast<uint32_t>(r * 4294967296.0);
}

// sin and cos of a phase word from the table.
static inline void lo_sincos(const float* lut, uint32_t phase, float* s, float* c)
{
    const uint32_t i = phase >> 16;
    *s = lut[i];
    *c = lut[(i + hx::kLoQuarter) & (hx::kLoLutSize - 1)];
}

// Carrier wipe-off of one sample by the oscillator at `phase`: x (c - j s),
// in single precision.
static inline hx::cf32 lo_wipe(const float* lut, uint32_t phase, hx::cf32 x)
{
    float s, c;
    lo_sincos(lut, phase, &s, &c);
    const float xr = x.real(), xi = x.imag();
    return {xr * c + xi * s, xi * c - xr * s};
}

// The mixing rule: x (cos + j sin) of `phase`, in single precision (the
// down-converters' and lo_mix's).
static inline hx::cf32 lo_mix_one(const float* lut, uint32_t phase, hx::cf32 x)
{
    float s, c;
    lo_sincos(lut, phase, &s, &c);
    const float xr = x.real(), xi = x.imag();
    return {xr * c - xi * s, xr * s + xi * c};
}

namespace hx {
// out[i] = lo_mix_one(lut, phase + i step, in[i]) for i < n in one pass (out
// may be in); returns the phase after the last sample. The same bits as
// lo_mix_one sample by sample on every instruction set.
uint32_t lo_mix_block(const float* lut, uint32_t phase, uint32_t step, const cf32* in, cf32* out, size_t n);
}  // namespace hx

// Phase-continuous retune: stores f and its increment.
static inline void lo_set_freq_inline(lo_t* o, double f)
{
    o->norm_freq = f;
    o->phase_inc = lo_freq_to_inc_inline(f);
}

HX_EXPORT uint32_t lo_freq_to_inc(double norm_freq);
// Makes sure the table is filled; phase 0, frequency norm_freq.
HX_EXPORT void lo_init(lo_t* o, double norm_freq);
HX_EXPORT lo_t* lo_create(double norm_freq);
HX_EXPORT void lo_destroy(lo_t* o);
HX_EXPORT void lo_reset(lo_t* o);
HX_EXPORT double lo_get_norm_freq(const lo_t* o);
HX_EXPORT void lo_set_norm_freq(lo_t* o, double norm_freq);
HX_EXPORT uint32_t lo_get_phase(const lo_t* o);
HX_EXPORT void lo_set_phase(lo_t* o, uint32_t phase);
HX_EXPORT uint32_t lo_get_phase_inc(const lo_t* o);
HX_EXPORT size_t lo_state_bytes(const lo_t* o);
HX_EXPORT void lo_get_state(const lo_t* o, void* dst);
HX_EXPORT int lo_set_state(lo_t* o, const void* blob);
// Writes min(n, capacity) samples cos + j sin (the sample before each
// increment) and returns that count.
HX_EXPORT size_t lo_steps(lo_t* o, size_t n, hx::cf32* out, size_t capacity);
// The same, the phase advancing after each sample by phase_inc plus
// lo_freq_to_inc(control[i]).
HX_EXPORT size_t lo_steps_ctrl(lo_t* o, const double* control, size_t n, hx::cf32* out, size_t capacity);
// 65536 whatever the arguments: callers size the output as max(n, bound) and
// state the real capacity in the call.
HX_EXPORT size_t lo_steps_max_out(const lo_t* o, size_t n);
// Fused mixing: out[i] = in[i] (cos + j sin) of the phase before the i-th
// increment, for min(n, capacity) samples (out may be in; in and out
// interleaved complex); the oscillator advances over those samples only.
// Returns that count (0 for a null argument). A negative frequency wipes a
// carrier off.
HX_EXPORT size_t lo_mix(lo_t* o, const float* in, size_t n, float* out, size_t capacity);
// n: lo_mix writes as many samples as it reads.
HX_EXPORT size_t lo_mix_max_out(const lo_t* o, size_t n);
HX_EXPORT size_t lo_steps_ctrl_max_out(const lo_t* o, size_t n);
