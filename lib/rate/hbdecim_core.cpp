#include "hbdecim_core.h"

#include "dsp_fastmath.h"

using hx::cf32;

namespace {

template <size_t W, bool Sub>
[[gnu::always_inline]] inline void fold_lanes(const float* coef, uint64_t K, uint64_t n, size_t off, const float* x,
                                              float* out)
{
    float acc[W] = {};
    for (uint64_t t = 0; t < K; ++t) {
        const float c = coef[t];
        const float* p = x - off - t;
        const float* q = x - (n - 1 - t);
        for (size_t w = 0; w < W; ++w) {
            if constexpr (Sub) acc[w] += c * (p[w] - q[w]);
            else acc[w] += c * (p[w] + q[w]);
        }
    }
    for (size_t w = 0; w < W; ++w) out[w] = acc[w];
}

template <bool Sub>
[[gnu::always_inline]] inline void fold(const float* coef, uint64_t K, uint64_t n, size_t off, const float* x,
                                        size_t P, float* out)
{
    size_t m = 0;
    for (; m + 16 <= P; m += 16) fold_lanes<16, Sub>(coef, K, n, off, x + m, out + m);
    for (; m + 4 <= P; m += 4) fold_lanes<4, Sub>(coef, K, n, off, x + m, out + m);
    for (; m < P; ++m) fold_lanes<1, Sub>(coef, K, n, off, x + m, out + m);
}


// 0.5 + the sum of the first K given entries (the coefficients hold them
// halved).
template <class D>
double dc_gain(const D* d)
{
    if (!d) return 0.0;
    double s = 0.5;
    for (uint64_t t = 0; t < d->K; ++t) s += 2.0 * double(d->coef[t]);
    return s;
}

}  // namespace

HX_VECTOR_KERNEL void hx::hb_fold_block(const float* coef, uint64_t K, uint64_t n, size_t off, const float* x,
                                        size_t P, bool sub, float* out)
{
    if (sub) fold<true>(coef, K, n, off, x, P, out);
    else fold<false>(coef, K, n, off, x, P, out);
}

// ---- complex in --------------------------------------------------------------------------

HX_OBJECT_SHIMS(hbdecim, hbdecim_t)

HX_EXPORT hbdecim_t* hbdecim_create(uint64_t n, const float* table) { return hbdecim_s::make<hbdecim_s>(n, table); }

HX_EXPORT size_t hbdecim_execute(hbdecim_t* d, const float* in, size_t n_in, float* out, size_t cap)
{
    if (!d || !in || !out) return 0;
    return d->execute(reinterpret_cast<const cf32*>(in), n_in, reinterpret_cast<cf32*>(out), cap);
}

HX_EXPORT size_t hbdecim_execute_max_out(const hbdecim_t* d, size_t n_in) { return d ? d->max_out(n_in) : 0; }
HX_GETTER(hbdecim, hbdecim_t, int32_t, pending, o->st.has_pending)
HX_EXPORT double hbdecim_get_rate(const hbdecim_t*) { return 0.5; }
HX_GETTER(hbdecim, hbdecim_t, uint64_t, num_taps, o->num_taps)
HX_EXPORT double hbdecim_dc_gain(const hbdecim_t* d) { return dc_gain(d); }

// ---- real in ----------------------------------------------------------------------------------

HX_OBJECT_SHIMS(hbdecim_r2c, hbdecim_r2c_t)

HX_EXPORT hbdecim_r2c_t* hbdecim_r2c_create(uint64_t n, const float* table)
{
    return hbdecim_r2c_s::make<hbdecim_r2c_s>(n, table);
}

HX_EXPORT size_t hbdecim_r2c_execute(hbdecim_r2c_t* d, const float* in, size_t n_in, float* out, size_t cap)
{
    if (!d || !in || !out) return 0;
    return d->execute(in, n_in, reinterpret_cast<cf32*>(out), cap);
}

HX_EXPORT size_t hbdecim_r2c_execute_max_out(const hbdecim_r2c_t* d, size_t n_in) { return d ? d->max_out(n_in) : 0; }
HX_GETTER(hbdecim_r2c, hbdecim_r2c_t, int32_t, pending, o->st.has_pending)
HX_EXPORT double hbdecim_r2c_get_rate(const hbdecim_r2c_t*) { return 0.5; }
HX_GETTER(hbdecim_r2c, hbdecim_r2c_t, uint64_t, num_taps, o->num_taps)
