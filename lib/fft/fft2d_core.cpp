// 2-D transforms of a row-major rows x cols matrix; the same engine as 1-D.
#include "fft_core.h"

HX_EXPORT fft2d_t* fft2d_create(uint64_t rows, uint64_t cols, int32_t sign, int32_t)
{
    // The row and column counts are range-checked while the plan is built; a zero in either gives
    // a null handle.
    return fft_s::make(rows, cols, true, sign);
}
// Both handle types name the same struct, so the 1-D destroy frees it.
HX_EXPORT void fft2d_destroy(fft2d_t* f) { fft_destroy(f); }
HX_EXPORT void fft2d_reset(fft2d_t*) {}

// Lengths count complex samples over the whole matrix in row order. For 4 x 8, in_len = 20 fills
// two and a half rows and the rest count as zero; capacity = 10 returns row 0 and two results of
// row 1.
HX_EXPORT size_t fft2d_execute_cf32(fft2d_t* f, const float* in, size_t in_len, float* out, size_t capacity)
{
    return fft_execute_cf32(f, in, in_len, out, capacity);
}
HX_EXPORT size_t fft2d_execute_cf64(fft2d_t* f, const double* in, size_t in_len, double* out, size_t capacity)
{
    return fft_execute_cf64(f, in, in_len, out, capacity);
}
HX_EXPORT size_t fft2d_execute_inplace_cf32(fft2d_t* f, const float* in, size_t n, float* out, size_t capacity)
{
    return fft_execute_cf32(f, in, n, out, capacity);
}
HX_EXPORT size_t fft2d_execute_inplace_cf64(fft2d_t* f, const double* in, size_t n, double* out, size_t capacity)
{
    return fft_execute_cf64(f, in, n, out, capacity);
}
HX_EXPORT size_t fft2d_execute_cf32_max_out(const fft2d_t* f) { return f->m; }
HX_EXPORT size_t fft2d_execute_cf64_max_out(const fft2d_t* f) { return f->m; }
HX_EXPORT size_t fft2d_execute_inplace_cf32_max_out(const fft2d_t* f) { return f->m; }
HX_EXPORT size_t fft2d_execute_inplace_cf64_max_out(const fft2d_t* f) { return f->m; }
