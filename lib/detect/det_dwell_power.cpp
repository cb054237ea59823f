// Smallest dwell of the power detector whose detection probability meets pd_min, or -1.
#include "detection_core.h"

HX_EXPORT int det_dwell_power(double snr_power, double pd_min, double pfa, int max_dwell)
{
    const double p = det_threshold_power(pfa);
    return hx::det_smallest_count(max_dwell, pd_min, [&](int d) { return det_pd_power(snr_power, d, p); });
}
