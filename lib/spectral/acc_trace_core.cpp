/*
 * Holds one double per bin and folds float frames into it by the rule chosen at creation. fold
 * picks a kernel from the mode and the frame count, which also marks the trace as empty and
 * supplies the mean's divisor. fold checks neither pointer nor length, so the C functions do that
 * before calling it.
 */
#pragma GCC optimize("no-trapping-math")  // see HX_VECTOR_KERNEL
#include "acc_trace_core.h"

#include "dsp_fastmath.h"

#include <algorithm>

namespace {

HX_VECTOR_KERNEL void fold_copy(double* __restrict y, const float* __restrict x, size_t n)
{
    for (size_t j = 0; j < n; ++j) y[j] = x[j];
}

HX_VECTOR_KERNEL void fold_mean(double* __restrict y, const float* __restrict x, size_t n, double k1)
{
    // k1 includes the new frame: a mean of 4 over two frames and a new 10 give 4 + 6/3 = 6,
    // without keeping a sum.
    for (size_t j = 0; j < n; ++j) y[j] += (double(x[j]) - y[j]) / k1;
}

HX_VECTOR_KERNEL void fold_exp(double* __restrict y, const float* __restrict x, size_t n, double a)
{
    for (size_t j = 0; j < n; ++j) y[j] += a * (double(x[j]) - y[j]);
}

// A NaN never replaces a held value; a held NaN (a NaN first frame) gives way
// to the first number.
HX_VECTOR_KERNEL void fold_max(double* __restrict y, const float* __restrict x, size_t n)
{
    for (size_t j = 0; j < n; ++j) {
        double v = x[j], h = y[j];
        // h != h is true only for NaN, so this file must not be built with finite-math
        // assumptions, which let the compiler drop the test.
        y[j] = (v > h || (h != h && v == v)) ? v : h;
    }
}

HX_VECTOR_KERNEL void fold_min(double* __restrict y, const float* __restrict x, size_t n)
{
    for (size_t j = 0; j < n; ++j) {
        double v = x[j], h = y[j];
        y[j] = (v < h || (h != h && v == v)) ? v : h;
    }
}

}  // namespace

std::unique_ptr<acc_trace_s> acc_trace_s::make(uint64_t n, int32_t mode, double alpha)
{
    if (n == 0 || n > hx::kMaxTraceLen || mode < 0 || mode > 3) return nullptr;
    if (mode == ACC_TRACE_EXP && std::isnan(alpha)) return nullptr;
    auto t = hx::try_make<acc_trace_s>();
    if (!t || !hx::try_resize(t->st_.y, size_t(n))) return nullptr;
    t->n_ = size_t(n);
    t->mode_ = mode;
    t->alpha_ = alpha;
    return t;
}

void acc_trace_s::reset()
{
    st_.frames = 0;
    std::fill(st_.y.begin(), st_.y.end(), 0.0);
}

void acc_trace_s::fold(const float* x)
{
    double* y = st_.y.data();
    // The first frame must overwrite the zeros, or a min hold of positive values would stay at 0.
    // An alpha above 1 is treated as a copy, since 1.5 would carry 4 past a new 8 to 10.
    if (st_.frames == 0 || (mode_ == ACC_TRACE_EXP && alpha_ >= 1.0)) fold_copy(y, x, n_);
    else if (mode_ == ACC_TRACE_MEAN) fold_mean(y, x, n_, double(st_.frames) + 1.0);
    else if (mode_ == ACC_TRACE_EXP) fold_exp(y, x, n_, alpha_);
    else if (mode_ == ACC_TRACE_MAX) fold_max(y, x, n_);
    else fold_min(y, x, n_);
    ++st_.frames;
}

// ---- C interface -------------------------------------------------------------------------

HX_OBJECT_SHIMS(acc_trace, acc_trace_t)

HX_EXPORT acc_trace_t* acc_trace_create(uint64_t n, int32_t mode, double alpha)
{
    return acc_trace_s::make(n, mode, alpha).release();
}

HX_EXPORT int acc_trace_accumulate(acc_trace_t* t, const float* frame, size_t len)
{
    // A longer frame is accepted, but only its first n values count.
    if (!t || !frame || len < t->size()) return 0;
    t->fold(frame);
    return 1;
}

HX_EXPORT size_t acc_trace_value(const acc_trace_t* t, float* out, size_t cap)
{
    if (!t || !out || t->empty()) return 0;
    size_t k = std::min(t->size(), cap);
    const double* y = t->values();
    for (size_t j = 0; j < k; ++j) out[j] = float(y[j]);
    return k;
}

HX_EXPORT size_t acc_trace_value_max_out(const acc_trace_t* t) { return t ? t->size() : 0; }

HX_GETTER(acc_trace, acc_trace_t, uint64_t, frames, o->frames())
