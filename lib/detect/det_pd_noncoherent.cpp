// Detection probability of n_noncoh non-coherently summed looks of n_coh samples.
#include "detection_core.h"

#include <cmath>

HX_EXPORT double det_pd_noncoherent(double snr, int n_coh, int n_noncoh, double threshold)
{
    return marcum_q(n_noncoh, std::sqrt(2.0 * double(n_coh) * double(n_noncoh)) * snr, threshold);
}
