// Detection statistics of a coherent correlator envelope in Gaussian noise:
// thresholds from a false-alarm budget, detection probabilities (Rice and
// generalised Marcum Q), dwell / SNR / look-count requirements, Gaussian
// statistic sizing, verification counts and the F-ratio threshold.
//
// Pure functions, no state, no allocation; double precision throughout.
// Conventions: `snr` is a per-sample amplitude SNR, `snr_power` a per-sample
// power SNR (linear); `dwell` and `n_coh` are coherent lengths in samples;
// thresholds are on the envelope normalised to unit noise.
#pragma once

#include "clib_common.h"

// Regularised upper incomplete gamma Q(a, x) (series below a + 1, continued
// fraction above).
double gammaq(double a, double x);
// Continued fraction of the regularised incomplete beta function I_x(a, b).
double betacf(double a, double b, double x);

HX_EXPORT double marcum_q(int m, double a, double b);
HX_EXPORT double det_threshold(double pfa);
HX_EXPORT double det_pd(double snr, int dwell, double threshold);
HX_EXPORT int det_dwell(double snr, double pd_min, double pfa, int max_dwell);
HX_EXPORT double det_snr(int dwell, double pd_min, double pfa);
HX_EXPORT double det_threshold_noncoherent(double pfa, int n_noncoh);
HX_EXPORT double det_q_inv(double p);
HX_EXPORT int det_dwell_gauss(double mean, double var, double pd, double pfa);
HX_EXPORT double det_threshold_gauss(double mean, double pd, double pfa);
HX_EXPORT double det_ema_alpha(double snr_in_db, double snr_out_db);
HX_EXPORT int det_verify_count(double p_look, double p_target);
HX_EXPORT double det_verify_delay(double p_look, int n);
HX_EXPORT double det_threshold_f(double pfa, int n);
HX_EXPORT double det_pd_noncoherent(double snr, int n_coh, int n_noncoh, double threshold);
HX_EXPORT int det_n_noncoh(double snr, int n_coh, double pd_min, double pfa, int max_n_noncoh);
HX_EXPORT double det_threshold_power(double pfa);
HX_EXPORT double det_pd_power(double snr_power, int dwell, double power_threshold);
HX_EXPORT int det_dwell_power(double snr_power, double pd_min, double pfa, int max_dwell);
HX_EXPORT double det_snr_power(int dwell, double pd_min, double pfa);

#ifdef __cplusplus
namespace hx {

// Smallest n in [1, max_n] with pd(n) >= pd_min, for a pd that grows with n;
// -1 when max_n < 1 or even pd(max_n) misses the target (also for NaN).
// Bisection: a logarithmic number of pd evaluations whatever max_n is.
template <class Pd>
inline int det_smallest_count(int max_n, double pd_min, Pd&& pd)
{
    if (max_n < 1 || !(pd(max_n) >= pd_min)) return -1;
    int lo = 1, hi = max_n;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (pd(mid) >= pd_min) {
            if (hi - lo < 2) return mid;
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

}  // namespace hx
#endif
