#pragma GCC optimize("no-trapping-math")  // see HX_VECTOR_KERNEL
#include "fir_decim_core.h"

#include "dsp_fastmath.h"
#include "fir_core.h"

#include <algorithm>
#include <cstring>

using hx::cf32;

namespace {

// The stream of a call is s = history then input; output m sits at position
// b0 + m D of s. Plane r holds s[k D + r] for k = 0, 1, ...; tap j of output m
// reads s[b0 + m D - j] = plane[(b0 - j) mod D][(b0 - j) div D + m], so the
// outputs of one tap are contiguous in one plane. off[j] is that plane's
// start plus (b0 - j) div D, in samples.

// Real taps on planes of interleaved I/Q floats: W outputs (2 W floats) at a
// time, each float lane summing h[j] p[lane] in increasing j (fir_core's
// real-tap order).
using v8f = float __attribute__((vector_size(32)));
#define HX_SPLAT(v) v8f{v, v, v, v, v, v, v, v}

template <size_t W>
[[gnu::always_inline]] inline void real_lanes(const float* h, size_t T, const float* planes, const size_t* off,
                                              size_t m, float* out)
{
    if constexpr (2 * W % 8 == 0) {
        // whole vectors of lanes, held in registers across the taps
        constexpr size_t V = 2 * W / 8;
        v8f acc[V] = {};
        for (size_t j = 0; j < T; ++j) {
            const float hv = h[j];
            const v8f hj = HX_SPLAT(hv);
            const float* p = planes + 2 * (off[j] + m);
            for (size_t v = 0; v < V; ++v) {
                v8f x;
                std::memcpy(&x, p + 8 * v, sizeof x);
                acc[v] += hj * x;
            }
        }
        std::memcpy(out + 2 * m, acc, sizeof acc);
    } else {
        float acc[2 * W] = {};
        for (size_t j = 0; j < T; ++j) {
            const float hj = h[j];
            const float* p = planes + 2 * (off[j] + m);
            for (size_t w = 0; w < 2 * W; ++w) acc[w] += hj * p[w];
        }
        for (size_t w = 0; w < 2 * W; ++w) out[2 * m + w] = acc[w];
    }
}

HX_VECTOR_KERNEL void real_kernel(const float* h, size_t T, const float* planes, const size_t* off, size_t M,
                                  float* out)
{
    size_t m = 0;
    for (; m + 16 <= M; m += 16) real_lanes<16>(h, T, planes, off, m, out);
    for (; m + 4 <= M; m += 4) real_lanes<4>(h, T, planes, off, m, out);
    for (; m < M; ++m) real_lanes<1>(h, T, planes, off, m, out);
}

// Complex taps on split planes (re, im): fir_core's complex-tap products and
// order.
template <size_t W>
[[gnu::always_inline]] inline void cplx_lanes(const float* hr, const float* hi, size_t T, const float* re,
                                              const float* im, const size_t* off, size_t m, float* out)
{
    if constexpr (W % 8 == 0) {
        constexpr size_t V = W / 8;
        v8f ar[V] = {}, ai[V] = {};
        for (size_t j = 0; j < T; ++j) {
            const float av = hr[j], bv = hi[j];
            const v8f a = HX_SPLAT(av), b = HX_SPLAT(bv);
            for (size_t v = 0; v < V; ++v) {
                v8f pr, pq;
                std::memcpy(&pr, re + off[j] + m + 8 * v, sizeof pr);
                std::memcpy(&pq, im + off[j] + m + 8 * v, sizeof pq);
                ar[v] += a * pr - b * pq;
                ai[v] += a * pq + b * pr;
            }
        }
        for (size_t v = 0; v < V; ++v)
            for (size_t w = 0; w < 8; ++w) {
                out[2 * (m + 8 * v + w)] = ar[v][w];
                out[2 * (m + 8 * v + w) + 1] = ai[v][w];
            }
    } else {
        float ar[W] = {}, ai[W] = {};
        for (size_t j = 0; j < T; ++j) {
            const float a = hr[j], b = hi[j];
            const float* pr = re + off[j] + m;
            const float* pq = im + off[j] + m;
            for (size_t w = 0; w < W; ++w) {
                ar[w] += a * pr[w] - b * pq[w];
                ai[w] += a * pq[w] + b * pr[w];
            }
        }
        for (size_t w = 0; w < W; ++w) {
            out[2 * (m + w)] = ar[w];
            out[2 * (m + w) + 1] = ai[w];
        }
    }
}

HX_VECTOR_KERNEL void cplx_kernel(const float* hr, const float* hi, size_t T, const float* re, const float* im,
                                  const size_t* off, size_t M, float* out)
{
    size_t m = 0;
    for (; m + 16 <= M; m += 16) cplx_lanes<16>(hr, hi, T, re, im, off, m, out);
    for (; m + 4 <= M; m += 4) cplx_lanes<4>(hr, hi, T, re, im, off, m, out);
    for (; m < M; ++m) cplx_lanes<1>(hr, hi, T, re, im, off, m, out);
}

}  // namespace

fir_decim_s* fir_decim_s::make(const cf32* taps, const float* taps_real, uint64_t count, uint32_t D)
{
    if ((!taps && !taps_real) || count == 0 || D == 0 || D > 65536) return nullptr;
    size_t blob;
    if (!hx::mul_ok(size_t(count - 1), size_t(8), &blob) || !hx::add_ok(blob, hx::kBlobHeader + 8, &blob) ||
        blob > 0xFFFFFFFFu)
        return nullptr;
    return hx::guarded_create([&]() -> fir_decim_s* {
        auto f = std::make_unique<fir_decim_s>();
        f->num_taps_ = count;
        f->D_ = D;
        f->is_real_ = taps == nullptr;
        hx::fir_store_taps(f->taps_, taps, taps_real, count);
        f->st_.hist.assign(count - 1, cf32{});
        return f.release();
    });
}

void fir_decim_s::reset()
{
    std::fill(st_.hist.begin(), st_.hist.end(), cf32{});
    st_.phase = 0;
}

bool fir_decim_s::execute(const cf32* in, size_t n, cf32* out, size_t* written)
{
    const size_t T = num_taps_, H = T - 1, D = D_;
    const size_t M = max_out(n);
    size_t len, per, floats, offs_at, need;
    // planes of `per` samples each; the tap offsets after them
    if (!hx::add_ok(H, n, &len)) return false;
    per = len / D + 1;
    if (!hx::mul_all(&floats, {per, D, size_t(2)}) || !hx::add_ok(floats, size_t(2), &offs_at) ||
        !hx::add_ok(offs_at, 2 * T + 2, &need))
        return false;
    if (work_.size() < need && !hx::try_resize(work_, need)) return false;
    float* pl = work_.data();
    // lay the stream (history, then input) out in phase planes, plane by plane
    float* im = pl + per * D;
    for (size_t r = 0; r < D; ++r) {
        const size_t base = r * per;
        size_t k = 0, i = r;
        for (; i < H && i < len; i += D, ++k) {
            const cf32 v = st_.hist[i];
            if (is_real_) {
                pl[2 * (base + k)] = v.real();
                pl[2 * (base + k) + 1] = v.imag();
            } else {
                pl[base + k] = v.real();
                im[base + k] = v.imag();
            }
        }
        if (is_real_) {
            float* d = pl + 2 * base;
            const float* x = reinterpret_cast<const float*>(in);
            for (; i < len; i += D, ++k) {
                d[2 * k] = x[2 * (i - H)];
                d[2 * k + 1] = x[2 * (i - H) + 1];
            }
        } else {
            for (; i < len; i += D, ++k) {
                pl[base + k] = in[i - H].real();
                im[base + k] = in[i - H].imag();
            }
        }
    }
    // tap offsets: s[b0 - j] is plane (b0 - j) mod D, element (b0 - j) div D
    size_t* off = reinterpret_cast<size_t*>(pl + ((offs_at + 1) & ~size_t(1)));  // 8-byte aligned
    const size_t b0 = H + st_.phase;
    for (size_t j = 0; j < T; ++j) off[j] = ((b0 - j) % D) * per + (b0 - j) / D;
    // the new history (read before the outputs, which may overwrite the input)
    const size_t tail = len - H;  // = n
    if (M) {
        if (is_real_) real_kernel(taps_.data(), T, pl, off, M, reinterpret_cast<float*>(out));
        else cplx_kernel(taps_.data(), taps_.data() + T, T, pl, im, off, M, reinterpret_cast<float*>(out));
    }
    for (size_t i = 0, k = tail, r = tail % D, q = tail / D; i < H; ++i, ++k) {
        const size_t at = r * per + q;
        st_.hist[i] = is_real_ ? cf32(pl[2 * at], pl[2 * at + 1]) : cf32(pl[at], im[at]);
        if (++r == D) {
            r = 0;
            ++q;
        }
    }
    st_.phase = uint32_t(st_.phase + M * D - n);
    *written = M;
    return true;
}

// ---- C interface -------------------------------------------------------------------------

HX_OBJECT_SHIMS(fir_decim, fir_decim_t)

HX_EXPORT fir_decim_t* fir_decim_create(const float* taps, uint64_t count, uint32_t D)
{
    return taps ? fir_decim_s::make(reinterpret_cast<const cf32*>(taps), nullptr, count, D) : nullptr;
}

HX_EXPORT fir_decim_t* fir_decim_create_real(const float* taps, uint64_t count, uint32_t D)
{
    return taps ? fir_decim_s::make(nullptr, taps, count, D) : nullptr;
}

HX_EXPORT size_t fir_decim_execute(fir_decim_t* f, const float* in, size_t n, float* out, size_t cap)
{
    if (!f || !in || !out || n == 0 || cap < f->max_out(n)) return 0;
    size_t w = 0;
    return f->execute(reinterpret_cast<const cf32*>(in), n, reinterpret_cast<cf32*>(out), &w) ? w : 0;
}

HX_EXPORT size_t fir_decim_execute_max_out(const fir_decim_t* f, size_t n) { return f ? f->max_out(n) : 0; }
HX_GETTER(fir_decim, fir_decim_t, uint64_t, num_taps, o->num_taps())
HX_GETTER(fir_decim, fir_decim_t, uint32_t, decim, o->decim())
HX_GETTER(fir_decim, fir_decim_t, uint32_t, phase, o->phase())
