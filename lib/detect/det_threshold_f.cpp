// Upper-pfa quantile g of the F(n, n) law: with y = 1/(1 + g), bisection of
// I_y(n/2, n/2) = pfa on (0, 1) for 200 steps; 0 outside the domain.
#include "detection_core.h"

#include <cmath>

HX_EXPORT double det_threshold_f(double pfa, int n)
{
    if (!(pfa > 0.0 && pfa < 1.0) || n < 1) return 0.0;
    const double h = 0.5 * n;
    const double lnorm = std::lgamma(double(n)) - 2.0 * std::lgamma(h);
    auto ibeta = [&](double y) {
        const double bt = std::exp(lnorm + h * (std::log(y) + std::log(1.0 - y)));
        if (y < (h + 1.0) / (n + 2.0)) return bt * betacf(h, h, y) / h;
        return 1.0 - bt * betacf(h, h, 1.0 - y) / h;
    };
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (mid >= 1.0 || ibeta(mid) >= pfa) hi = mid;
        else lo = mid;
    }
    const double y = 0.5 * (lo + hi);
    return (1.0 - y) / y;
}
