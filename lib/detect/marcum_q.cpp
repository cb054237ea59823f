// Generalised Marcum Q function Q_m(a, b) as a Poisson mixture of central
// terms: sum over k of exp(-u) u^k / k! * Q_(m+k)(0, b), u = a^2/2, summed
// outward from the Poisson mode over a window of width 12 sqrt(1 + u) + 60.
#include "detection_core.h"

#include <cmath>
#include <limits>

HX_EXPORT double marcum_q(int m, double a, double b)
{
    if (std::isnan(a) || std::isnan(b) || m < 1) return std::numeric_limits<double>::quiet_NaN();
    if (b <= 0.0) return 1.0;
    if (b == HUGE_VAL) return 0.0;
    // So far above the threshold that the Gaussian approximation gives 1 to 1e-14.
    if (a > b && std::erfc((b - a) / std::sqrt(2.0)) >= 1.99999999999998) return 1.0;
    const double v = 0.5 * b * b;
    if (a < 1e-14) return gammaq(m, v);

    const double u = 0.5 * a * a;
    if (!std::isfinite(u) || !std::isfinite(v)) {
        // Squares beyond the double range: the envelope is a + N(0, 1) shifted by
        // the (2m - 1) / (2a) mean of the other components.
        return 0.5 * std::erfc((b - a - (2.0 * m - 1.0) / (2.0 * a)) / std::sqrt(2.0));
    }
    const int64_t k0 = std::max<int64_t>(0, hx::sat_cast<int64_t>(u + 0.5));
    const int64_t win = hx::sat_cast<int64_t>(12.0 * std::sqrt(1.0 + u)) + 60;
    const double mk0 = double(m) + double(k0);
    const double w0 = std::exp(double(k0) * std::log(u) - std::lgamma(double(k0) + 1.0) - u);
    const double t0 = gammaq(mk0, v);
    double s = w0 * t0;

    // Forward: Q_(n+1)(0, b) = Q_n(0, b) + v^n e^-v / n!.
    double w = w0, t = t0, r = std::exp(mk0 * std::log(v) - std::lgamma(mk0 + 1.0) - v);
    const int64_t k_hi = k0 > INT64_MAX - win ? INT64_MAX : k0 + win;
    for (int64_t k = k0 + 1; k <= k_hi; ++k) {
        t += r;
        w *= u / double(k);
        r *= v / (double(k) + m);
        s += w * t;
        // Weights only shrink from here: once zero (or NaN) nothing more is added.
        if (w * t < 1e-14 * s || !(w > 0.0)) break;
    }

    // Backward from the mode: Q_n(0, b) = Q_(n+1)(0, b) - v^n e^-v / n!.
    w = w0;
    t = t0;
    const int64_t k_lo = std::max<int64_t>(0, k0 - win);
    for (int64_t k = k0 - 1; k >= k_lo; --k) {
        w *= double(k + 1) / u;
        const double mk = double(m) + double(k);
        t = std::max(0.0, t - std::exp(mk * std::log(v) - v - std::lgamma(mk + 1.0)));
        s += w * t;
        if (w * t < 1e-14 * s || !(w > 0.0)) break;
    }
    return s;
}
