// Fourth-order CIC decimator of complex samples by a power of two R (2 ..
// 2048), integer arithmetic only: each component is quantised to a 16-bit
// sample (step 2^-14, full scale +-2), integrated four times in wrapping
// 64-bit integers, and every R-th input the four combs run and the result is
// scaled back by a right shift of 4 log2(R) bits (unity gain at DC). The
// wrapping is exact as long as the true output fits 16 bits, which a
// normalised CIC guarantees.
//
// Samples enter the integrators as signed values (code - 32768), so the zero
// state stands for a past of zeros: all-zero input gives exact zeros from the
// first output, at every create, reset and reconfigure.
//
// ciccompmf designs the short symmetric FIR that flattens the CIC's droop.
#pragma once

#include "clib_common.h"

#include <algorithm>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cic_s cic_t;

// Null unless R is a power of two in 2 .. 2048.
HX_EXPORT cic_t* cic_create(uint32_t R);
HX_EXPORT void cic_destroy(cic_t* c);
HX_EXPORT void cic_reset(cic_t* c);
// An invalid R changes nothing; otherwise sets R and resets.
HX_EXPORT void cic_reconfigure(cic_t* c, uint32_t R);
// (R^2)^2 / 2^shift: exactly 1.0.
HX_EXPORT double cic_dc_gain(const cic_t* c);
HX_EXPORT uint32_t cic_get_r(const cic_t* c);
// Sticky: 1 once an input component was outside [-2, 32767/16384] (a NaN
// counts as 0 and does not clip).
HX_EXPORT int32_t cic_get_clipped(const cic_t* c);
// Decimates n interleaved complex samples into out; returns the outputs
// written. Every input is consumed: outputs beyond `cap` are computed (the
// state advances) and not written, so callers size cap by
// cic_decimate_max_out: 0, i.e. never more outputs than inputs.
HX_EXPORT size_t cic_decimate(cic_t* c, const float* in, size_t n, float* out, size_t cap);
HX_EXPORT size_t cic_decimate_max_out(const cic_t* c);
HX_EXPORT size_t cic_state_bytes(const cic_t* c);
HX_EXPORT void cic_get_state(const cic_t* c, void* dst);
HX_EXPORT int cic_set_state(cic_t* c, const void* blob);

// Maximally flat droop compensator for an order-N CIC decimating by R:
// `count` f64 taps, symmetric, unit DC gain; more than 19 (odd) or 18 (even)
// taps give all zeros.
HX_EXPORT void ciccompmf(double* taps, uint32_t N, uint32_t R, uint32_t count);

#ifdef __cplusplus
}

struct cic_s {
    static constexpr hx::BlobTag kTag{{'C', 'I', 'C', '_'}, 2};
    static constexpr size_t kStateBytes = 149;

    struct State {
        uint64_t integ[2][4];  // I then Q: integrators 1 .. 4
        uint64_t comb[2][4];   // I then Q: comb delays 1 .. 4
        uint32_t dec_phase;    // inputs since the last output
        uint8_t clipped;       // sticky
    };

    uint32_t R = 2;
    uint32_t shift = 4;  // 4 log2(R)
    State st{};

    static bool valid_r(uint32_t r) { return r >= 2 && r <= 2048 && (r & (r - 1)) == 0; }
    void configure(uint32_t r)
    {
        R = r;
        shift = 4u * uint32_t(__builtin_ctz(r));
        reset();
    }
    void reset() { st = State{}; }

    size_t state_bytes() const { return kStateBytes; }
    void save(hx::BlobWriter& w) const
    {
        w.array(&st.integ[0][0], 8);
        w.array(&st.comb[0][0], 8);
        w.put(st.dec_phase);
        w.put(st.clipped);
    }
    bool load(hx::BlobReader& r, State& s) const
    {
        r.array(&s.integ[0][0], 8);
        r.array(&s.comb[0][0], 8);
        r.get(s.dec_phase);
        r.get(s.clipped);
        // any phase is sound (an output is due once it reaches R); the flag
        // is written as 0 or 1
        return r.require(s.clipped <= 1);
    }
    State& state() { return st; }
    const State& state() const { return st; }

    // Integrates one sample; true (and *y written) when it completes an output.
    // `clip` collects saturation for the caller to make sticky.
    bool push(hx::cf32 x, hx::cf32* y, bool& clip)
    {
        const float v[2] = {x.real(), x.imag()};
        int32_t s[2];
        clip |= quantise_block(v, s, 2);
        for (int c = 0; c < 2; ++c) {
            uint64_t* g = st.integ[c];
            g[0] += uint64_t(int64_t(s[c]));
            g[1] += g[0];
            g[2] += g[1];
            g[3] += g[2];
        }
        if (++st.dec_phase < R) return false;  // "<": a restored phase may exceed R
        st.dec_phase = 0;
        *y = comb(st.integ[0][3], st.integ[1][3]);
        return true;
    }

    // The combs on the fourth integrators' values: the output due now.
    hx::cf32 comb(uint64_t y_i, uint64_t y_q)
    {
        const uint64_t y0[2] = {y_i, y_q};
        float o[2];
        for (int c = 0; c < 2; ++c) {
            uint64_t a = y0[c];
            for (int k = 0; k < 4; ++k) {
                const uint64_t d = a - st.comb[c][k];
                st.comb[c][k] = a;
                a = d;
            }
            o[c] = float(int16_t(uint16_t(a >> shift))) * (1.0f / 16384.0f);
        }
        return {o[0], o[1]};
    }

    // The block decimation: every input consumed, at most `cap` outputs
    // written (cic_decimate_block: the samples quantised a chunk at a time,
    // then integrated I and Q side by side from one output to the next).
    size_t decimate(const hx::cf32* in, size_t n, hx::cf32* out, size_t cap);

    // The signed 16-bit samples of n components: saturated outside [-2,
    // 32767/16384] (the return value then true), truncated toward zero inside; NaN
    // is 0 and does not saturate.
    static bool quantise_block(const float* v, int32_t* q, size_t n);
};
#endif
