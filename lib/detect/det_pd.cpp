// Detection probability of the coherent envelope detector: Q_1(sqrt(2 dwell) snr, threshold).
#include "detection_core.h"

#include <cmath>

HX_EXPORT double det_pd(double snr, int dwell, double threshold)
{
    return marcum_q(1, std::sqrt(2.0 * dwell) * snr, threshold);
}
