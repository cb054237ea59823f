// Upper quantile of the standard normal: eta with Q(eta) = p. Closed-form
// estimate of erfinv(1 - 2p), polished by four Newton steps on erfc(x) = 2p.
#include "detection_core.h"

#include <algorithm>
#include <cmath>

HX_EXPORT double det_q_inv(double p)
{
    if (!(p > 0.0 && p < 1.0)) return 0.0;
    const double a = 1.0 - 2.0 * p;
    const double l = std::log(1.0 - a * a);
    const double c = 4.330746750799873 + 0.5 * l;
    const double mag = std::sqrt(std::max(0.0, std::sqrt(std::max(0.0, c * c - 6.802721088435375 * l)) - c));
    double x = a < 0 ? -mag : (a > 0 ? mag : 0.0);
    for (int i = 0; i < 4; ++i) x += 0.886226925452758 * std::exp(x * x) * (std::erfc(x) - 2.0 * p);
    return std::sqrt(2.0) * x;
}
