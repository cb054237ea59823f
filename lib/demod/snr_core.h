// Symbol SNR estimators (Es/N0 in dB) of demodulated complex symbols:
// data-aided for BPSK with known bits (bit 0 is the point +1, bit 1 the point
// -1; only the low bit of each byte counts) and the blind second- and
// fourth-moment (M2M4) estimator for constant-modulus symbols, each also as a
// series over a centred sliding window.
//
// Results: NaN where no estimate exists. The data-aided estimate is NaN for
// an empty input and also when the measured noise variance is 0 (noise-free
// symbols give no ratio); the M2M4 estimate is NaN for an empty input or no
// power and +infinity when its noise estimate is not positive. All sums run
// in double precision from the single-precision components.
//
// Series: output j applies the estimator to indices max(0, j - h) up to but
// excluding min(N, j + h + 1) with h = floor(window / 2), recomputed from
// scratch for each j (O(n window), so every output rounds exactly like the
// block estimator on its window). For the data-aided series N =
// min(n_sym, n_bits) and outputs N .. n_sym - 1 are NaN.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

HX_EXPORT double snr_data_aided_db(const float* sym, size_t n_sym, const uint8_t* bits, size_t n_bits);
HX_EXPORT double snr_m2m4_db(const float* sym, size_t n);
HX_EXPORT void snr_data_aided_db_series(const float* sym, size_t n_sym, const uint8_t* bits, size_t n_bits,
                                        uint64_t window, double* out);
HX_EXPORT void snr_m2m4_db_series(const float* sym, size_t n, uint64_t window, double* out);

#ifdef __cplusplus
}
#endif
