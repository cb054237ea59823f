// Plan layer over FFTW3 (planning rigour and wisdom cache: fftw_wisdom.h):
// a double-precision plan for every length and, where
// the length allows, a single-precision (SIMD) plan. Sign < 0 is the forward
// transform exp(-2*pi*i*k*n/N), sign >= 0 the backward one; nothing is scaled.
// Complex samples are interleaved I/Q: cf64 as double[2], cf32 as float[2],
// ci16 and ci8 as int16_t[2] and int8_t[2].
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hx_fftw_plan_s hx_fftw_plan_t;

HX_EXPORT hx_fftw_plan_t* hx_fftw_plan_1d(uint64_t n, int32_t sign);
// `howmany` transforms of length n on contiguous blocks of n samples, run by
// one execute call over n * howmany samples (hx_fftw_execute_1d*).
HX_EXPORT hx_fftw_plan_t* hx_fftw_plan_batch_1d(uint64_t n, uint64_t howmany, int32_t sign);
HX_EXPORT hx_fftw_plan_t* hx_fftw_plan_2d(uint64_t rows, uint64_t cols, int32_t sign);
HX_EXPORT void hx_fftw_destroy_plan(hx_fftw_plan_t* plan);

// Attaches the single-precision plans when every length is a multiple of 16
// with no prime factor above 5; otherwise (or when that fails) single-precision
// input is transformed in double precision. Called by the plan constructors.
HX_EXPORT void hx_fftw_try_single(hx_fftw_plan_t* plan);
// 1 when single-precision input takes the single-precision plans.
HX_EXPORT int hx_fftw_has_single(const hx_fftw_plan_t* plan);

// Whole transforms of the plan's size; `out` may equal `in` where noted.
HX_EXPORT void hx_fftw_execute_1d(hx_fftw_plan_t* plan, const double* in, double* out);      // out may be in
HX_EXPORT void hx_fftw_execute_1d_cf32(hx_fftw_plan_t* plan, const float* in, float* out);   // out may be in
HX_EXPORT void hx_fftw_execute_1d_ci16(hx_fftw_plan_t* plan, const int16_t* in, float* out); // scaled 2^-15
HX_EXPORT void hx_fftw_execute_1d_ci8(hx_fftw_plan_t* plan, const int8_t* in, float* out);   // scaled 2^-7
HX_EXPORT void hx_fftw_execute_2d(hx_fftw_plan_t* plan, const double* in, double* out);      // out may be in
HX_EXPORT void hx_fftw_execute_2d_cf32(hx_fftw_plan_t* plan, const float* in, float* out);   // out may be in

#ifdef __cplusplus
}

namespace hx {
// True when a length may use the single-precision plans.
bool fft_single_length(uint64_t n);

// The one batch facility of the plan layer: `howmany` transforms of length n
// whose elements are `stride` apart and whose starts are `dist` apart, or one
// rows x cols 2-D transform, in single (R = float) or double precision. One
// plan covers the whole batch; an in-place and an out-of-place (input
// preserved) plan are made on 64-byte aligned storage, and run on storage of
// the alignment they were planned with. Any length.
template <class R>
class FftwBatchOf {
public:
    using C = std::complex<R>;
    FftwBatchOf() = default;
    FftwBatchOf(const FftwBatchOf&) = delete;
    FftwBatchOf& operator=(const FftwBatchOf&) = delete;
    ~FftwBatchOf();
    // Planned (with the rigour of fftw_wisdom.h) on temporary 64-byte aligned
    // buffers, so no buffer of the caller is touched; `scratch_a` and
    // `scratch_b` are not used.
    bool plan_rows(size_t n, size_t howmany, size_t stride, size_t dist, int sign, C* scratch_a = nullptr,
                   C* scratch_b = nullptr);
    bool plan_2d(size_t rows, size_t cols, int sign, C* scratch_a = nullptr, C* scratch_b = nullptr);
    void run(C* buf) const;  // in place; buf has the planning alignment
    // Out of place when both buffers have the planning alignment; false
    // (nothing done) otherwise.
    bool run(const C* in, C* out) const;
    // Elements one batch spans: (howmany - 1) * dist + (n - 1) * stride + 1,
    // or rows * cols.
    size_t span() const { return span_; }
    explicit operator bool() const { return ip_ != nullptr; }

private:
    bool make(int rank, const void* dims, int howmany_rank, const void* hdims, size_t span, int sign, C* a, C* b);
    void* ip_ = nullptr;
    void* oop_ = nullptr;
    size_t span_ = 0;
};
extern template class FftwBatchOf<float>;
extern template class FftwBatchOf<double>;
using FftwBatch = FftwBatchOf<float>;
}  // namespace hx
#endif
