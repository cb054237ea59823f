// Branch-free single-precision logarithm and sine/cosine that the compiler can
// vectorise (the C library's versions are opaque calls). Accuracy is within a
// few units in the last place of the correctly rounded result.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

// Marks a hot loop that is also compiled for AVX2 and picked at load time.
// Units defining such loops start with
//   #pragma GCC optimize("no-trapping-math")
// (floating-point exception flags are never read in this library) so that the
// loops' selects can be vectorised; values are unaffected.
#define HX_VECTOR_KERNEL __attribute__((target_clones("avx2", "default")))

namespace hx {

// 20 log10(v * 2^e_adj) for a positive normal v (no special cases).
inline float db20_normal_f(float v, float e_adj = 0.0f)
{
    uint32_t bits = std::bit_cast<uint32_t>(v);
    float e = float(int32_t(bits >> 23) - 126) + e_adj;
    float m = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F000000u);  // [0.5, 1)
    bool lo = m < 0.70710678118654752f;
    e = lo ? e - 1.0f : e;
    float x = lo ? m + m - 1.0f : m - 1.0f;
    float z = x * x;
    float y = 7.0376836292E-2f;
    y = y * x - 1.1514610310E-1f;
    y = y * x + 1.1676998740E-1f;
    y = y * x - 1.2420140846E-1f;
    y = y * x + 1.4249322787E-1f;
    y = y * x - 1.6668057665E-1f;
    y = y * x + 2.0000714765E-1f;
    y = y * x - 2.4999993993E-1f;
    y = y * x + 3.3333331174E-1f;
    y = y * x * z;
    y += -2.12194440E-4f * e;
    y += -0.5f * z;
    float ln = (x + y) + 0.693359375f * e;
    return 8.68588963806503655f * ln;  // 20 / ln 10
}

// 20 log10(v) for v >= 0: -inf for 0, inf for inf, NaN for NaN.
inline float db20_f(float v)
{
    // Subnormals are scaled into the normal range first.
    bool tiny = v < 1.17549435e-38f;
    float r = db20_normal_f(tiny ? v * 16777216.0f : v, tiny ? -24.0f : 0.0f);
    r = v == 0.0f ? -INFINITY : r;
    return v < INFINITY ? r : v + v;  // inf stays inf, NaN stays NaN
}

// cos and sin of x + quad pi / 2 for x in [-pi/4, pi/4], quad in 0 .. 3.
inline void sincos_in_quadrant(float x, int32_t quad, float* c_out, float* s_out)
{
    float z = x * x;
    float s = ((-1.9515295891E-4f * z + 8.3321608736E-3f) * z - 1.6666654611E-1f) * z * x + x;
    float c = ((2.443315711809948E-5f * z - 1.388731625493765E-3f) * z + 4.166664568298827E-2f) * z * z -
              0.5f * z + 1.0f;
    bool odd = quad & 1;
    float cb = odd ? s : c, sb = odd ? c : s;
    *c_out = (quad == 1 || quad == 2) ? -cb : cb;
    *s_out = quad >= 2 ? -sb : sb;
}

// cos and sin of (pi / 2) * u for a finite double u, reduced in double
// precision (u minus the nearest integer) and evaluated in single precision.
inline void sincos_quarter_turns(double u, float* c_out, float* s_out)
{
    double q = std::nearbyint(u);
    double q4 = q - 4.0 * std::floor(q * 0.25);  // quadrant 0..3
    sincos_in_quadrant(float((u - q) * 1.5707963267948966), int32_t(q4), c_out, s_out);
}

// The same for |u| < 2^50: u is rounded to an integer by the 1.5 x 2^52 shift
// (half to even, as nearbyint in the default mode) and the quadrant read from
// the low bits of the shifted value, with fewer double-precision operations.
inline void sincos_quarter_turns_small(double u, float* c_out, float* s_out)
{
    constexpr double kShift = 6755399441055744.0;  // 1.5 x 2^52
    double t = u + kShift;
    double q = t - kShift;
    int32_t quad = int32_t(std::bit_cast<uint64_t>(t) & 3u);
    sincos_in_quadrant(float((u - q) * 1.5707963267948966), quad, c_out, s_out);
}

}  // namespace hx
