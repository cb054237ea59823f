// Four-sample Farrow interpolator of complex samples: the value a fraction mu
// in [0, 1) of the way from d1 to d2 on the delay line d0 (oldest) .. d3
// (newest), by a linear (mode 0), piecewise-parabolic (mode 1) or cubic
// Lagrange (mode 2 and any other value) polynomial. farrow_interp() is the
// one definition of the rule: the stand-alone object below delays a stream
// by 2 - mu samples with it, and the symbol synchroniser evaluates it on its
// own delay line at a new mu for every strobe.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct farrow_s farrow_t;

// The mode is not validated (values other than 0 and 1 are cubic); null only
// when the allocation fails.
HX_EXPORT farrow_t* farrow_create(int32_t mode);
HX_EXPORT void farrow_destroy(farrow_t* f);
// Zeroes the line; the mode is kept.
HX_EXPORT void farrow_reset(farrow_t* f);
// Pushes each of the first min(n, cap) inputs and writes the interpolated value
// at mu (rounded to single precision once) after it; returns that count.
HX_EXPORT size_t farrow_delay(farrow_t* f, const float* in, size_t n, float* out, size_t cap, double mu);
// 2: the delay of the interpolation point d1.
HX_EXPORT uint64_t farrow_get_group_delay(const farrow_t* f);
HX_EXPORT size_t farrow_delay_max_out(const farrow_t* f);
HX_EXPORT size_t farrow_state_bytes(const farrow_t* f);
HX_EXPORT void farrow_get_state(const farrow_t* f, void* dst);
// "FRRW" v1: the line and the mode; -4 for a wrong tag, version or size.
HX_EXPORT int farrow_set_state(farrow_t* f, const void* blob);

#ifdef __cplusplus
}

// The interpolation rule on one component of the line d0 (oldest) .. d3
// (newest), in single precision in the order written.
static inline float farrow_rule(float d0, float d1, float d2, float d3, int32_t mode, float mu)
{
    if (mode == 0) return d1 + mu * (d2 - d1);
    if (mode == 1) return d1 + mu * ((d2 - d1) + (0.5f * (mu - 1.0f)) * ((d0 + d3) - (d1 + d2)));
    constexpr float sixth = 0.16666667f;
    const float c1 = (((6.0f * d2 - 2.0f * d0) - d3) - 3.0f * d1) * sixth;
    const float c2 = ((d0 + d2) - 2.0f * d1) * 0.5f;
    const float c3 = (((d3 - 3.0f * d2) + 3.0f * d1) - d0) * sixth;
    return d1 + mu * (c1 + mu * (c2 + mu * c3));
}

// The rule on a complex line d[0] .. d[3], both components alike.
static inline hx::cf32 farrow_interp(const hx::cf32* d, int32_t mode, float mu)
{
    return {farrow_rule(d[0].real(), d[1].real(), d[2].real(), d[3].real(), mode, mu),
            farrow_rule(d[0].imag(), d[1].imag(), d[2].imag(), d[3].imag(), mode, mu)};
}

// Shifts x into the line.
static inline void farrow_push(hx::cf32* d, hx::cf32 x)
{
    d[0] = d[1];
    d[1] = d[2];
    d[2] = d[3];
    d[3] = x;
}

struct farrow_s {
    static constexpr hx::BlobTag kTag{{'F', 'R', 'R', 'W'}, 1};
    static constexpr size_t kStateBytes = 52;

    struct State {
        hx::cf32 line[4];
        int32_t mode;
    };
    State st{};

    void reset()
    {
        for (auto& v : st.line) v = {};
    }
    size_t state_bytes() const { return kStateBytes; }
    void save(hx::BlobWriter& w) const
    {
        w.array(st.line, 4);
        w.put(st.mode);
    }
    bool load(hx::BlobReader& r, State& s) const
    {
        r.array(s.line, 4);
        return r.get(s.mode);
    }
    State& state() { return st; }
    const State& state() const { return st; }
};
#endif
