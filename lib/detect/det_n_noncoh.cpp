// Smallest number of non-coherent looks meeting pd_min at a fixed coherent
// length, the threshold re-sized for every candidate look count; -1 when
// max_n_noncoh looks are not enough.
#include "detection_core.h"

HX_EXPORT int det_n_noncoh(double snr, int n_coh, double pd_min, double pfa, int max_n_noncoh)
{
    return hx::det_smallest_count(max_n_noncoh, pd_min, [&](int n) {
        return det_pd_noncoherent(snr, n_coh, n, det_threshold_noncoherent(pfa, n));
    });
}
