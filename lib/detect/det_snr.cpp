// Smallest per-sample amplitude SNR meeting pd_min at a given dwell: doubling
// bracket, then 64 bisection steps. A target that no finite SNR reaches
// (pd_min > 1, dwell <= 0, pfa outside (0, 1]) gives +inf; NaN inputs give NaN.
#include "detection_core.h"

#include <cmath>
#include <limits>

HX_EXPORT double det_snr(int dwell, double pd_min, double pfa)
{
    if (std::isnan(pd_min) || std::isnan(pfa)) return std::numeric_limits<double>::quiet_NaN();
    const double eta = det_threshold(pfa);
    double hi = 1.0;
    while (!(det_pd(hi, dwell, eta) >= pd_min)) {
        hi *= 2.0;
        if (!std::isfinite(hi)) return HUGE_VAL;
    }
    double lo = 0.0;
    for (int i = 0; i < 64; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (det_pd(mid, dwell, eta) >= pd_min) hi = mid;
        else lo = mid;
    }
    return 0.5 * (lo + hi);
}
