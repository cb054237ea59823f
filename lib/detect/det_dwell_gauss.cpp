// Looks a Gaussian statistic of mean `mean` (under H1) and per-look variance
// `var` must average so that a threshold separates pd from pfa.
#include "detection_core.h"

#include <climits>
#include <cmath>

HX_EXPORT int det_dwell_gauss(double mean, double var, double pd, double pfa)
{
    if (!(mean > 0.0 && var > 0.0 && pfa > 0.0 && pfa < 1.0 && pd > 0.0 && pd < 1.0 && pd > pfa)) return -1;
    const double r = (det_q_inv(pfa) - det_q_inv(pd)) / mean;
    const double n = var * r * r;
    if (n < 1.0) return 1;
    if (n > double(INT_MAX)) return INT_MAX;
    return hx::sat_cast<int>(std::ceil(n));
}
