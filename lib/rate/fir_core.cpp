#pragma GCC optimize("no-trapping-math")  // see HX_VECTOR_KERNEL
#include "fir_core.h"

#include "dsp_fastmath.h"

#include <algorithm>

using hx::cf32;

namespace {

// The kernels compute W consecutive outputs at a time, the accumulators held
// in registers, the vector lanes running over outputs: each output still sums
// its products in increasing tap order, so every block length and every
// instruction set gives the same bits.

// Real taps over interleaved floats: float lane i of the output is
// sum_j h[j] s[i + 2 (T - 1 - j)].
template <size_t W>
[[gnu::always_inline]] inline void real_block(const float* h, size_t T, const float* s, float* out)
{
    float acc[W] = {};
    for (size_t j = 0; j < T; ++j) {
        const float hj = h[j];
        const float* p = s + 2 * (T - 1 - j);
        for (size_t w = 0; w < W; ++w) acc[w] += hj * p[w];
    }
    for (size_t w = 0; w < W; ++w) out[w] = acc[w];
}

HX_VECTOR_KERNEL void real_kernel(const float* h, size_t T, const float* s, float* out, size_t nf)
{
    size_t i = 0;
    for (; i + 32 <= nf; i += 32) real_block<32>(h, T, s + i, out + i);
    for (; i + 8 <= nf; i += 8) real_block<8>(h, T, s + i, out + i);
    for (; i < nf; ++i) real_block<1>(h, T, s + i, out + i);
}

// Complex taps over split planes r (real) and q (imaginary); the output is
// interleaved. Each product is the plain complex product, added whole.
template <size_t W>
[[gnu::always_inline]] inline void cplx_block(const float* hr, const float* hi, size_t T, const float* r,
                                              const float* q, float* out)
{
    float ar[W] = {}, ai[W] = {};
    for (size_t j = 0; j < T; ++j) {
        const float a = hr[j], b = hi[j];
        const float* pr = r + (T - 1 - j);
        const float* pq = q + (T - 1 - j);
        for (size_t w = 0; w < W; ++w) {
            ar[w] += a * pr[w] - b * pq[w];
            ai[w] += a * pq[w] + b * pr[w];
        }
    }
    for (size_t w = 0; w < W; ++w) {
        out[2 * w] = ar[w];
        out[2 * w + 1] = ai[w];
    }
}

HX_VECTOR_KERNEL void cplx_kernel(const float* hr, const float* hi, size_t T, const float* r, const float* q,
                                  float* out, size_t n)
{
    size_t k = 0;
    for (; k + 16 <= n; k += 16) cplx_block<16>(hr, hi, T, r + k, q + k, out + 2 * k);
    for (; k + 4 <= n; k += 4) cplx_block<4>(hr, hi, T, r + k, q + k, out + 2 * k);
    for (; k < n; ++k) cplx_block<1>(hr, hi, T, r + k, q + k, out + 2 * k);
}

}  // namespace

fir_s* fir_s::make(const cf32* taps, const float* taps_real, uint64_t count)
{
    if ((!taps && !taps_real) || count == 0) return nullptr;
    size_t blob;
    if (!hx::mul_ok(size_t(count - 1), size_t(8), &blob) || !hx::add_ok(blob, hx::kBlobHeader, &blob) ||
        blob > 0xFFFFFFFFu)
        return nullptr;
    return hx::guarded_create([&]() -> fir_s* {
        auto f = std::make_unique<fir_s>();
        f->num_taps_ = count;
        f->is_real_ = taps == nullptr;
        hx::fir_store_taps(f->taps_, taps, taps_real, count);
        f->st_.hist.assign(count - 1, cf32{});
        return f.release();
    });
}

void fir_s::reset() { std::fill(st_.hist.begin(), st_.hist.end(), cf32{}); }

double fir_s::dc_gain() const
{
    double s = 0.0;
    for (size_t j = 0; j < num_taps_; ++j) s += double(taps_[j]);  // real taps or the real parts
    return s;
}

bool fir_s::execute(const cf32* in, size_t n, cf32* out)
{
    const size_t T = num_taps_, H = T - 1;
    size_t need;
    if (!hx::add_ok(H, n, &need)) return false;
    if (need > scratch_cap_) {
        // contents need not be kept: the history is copied in below
        hx::avec<float> a, b;
        size_t floats;
        if (!hx::mul_ok(need, size_t(2), &floats)) return false;
        if (is_real()) {
            if (!hx::try_resize(a, floats)) return false;
        } else if (!hx::try_resize(a, need) || !hx::try_resize(b, need)) {
            return false;
        }
        scratch_.swap(a);
        scratch_im_.swap(b);
        scratch_cap_ = need;
    }
    const cf32* hist = st_.hist.data();
    if (is_real()) {
        float* s = scratch_.data();
        std::copy(hist, hist + H, reinterpret_cast<cf32*>(s));
        std::copy(in, in + n, reinterpret_cast<cf32*>(s) + H);
        real_kernel(taps_.data(), T, s, reinterpret_cast<float*>(out), 2 * n);
        std::copy(reinterpret_cast<cf32*>(s) + n, reinterpret_cast<cf32*>(s) + n + H, st_.hist.data());
    } else {
        float *r = scratch_.data(), *q = scratch_im_.data();
        for (size_t i = 0; i < H; ++i) {
            r[i] = hist[i].real();
            q[i] = hist[i].imag();
        }
        for (size_t i = 0; i < n; ++i) {
            r[H + i] = in[i].real();
            q[H + i] = in[i].imag();
        }
        cplx_kernel(taps_.data(), taps_.data() + T, T, r, q, reinterpret_cast<float*>(out), n);
        for (size_t i = 0; i < H; ++i) st_.hist[i] = cf32(r[n + i], q[n + i]);
    }
    return true;
}

// ---- C interface -------------------------------------------------------------------------

HX_OBJECT_SHIMS(fir, fir_t)

HX_EXPORT fir_t* fir_create(const float* taps, uint64_t count)
{
    return taps ? fir_s::make(reinterpret_cast<const cf32*>(taps), nullptr, count) : nullptr;
}

HX_EXPORT fir_t* fir_create_real(const float* taps, uint64_t count)
{
    return taps ? fir_s::make(nullptr, taps, count) : nullptr;
}

HX_EXPORT size_t fir_execute(fir_t* f, const float* in, size_t n, float* out)
{
    if (!f || !in || !out || n == 0) return 0;
    return f->execute(reinterpret_cast<const cf32*>(in), n, reinterpret_cast<cf32*>(out)) ? n : 0;
}

HX_EXPORT size_t fir_execute_max_out(const fir_t*) { return 0; }
HX_EXPORT double fir_dc_gain(const fir_t* f) { return f ? f->dc_gain() : 0.0; }
HX_GETTER(fir, fir_t, uint64_t, num_taps, o->num_taps())
HX_GETTER(fir, fir_t, int32_t, is_real, o->is_real())
