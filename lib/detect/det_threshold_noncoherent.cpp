// Threshold eta of a sum of n non-coherent looks with Q_n(0, eta) = pfa:
// doubling bracket, then 100 bisection steps.
#include "detection_core.h"

#include <algorithm>
#include <cmath>
#include <limits>

HX_EXPORT double det_threshold_noncoherent(double pfa, int n_noncoh)
{
    if (n_noncoh < 2) return det_threshold(pfa);
    if (std::isnan(pfa)) return std::numeric_limits<double>::quiet_NaN();
    double hi = std::max(1.0, std::sqrt(-2.0 * std::log(pfa)));
    while (marcum_q(n_noncoh, 0.0, hi) > pfa) {
        hi *= 2.0;
        if (!std::isfinite(hi)) return HUGE_VAL;  // pfa < 0: no threshold is high enough
    }
    double lo = 0.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (marcum_q(n_noncoh, 0.0, mid) > pfa) lo = mid;
        else hi = mid;
    }
    return 0.5 * (lo + hi);
}
