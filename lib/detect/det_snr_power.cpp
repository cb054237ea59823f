// Smallest per-sample power SNR meeting pd_min: the square of the amplitude SNR.
#include "detection_core.h"

HX_EXPORT double det_snr_power(int dwell, double pd_min, double pfa)
{
    const double s = det_snr(dwell, pd_min, pfa);
    return s * s;
}
