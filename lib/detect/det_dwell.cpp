// Smallest coherent dwell whose detection probability meets pd_min, or -1.
#include "detection_core.h"

HX_EXPORT int det_dwell(double snr, double pd_min, double pfa, int max_dwell)
{
    const double eta = det_threshold(pfa);
    return hx::det_smallest_count(max_dwell, pd_min, [&](int d) { return det_pd(snr, d, eta); });
}
