// Detection probability of the power detector: Q_1(sqrt(2 dwell snr_p), sqrt(2 p)).
#include "detection_core.h"

#include <cmath>

HX_EXPORT double det_pd_power(double snr_power, int dwell, double power_threshold)
{
    return marcum_q(1, std::sqrt(2.0 * dwell * snr_power), std::sqrt(2.0 * power_threshold));
}
