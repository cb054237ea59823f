#include "mpsk_map.h"

#include <cfloat>

using hx::cf32;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kInvTwoPi = 0.15915494309189535;
constexpr double kQuarterPi = 0.7853981633974483;

double theta0(int64_t m) { return m == 4 ? kQuarterPi : 0.0; }

using hx::mpsk_gray;

uint64_t gray_inverse(uint64_t g)
{
    for (unsigned s = 1; s < 64; s <<= 1) g ^= g >> s;
    return g;
}

// The point of phase index k (angle evaluated in double, rounded to single).
cf32 point(uint64_t k, int64_t m)
{
    double a = kTwoPi * double(k) / double(m) + theta0(m);
    return cf32(float(std::cos(a)), float(std::sin(a)));
}

}  // namespace

int64_t hx::mpsk_phase_index(cf32 r, int64_t m)
{
    double a = double(m) * kInvTwoPi * (std::atan2(double(r.imag()), double(r.real())) - theta0(m));
    // Nearest integer, halves away from zero; NaN decides 0.
    return hx::sat_cast<int64_t>(a + std::copysign(0.49999999999999994, a));
}

HX_EXPORT void mpsk_map(const uint8_t* labels, size_t n, float* out, int32_t m)
{
    cf32* o = reinterpret_cast<cf32*>(out);
    uint64_t mask = uint64_t(int64_t(m) - 1);
    for (size_t i = 0; i < n; ++i) o[i] = point(gray_inverse(labels[i] & mask), m);
}

HX_EXPORT void mpsk_demap(const float* in, size_t n, uint8_t* labels, int32_t m)
{
    const cf32* x = reinterpret_cast<const cf32*>(in);
    uint64_t mask = uint64_t(int64_t(m) - 1);
    for (size_t i = 0; i < n; ++i) labels[i] = uint8_t(mpsk_gray(uint64_t(hx::mpsk_phase_index(x[i], m)) & mask));
}

HX_EXPORT void mpsk_diff_map(const uint8_t* labels, size_t n, float* out, uint32_t m)
{
    cf32* o = reinterpret_cast<cf32*>(out);
    uint32_t mask = m - 1u;
    uint32_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        k = (k + uint32_t(gray_inverse(labels[i] & mask))) & mask;
        o[i] = point(k, m);
    }
}

HX_EXPORT void mpsk_diff_demap(const float* in, size_t n, uint8_t* labels, uint32_t m)
{
    const cf32* x = reinterpret_cast<const cf32*>(in);
    uint32_t mask = m - 1u;
    uint32_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t k = uint32_t(uint64_t(hx::mpsk_phase_index(x[i], m))) & mask;
        labels[i] = uint8_t(mpsk_gray((k - prev) & mask));
        prev = k;
    }
}

HX_EXPORT uint32_t mpsk_bits_per_symbol(uint32_t m)
{
    switch (m) {
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    default: return 0;
    }
}

HX_EXPORT void mpsk_soft_demap(const float* in, size_t n, float* out, size_t capacity, int32_t m, float sigma2)
{
    uint32_t b = m > 0 ? mpsk_bits_per_symbol(uint32_t(m)) : 0;
    size_t need;
    if (b == 0 || !(sigma2 > 0.0f) || !hx::mul_ok(n, size_t(b), &need) || capacity < need) return;
    cf32 ref[8];
    for (int32_t i = 0; i < m; ++i) ref[i] = point(gray_inverse(uint64_t(i)), m);
    const float inv = 1.0f / sigma2;
    const cf32* x = reinterpret_cast<const cf32*>(in);
    for (size_t i = 0; i < n; ++i) {
        float d0[3] = {FLT_MAX, FLT_MAX, FLT_MAX}, d1[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
        for (int32_t l = 0; l < m; ++l) {
            float dx = x[i].real() - ref[l].real(), dy = x[i].imag() - ref[l].imag();
            float d = dx * dx + dy * dy;
            for (uint32_t t = 0; t < b; ++t) {
                float& slot = ((l >> t) & 1) ? d1[t] : d0[t];
                if (d < slot) slot = d;
            }
        }
        for (uint32_t t = 0; t < b; ++t) out[i * b + t] = (d1[t] - d0[t]) * inv;
    }
}
