#pragma GCC optimize("no-trapping-math")  // see HX_VECTOR_KERNEL
// Complex spectra to decibels.
#include "dsp_fastmath.h"
#include "dsp_helpers.h"

HX_EXPORT HX_VECTOR_KERNEL void magnitude_db_cf32(const float* x, size_t n, float* out, float floor, float offset)
{
    for (size_t i = 0; i < n; ++i) {
        // |x| through double: no overflow or underflow of the squares.
        double re = x[2 * i], im = x[2 * i + 1];
        float mag = float(std::sqrt(re * re + im * im));
        out[i] = hx::db20_f(mag < floor ? floor : mag) + offset;
    }
}

HX_EXPORT void magnitude_db_cf64(const double* x, size_t n, float* out, double floor, float offset)
{
    for (size_t i = 0; i < n; ++i) {
        double mag = std::hypot(x[2 * i], x[2 * i + 1]);
        out[i] = float(20.0 * std::log10(mag < floor ? floor : mag)) + offset;
    }
}
