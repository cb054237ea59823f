// Polynomial-phase estimator: frequency and chirp rate of a complex segment
// x[m] = A exp(2 pi i (f m + r m^2 / 2)), m = 0 .. n-1, by a grid of chirp-rate
// hypotheses, each dechirping the Kaiser-windowed segment and taking a
// zero-padded FFT; the strongest spectral peak over the grid gives (f, r).
// Units: f in cycles/sample, r in cycles/sample^2. No running state.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ppe_s ppe_t;

typedef struct ppe_estimate_s {
    double freq_norm;  // cycles per sample
    double rate_norm;  // cycles per sample squared
    double snr_db;     // peak level above the mean of the dB spectrum (a confidence figure)
} ppe_estimate_t;

// Null when max_len < 4, max_rate is negative or not finite (or so large that
// the search's largest angle, 2 max_rate max_len^2 quarter turns, is not),
// a size overflows or an allocation fails.
HX_EXPORT ppe_t* ppe_create(uint64_t max_len, double max_rate);
HX_EXPORT void ppe_destroy(ppe_t* p);
HX_EXPORT void ppe_reset(ppe_t* p);
// x: n interleaved complex64 samples; n outside [4, max_len] gives all zeros.
// A segment without any interior spectral peak (all zeros, or NaN everywhere)
// gives the first hypothesis: freq_norm -0.5, rate_norm -max_rate, snr_db 0.
// One estimator runs one estimate at a time; distinct estimators are independent.
HX_EXPORT ppe_estimate_t ppe_estimate(ppe_t* p, const float* x, size_t n);

// Configuration: longest segment, transform length, rate half-span, number of
// rate hypotheses and their spacing (0 with one hypothesis).
HX_EXPORT uint64_t ppe_get_max_len(const ppe_t* p);
HX_EXPORT uint64_t ppe_get_nfft(const ppe_t* p);
HX_EXPORT double ppe_get_max_rate(const ppe_t* p);
HX_EXPORT uint64_t ppe_get_n_rate(const ppe_t* p);
HX_EXPORT double ppe_get_rate_step(const ppe_t* p);

#ifdef __cplusplus
}
#endif
