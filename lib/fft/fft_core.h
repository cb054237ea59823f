// FFT engine: fixed-size complex transforms in one (fft_*) and two (fft2d_*)
// dimensions. Sign < 0 is forward, >= 0 backward; nothing is scaled. Every
// execute call except the integer ones takes an output capacity: with room for
// the whole transform it writes M = N (or rows*cols) results, otherwise the
// first `capacity` of them. Inputs shorter than M are zero-extended.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fft_s fft_t;
typedef struct fft_s fft2d_t;

HX_EXPORT fft_t* fft_create(uint64_t n, int32_t sign, int32_t unused);
HX_EXPORT void fft_destroy(fft_t* f);
HX_EXPORT void fft_reset(fft_t* f);
HX_EXPORT size_t fft_execute_cf32(fft_t* f, const float* in, size_t in_len, float* out, size_t capacity);
HX_EXPORT size_t fft_execute_cf64(fft_t* f, const double* in, size_t in_len, double* out, size_t capacity);
HX_EXPORT size_t fft_execute_inplace_cf32(fft_t* f, const float* in, size_t n, float* out, size_t capacity);
HX_EXPORT size_t fft_execute_inplace_cf64(fft_t* f, const double* in, size_t n, double* out, size_t capacity);
HX_EXPORT size_t fft_execute_ci16(fft_t* f, const int16_t* in, size_t in_len, float* out);
HX_EXPORT size_t fft_execute_ci8(fft_t* f, const int8_t* in, size_t in_len, float* out);
HX_EXPORT size_t fft_execute_cf32_max_out(const fft_t* f);
HX_EXPORT size_t fft_execute_cf64_max_out(const fft_t* f);
HX_EXPORT size_t fft_execute_inplace_cf32_max_out(const fft_t* f);
HX_EXPORT size_t fft_execute_inplace_cf64_max_out(const fft_t* f);
HX_EXPORT size_t fft_execute_ci16_max_out(const fft_t* f);
HX_EXPORT size_t fft_execute_ci8_max_out(const fft_t* f);

HX_EXPORT fft2d_t* fft2d_create(uint64_t rows, uint64_t cols, int32_t sign, int32_t unused);
HX_EXPORT void fft2d_destroy(fft2d_t* f);
HX_EXPORT void fft2d_reset(fft2d_t* f);
HX_EXPORT size_t fft2d_execute_cf32(fft2d_t* f, const float* in, size_t in_len, float* out, size_t capacity);
HX_EXPORT size_t fft2d_execute_cf64(fft2d_t* f, const double* in, size_t in_len, double* out, size_t capacity);
HX_EXPORT size_t fft2d_execute_inplace_cf32(fft2d_t* f, const float* in, size_t n, float* out, size_t capacity);
HX_EXPORT size_t fft2d_execute_inplace_cf64(fft2d_t* f, const double* in, size_t n, double* out, size_t capacity);
HX_EXPORT size_t fft2d_execute_cf32_max_out(const fft2d_t* f);
HX_EXPORT size_t fft2d_execute_cf64_max_out(const fft2d_t* f);
HX_EXPORT size_t fft2d_execute_inplace_cf32_max_out(const fft2d_t* f);
HX_EXPORT size_t fft2d_execute_inplace_cf64_max_out(const fft2d_t* f);

#ifdef __cplusplus
}

#include "hx_fftw.h"

// One transform object (1-D or 2-D): a plan and the short-output scratch.
struct fft_s {
    struct PlanDeleter {
        void operator()(hx_fftw_plan_t* p) const { hx_fftw_destroy_plan(p); }
    };
    std::unique_ptr<hx_fftw_plan_t, PlanDeleter> plan;
    size_t m = 0;           // samples per transform
    hx::avec<hx::cf64> scratch;  // m elements, for outputs shorter than m

    static fft_s* make(uint64_t rows, uint64_t cols, bool is2d, int32_t sign);

    void transform(const hx::cf32* in, hx::cf32* out)
    {
        hx_fftw_execute_1d_cf32(plan.get(), reinterpret_cast<const float*>(in), reinterpret_cast<float*>(out));
    }
    void transform(const hx::cf64* in, hx::cf64* out)
    {
        hx_fftw_execute_1d(plan.get(), reinterpret_cast<const double*>(in), reinterpret_cast<double*>(out));
    }

    template <class C>
    size_t execute(const C* in, size_t n_in, C* out, size_t capacity);
    template <class I>
    size_t execute_int(const I* in, size_t n_in, float* out, float scale);
};
#endif
