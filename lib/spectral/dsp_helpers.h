// Stateless spectral helpers: window generators, Kaiser design formulas,
// magnitude in dB, peak picking, occupied bandwidth and the median noise floor.
// Complex inputs are interleaved I/Q (cf32 as float[2], cf64 as double[2]).
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Symmetric windows of n coefficients (end points at 0 and n - 1; n = 1 gives 1).
HX_EXPORT void hann_window(float* w, size_t n);
HX_EXPORT void blackman_harris_window(float* w, size_t n);
HX_EXPORT void kaiser_window(float* w, size_t n, float beta);

// Kaiser shape parameter for a window sidelobe level of `a` dB.
HX_EXPORT double kaiser_beta_for_sidelobe(double a);
// Kaiser shape parameter for an FIR with `a` dB stopband attenuation.
HX_EXPORT double kaiser_beta(double a);
// Taps per phase of an l-fold polyphase Kaiser filter whose transition band
// runs from f1 to f2 (cycles per sample of the low rate); 0 when the count is
// not a representable positive number (l <= 0, f2 == f1, non-finite inputs...).
HX_EXPORT uint32_t kaiser_num_taps(int32_t l, double a, double f1, double f2);
// Equivalent noise bandwidth of a window, in bins.
HX_EXPORT float kaiser_enbw(const float* w, size_t n);

// out[i] = 20 log10(max(floor, |x[i]|)) + offset. NaN magnitudes stay NaN.
HX_EXPORT void magnitude_db_cf32(const float* x, size_t n, float* out, float floor, float offset);
HX_EXPORT void magnitude_db_cf64(const double* x, size_t n, float* out, double floor, float offset);

// Strongest local maxima of an FFT-shifted spectrum (zero frequency at n / 2):
// up to max_peaks {frequency in cycles/sample, level} pairs, highest first.
HX_EXPORT size_t find_peaks_f32(const float* s, size_t n, size_t max_peaks, float* out, float threshold);
// Occupied bandwidth, in units of `span`, holding `fraction` of the total power.
HX_EXPORT double obw_from_power(const double* p, size_t n, double span, double fraction);
// Median of n values (NaN sorts last); 0 for n = 0.
HX_EXPORT double noise_floor_db(const float* x, size_t n);

#ifdef __cplusplus
}

#include <algorithm>

namespace hx {

// The strongest peak of an FFT-shifted spectrum as find_peaks_f32 defines it,
// found by one scan (no candidate table): index, parabolic offset in bins and
// refined level. False when no bin qualifies.
struct Peak {
    size_t index;
    float delta;
    float level;
};
bool best_peak(const float* s, size_t n, float threshold, Peak* out);

// Parabolic refinement of a local maximum v between its neighbours a (left)
// and b (right): writes the vertex offset in bins (within +-0.5) and returns
// the vertex level.
inline float refine_peak(float a, float v, float b, float* delta)
{
    float d = a + b - 2.0f * v;
    float dl = 0.0f;
    if (d != 0.0f) dl = std::clamp(0.5f * (a - b) / d, -0.5f, 0.5f);
    *delta = dl;
    return v + 0.25f * (b - a) * dl;
}

// Up to k (at most kMaxStrongest) strongest peaks as find_peaks_f32 picks and
// orders them, without allocating; returns their count.
constexpr size_t kMaxStrongest = 16;
size_t strongest_peaks(const float* s, size_t n, size_t k, float threshold, Peak* out);

// Median as noise_floor_db defines it, reordering v in place (no copy).
double median_inplace(float* v, size_t n);

// The k-th smallest (0-based, k < n) of n values under the order of
// less_nan_last, by a radix selection on order-preserving keys: linear time,
// no comparisons; `keys` is scratch for n values. v is left untouched.
float select_nth(const float* v, size_t n, size_t k, uint32_t* keys);

// Index of the first largest value (NaN counts as the smallest; 0 when all are NaN).
size_t first_max_index(const float* s, size_t n);

// Orders for sorting float data with NaN after every number (a total order).
inline bool less_nan_last(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a < b); }
inline bool greater_nan_last(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

}  // namespace hx
#endif
