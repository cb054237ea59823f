// Coefficient of an exponential moving average that lifts a DC level in
// noise from snr_in_db to snr_out_db: 2 s_in / (s_in + s_out), 1 when no gain is needed.
#include "detection_core.h"

#include <cmath>

HX_EXPORT double det_ema_alpha(double snr_in_db, double snr_out_db)
{
    const double s_in = std::pow(10.0, snr_in_db / 10.0);
    const double s_out = std::pow(10.0, snr_out_db / 10.0);
    if (s_in >= s_out) return 1.0;
    return 2.0 * s_in / (s_in + s_out);
}
