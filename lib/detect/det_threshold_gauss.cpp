// Declare threshold of a Gaussian statistic sized by det_dwell_gauss:
// mean * Qinv(pfa) / (Qinv(pfa) - Qinv(pd)), or 0 when undefined.
#include "detection_core.h"

HX_EXPORT double det_threshold_gauss(double mean, double pd, double pfa)
{
    if (!(mean > 0.0 && pfa > 0.0 && pfa < 1.0 && pd > 0.0 && pd < 1.0 && pd > pfa)) return 0.0;
    const double qf = det_q_inv(pfa);
    const double d = qf - det_q_inv(pd);
    if (!(d > 0.0)) return 0.0;
    return mean * qf / d;
}
