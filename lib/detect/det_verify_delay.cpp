// Expected number of looks until a run of n consecutive successes of
// probability p_look completes: (1 - p^n) / (p^n (1 - p)).
#include "detection_core.h"

#include <cmath>

HX_EXPORT double det_verify_delay(double p_look, int n)
{
    if (n < 1) n = 1;
    if (p_look >= 1.0) return double(n);
    if (p_look <= 0.0) return HUGE_VAL;
    const double nl = n * std::log(p_look);
    return std::expm1(nl) / ((p_look - 1.0) * std::exp(nl));
}
