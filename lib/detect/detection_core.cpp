// Special functions behind the detection statistics.
#include "detection_core.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kTiny = 1e-300;
constexpr double kEps = 1e-15;
constexpr int kMaxIter = 300;

// Both expansions of Q(a, x) need on the order of sqrt(a) terms when x is
// near a; 300 alone truncates them (and the Marcum Q mode term with them)
// once a reaches the thousands.
inline int64_t gamma_iters(double a)
{
    return kMaxIter + (a > 0.0 ? hx::sat_cast<int64_t>(10.0 * std::sqrt(std::min(a, 1e30))) : 0);
}

inline double not_tiny(double v) { return std::fabs(v) < kTiny ? kTiny : v; }
}  // namespace

double gammaq(double a, double x)
{
    if (x <= 0.0) return 1.0;
    if (x == HUGE_VAL) return 0.0;
    const int64_t iters = gamma_iters(a);
    const double e = std::exp(a * std::log(x) - std::lgamma(a) - x);
    if (x < a + 1.0) {
        double term = 1.0 / a, sum = term;
        for (int64_t i = 1; i <= iters; ++i) {
            term *= x / (a + double(i));
            sum += term;
            if (std::fabs(term) < std::fabs(sum) * kEps) break;
        }
        return 1.0 - sum * e;
    }
    // Modified Lentz evaluation of the continued fraction.
    double b = x - a + 1.0, c = 1.0 / kTiny, d = 1.0 / b, h = d;
    for (int64_t i = 1; i <= iters; ++i) {
        const double an = double(i) * (a - double(i));
        b += 2.0;
        d = not_tiny(an * d + b);
        c = not_tiny(b + an / c);
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < kEps) break;
    }
    return h * e;
}

double betacf(double a, double b, double x)
{
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0, d = 1.0 / not_tiny(1.0 - qab * x / qap), h = d;
    for (int m = 1; m <= kMaxIter; ++m) {
        const int m2 = 2 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));  // even step
        d = 1.0 / not_tiny(1.0 + aa * d);
        c = not_tiny(1.0 + aa / c);
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));  // odd step
        d = 1.0 / not_tiny(1.0 + aa * d);
        c = not_tiny(1.0 + aa / c);
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < kEps) break;
    }
    return h;
}
