// Branch-free single-precision logarithm and sine/cosine that the compiler can
// vectorise (the C library's versions are opaque calls). Accuracy is within a
// few units in the last place of the correctly rounded result.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace hx {

// 20 log10(v) for v >= 0: -inf for 0, inf for inf, NaN for NaN.
inline float db20_f(float v)
{
    // Subnormals are scaled into the normal range first.
    bool tiny = v < 1.17549435e-38f;
    float vs = tiny ? v * 16777216.0f : v;
    uint32_t bits = std::bit_cast<uint32_t>(vs);
    float e = float(int32_t(bits >> 23) - 126) - (tiny ? 24.0f : 0.0f);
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
    float r = 8.68588963806503655f * ln;  // 20 / ln 10
    r = v == 0.0f ? -INFINITY : r;
    return v < INFINITY ? r : v + v;       // inf stays inf, NaN stays NaN
}

// cos and sin of (pi / 2) * u for a double u, reduced in double precision
// (u minus the nearest integer) and evaluated in single precision.
inline void sincos_quarter_turns(double u, float* c_out, float* s_out)
{
    double q = std::nearbyint(u);
    float x = float((u - q) * 1.5707963267948966);  // [-pi/4, pi/4]
    double q4 = q - 4.0 * std::floor(q * 0.25);      // quadrant 0..3
    int quad = int(q4);
    float z = x * x;
    float s = ((-1.9515295891E-4f * z + 8.3321608736E-3f) * z - 1.6666654611E-1f) * z * x + x;
    float c = ((2.443315711809948E-5f * z - 1.388731625493765E-3f) * z + 4.166664568298827E-2f) * z * z -
              0.5f * z + 1.0f;
    bool odd = quad & 1;
    float cb = odd ? s : c, sb = odd ? c : s;
    *c_out = (quad == 1 || quad == 2) ? -cb : cb;
    *s_out = quad >= 2 ? -sb : sb;
}

}  // namespace hx
