// Consecutive looks of false-alarm probability p_look needed to compound to
// p_target: ceil(ln p_target / ln p_look). Saturates at INT_MAX when the
// target cannot be met (p_look >= 1, p_target <= 0 or NaN).
#include "detection_core.h"

#include <algorithm>
#include <climits>
#include <cmath>

HX_EXPORT int det_verify_count(double p_look, double p_target)
{
    if (p_look <= 0.0 || p_look <= p_target) return 1;
    if (p_look >= 1.0 || !(p_target > 0.0)) return INT_MAX;
    const double n = std::ceil(std::log(p_target) / std::log(p_look) - 1e-9);
    return std::max(1, hx::sat_cast<int>(n));
}
