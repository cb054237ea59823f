// Window generators and Kaiser design formulas.
#include "dsp_helpers.h"

#include <cmath>

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// Modified Bessel function of order 0 by its power series: terms from k = 1
// while the last one is not below 1e-15 of the running sum, at most 40 terms.
double bessel_i0(double z)
{
    double half = 0.5 * z, term = 1.0, sum = 1.0;
    for (int k = 1; k <= 40; ++k) {
        double f = half / k;
        term *= f * f;
        sum += term;
        if (term < 1e-15 * sum) break;
    }
    return sum;
}

// Fills a symmetric window from f(t) with t = 2 pi j / (n - 1).
template <class F>
void symmetric_cosine_window(float* w, size_t n, F f)
{
    if (n == 0) return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    double step = kTwoPi / double(n - 1);
    for (size_t j = 0; j < n; ++j) w[j] = f(step * double(j));
}

}  // namespace

HX_EXPORT void hann_window(float* w, size_t n)
{
    symmetric_cosine_window(w, n, [](double t) { return 0.5f * (1.0f - float(std::cos(t))); });
}

HX_EXPORT void blackman_harris_window(float* w, size_t n)
{
    symmetric_cosine_window(w, n, [](double t) {
        return float(0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2.0 * t) - 0.01168 * std::cos(3.0 * t));
    });
}

HX_EXPORT void kaiser_window(float* w, size_t n, float beta)
{
    if (n == 0) return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    double b = beta, norm = bessel_i0(b), den = double(n - 1);
    for (size_t j = 0; j < n; ++j) {
        double x = 2.0 * double(j) / den - 1.0;
        double r = 1.0 - x * x;
        w[j] = float(bessel_i0(b * std::sqrt(r > 0.0 ? r : 0.0)) / norm);
    }
}

HX_EXPORT double kaiser_beta_for_sidelobe(double a)
{
    if (a > 60.0) return 0.12438 * (a + 6.3);
    if (a > 13.26) return 0.76609 * std::pow(a - 13.26, 0.4) + 0.09834 * (a - 13.26);
    return 0.0;
}

HX_EXPORT double kaiser_beta(double a)
{
    if (a > 50.0) return 0.1102 * (a - 8.7);
    if (a >= 21.0) return 0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
    return 0.0;
}

HX_EXPORT uint32_t kaiser_num_taps(int32_t l, double a, double f1, double f2)
{
    if (l <= 0) return 0;
    // 1 / (2.285 * 2 pi)
    double taps = (a - 8.0) * 0.06965205386953845 / (f2 - f1) * double(l) + 1.0;
    // A count that is negative, not finite or too large for the result is
    // reported with the invalid marker rather than converted.
    if (!hx::finite_in(taps, 0.0, 4294967296.0 * double(l))) return 0;
    uint64_t t = uint64_t(taps) | 1u;
    uint64_t per_phase = t / uint64_t(l) + 1u;
    return per_phase > 0xFFFFFFFFu ? 0 : uint32_t(per_phase);
}

HX_EXPORT float kaiser_enbw(const float* w, size_t n)
{
    double s1 = 0.0, s2 = 0.0;
    for (size_t j = 0; j < n; ++j) {
        s1 += w[j];
        s2 += double(w[j]) * w[j];
    }
    return float(double(n) * s2 / (s1 * s1));
}
