// Polyphase half-band decimators by 2, built on one half-band table.
//
// hbdecim: complex in, complex out at half the rate (the rate converter's
// half-band stage). hbdecim_r2c: real in, complex out at half the rate, the
// band around a quarter of the input rate moved to zero frequency (the first
// stage of the real-input down-converter).
//
// A decimator made from n table entries uses the first K = n / 2 of them as
// the odd-offset taps of a (4K - 1)-tap half-band filter with centre tap 0.5.
// The input is taken in pairs (x[2m], x[2m+1]); the even- and odd-indexed
// samples go to two rings written twice (at i and i + L) so that L
// consecutive entries are always readable without a wrap test, and each pair
// yields one output from a folded dot product on one ring plus the centre
// tap on the other. An odd sample left at the end of a call is held as
// `pending` and paired with the first sample of the next call.
//
// Capacity: a call writes floor((n_in + pending) / 2) outputs, the bound
// *_execute_max_out gives (never more than n_in, so a caller sizing the
// output by the input count never loses anything). When the capacity runs out
// first (cap 0 included), the call stops after `cap` outputs, holds the next
// input as pending when none is held, and does not use the inputs after it:
// it then used 2 cap - p + 1 inputs (none when cap is 0 and p is 1), p being
// *_get_pending before the call; the caller feeds the rest again.
#pragma once

#include "clib_common.h"

#include <algorithm>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hbdecim_s hbdecim_t;
typedef struct hbdecim_r2c_s hbdecim_r2c_t;

// Null when n is 0, the table is null, a size overflows or an allocation fails.
HX_EXPORT hbdecim_t* hbdecim_create(uint64_t n, const float* table);
HX_EXPORT void hbdecim_destroy(hbdecim_t* d);
HX_EXPORT void hbdecim_reset(hbdecim_t* d);
// in: n_in interleaved complex samples; returns the outputs written.
HX_EXPORT size_t hbdecim_execute(hbdecim_t* d, const float* in, size_t n_in, float* out, size_t cap);
HX_EXPORT size_t hbdecim_execute_max_out(const hbdecim_t* d, size_t n_in);
HX_EXPORT int32_t hbdecim_get_pending(const hbdecim_t* d);
HX_EXPORT double hbdecim_get_rate(const hbdecim_t* d);
HX_EXPORT uint64_t hbdecim_get_num_taps(const hbdecim_t* d);
HX_EXPORT double hbdecim_dc_gain(const hbdecim_t* d);
HX_EXPORT size_t hbdecim_state_bytes(const hbdecim_t* d);
HX_EXPORT void hbdecim_get_state(const hbdecim_t* d, void* dst);
HX_EXPORT int hbdecim_set_state(hbdecim_t* d, const void* blob);

HX_EXPORT hbdecim_r2c_t* hbdecim_r2c_create(uint64_t n, const float* table);
HX_EXPORT void hbdecim_r2c_destroy(hbdecim_r2c_t* d);
HX_EXPORT void hbdecim_r2c_reset(hbdecim_r2c_t* d);
// in: n_in real samples; out: interleaved complex.
HX_EXPORT size_t hbdecim_r2c_execute(hbdecim_r2c_t* d, const float* in, size_t n_in, float* out, size_t cap);
HX_EXPORT size_t hbdecim_r2c_execute_max_out(const hbdecim_r2c_t* d, size_t n_in);
HX_EXPORT int32_t hbdecim_r2c_get_pending(const hbdecim_r2c_t* d);
HX_EXPORT double hbdecim_r2c_get_rate(const hbdecim_r2c_t* d);
HX_EXPORT uint64_t hbdecim_r2c_get_num_taps(const hbdecim_r2c_t* d);
HX_EXPORT size_t hbdecim_r2c_state_bytes(const hbdecim_r2c_t* d);
HX_EXPORT void hbdecim_r2c_get_state(const hbdecim_r2c_t* d, void* dst);
HX_EXPORT int hbdecim_r2c_set_state(hbdecim_r2c_t* d, const void* blob);

#ifdef __cplusplus
}

namespace hx {

// The folded sums of hbdecim's pair() for P consecutive outputs of one plane:
// out[m] = sum over t < K, in increasing t, of coef[t] * (f[off + t] +- f[n - 1
// - t]) (minus when `sub`), where f[j] = x[m - j] (x[0] the newest sample of
// output 0, at least n samples readable before it). Outputs side by side in
// vector lanes, each in pair()'s order: the same bits as pair().
void hb_fold_block(const float* coef, uint64_t K, uint64_t n, size_t off, const float* x, size_t P, bool sub,
                   float* out);

// The library's half-band table (the rate converter's and the real-input
// down-converter's stages are made from its 19 entries).
inline constexpr float HX_HB_FIR[19] = {
    0.001579053234308958f, -0.004675773438066244f, 0.010443178936839104f, -0.020174624398350716f,
    0.035798925906419754f, -0.06086637079715729f,  0.10411340743303299f,  -0.19753780961036682f,
    0.6316009163856506f,   0.6316009163856506f,    -0.19753780961036682f, 0.10411340743303299f,
    -0.06086637079715729f, 0.035798925906419754f,  -0.020174624398350716f, 0.010443178936839104f,
    -0.004675773438066244f, 0.001579053234308958f, 0.0f};

// One decimator: S the sample type of the rings (cf32 or float), R2C the
// real-to-complex kind.
template <class S, bool R2C>
struct HalfbandDecim {
    static constexpr BlobTag kTag = R2C ? BlobTag{{'H', 'B', 'R', '2'}, 1} : BlobTag{{'H', 'B', 'D', 'C'}, 1};

    struct State {
        avec<S> ring_a, ring_b;  // 2 L each
        uint64_t idx_a = 0, idx_b = 0;
        int32_t has_pending = 0;
        S pending{};
        int32_t toggle = 0;  // real-to-complex only
    };

    uint64_t num_taps = 0, K = 0;
    bool even = false;
    float centre_sign = 1.0f;  // real-to-complex only
    avec<float> coef;          // the given entries times 0.5 (times (-1)^t for R2C)
    uint64_t L = 1, mask = 0;
    size_t blob_bytes = 0;
    State st;

    // Builds a D (derived from this type); null on invalid arguments, a size
    // that overflows or allocation failure.
    template <class D>
    static D* make(uint64_t n, const float* table)
    {
        if (n == 0 || !table || n > (uint64_t(1) << 40)) return nullptr;
        uint64_t len = n == 1 ? 1 : 2;
        while (len < n) len <<= 1;
        size_t ring, blob;
        if (!mul_all(&ring, {size_t(len), 2, sizeof(S)}) || !mul_all(&blob, {ring, 2}) ||
            !add_ok(blob, size_t(44), &blob) || blob > 0xFFFFFFFFu)
            return nullptr;
        return guarded_create([&]() -> D* {
            auto d = std::make_unique<D>();
            d->num_taps = n;
            d->K = n / 2;
            d->even = n % 2 == 0;
            if constexpr (R2C) d->centre_sign = d->even ? ((n & 3) == 2 ? 1.0f : -1.0f) : (((n - 1) & 2) ? -1.0f : 1.0f);
            d->coef.resize(n);
            for (uint64_t t = 0; t < n; ++t) d->coef[t] = (R2C && (t & 1) ? -0.5f : 0.5f) * table[t];
            d->L = len;
            d->mask = len - 1;
            d->blob_bytes = blob;
            d->st.ring_a.assign(2 * len, S{});
            d->st.ring_b.assign(2 * len, S{});
            return d.release();
        });
    }

    void reset()
    {
        std::fill(st.ring_a.begin(), st.ring_a.end(), S{});
        std::fill(st.ring_b.begin(), st.ring_b.end(), S{});
        st.idx_a = st.idx_b = 0;
        st.has_pending = 0;
        st.pending = S{};
        st.toggle = 0;
    }

    size_t max_out(size_t n_in) const { return (n_in >> 1) + ((n_in & 1) & uint32_t(st.has_pending)); }

    size_t state_bytes() const { return blob_bytes; }
    void save(BlobWriter& w) const
    {
        w.put(st.idx_a);
        w.put(st.idx_b);
        w.put(st.has_pending);
        w.put(st.pending);
        if constexpr (R2C) w.put(st.toggle);
        w.vec(st.ring_a);
        w.vec(st.ring_b);
    }
    bool load(BlobReader& r, State& s) const
    {
        r.get(s.idx_a);
        r.get(s.idx_b);
        r.get(s.has_pending);
        r.get(s.pending);
        if constexpr (R2C) r.get(s.toggle);
        r.vec(s.ring_a);
        r.vec(s.ring_b);
        // positions are used masked; the flags are written as 0 or 1
        return r.require(uint32_t(s.has_pending) <= 1 && uint32_t(s.toggle) <= 1);
    }
    State& state() { return st; }
    const State& state() const { return st; }

    // Pushes one pair and returns its output.
    cf32 pair(S x0, S x1)
    {
        st.idx_a = (st.idx_a - 1) & mask;
        st.ring_a[st.idx_a] = st.ring_a[st.idx_a + L] = x0;
        st.idx_b = (st.idx_b - 1) & mask;
        st.ring_b[st.idx_b] = st.ring_b[st.idx_b + L] = x1;
        const S* a = st.ring_a.data() + st.idx_a;
        const S* b = st.ring_b.data() + st.idx_b;
        const uint64_t n = num_taps;
        // odd n: folded on b, centre on a; even n: folded on a, centre on b
        const S* f = even ? a : b;
        const size_t off = even ? 0 : 1;
        const S centre = even ? b[K] : a[K];
        S acc{};
        for (uint64_t t = 0; t < K; ++t) {
            if constexpr (R2C) acc += coef[t] * (f[off + t] - f[n - 1 - t]);
            else acc += coef[t] * (f[off + t] + f[n - 1 - t]);
        }
        if constexpr (R2C) {
            const float c = centre_sign * 0.5f * centre;
            const cf32 y = even ? cf32(acc, c) : cf32(c, acc);
            const float s = st.toggle ? -2.0f : 2.0f;
            st.toggle ^= 1;
            return cf32(s * y.real(), s * y.imag());
        } else {
            return acc + 0.5f * centre;
        }
    }

    // Pairs of a block go through hb_fold_block (outputs side by side, each
    // summed exactly as pair() sums it) when the rings are this short.
    static constexpr uint64_t kBlockRing = 256;
    static constexpr size_t kBlockPairs = 256, kMinBlock = 8;

    // Plane p (0 = real, 1 = imaginary; real samples: 0) of a ring entry.
    static float part(const S& v, int p)
    {
        if constexpr (R2C) return v;
        else return p ? v.imag() : v.real();
    }

    // `pairs` pairs of `in` through pair()'s arithmetic, a chunk at a time:
    // the rings' newest L entries and the chunk's samples laid out oldest
    // first in planes, the outputs formed side by side, then the rings left
    // as pair() would leave them.
    void block(const S* in, size_t pairs, cf32* out)
    {
        constexpr int planes = R2C ? 1 : 2;
        constexpr size_t span = kBlockRing + kBlockPairs;
        float A[planes][span], B[planes][span], F[planes][kBlockPairs];
        const size_t l = size_t(L);
        for (size_t done = 0; done < pairs;) {
            const size_t P = std::min(kBlockPairs, pairs - done);
            const S* x = in + 2 * done;
            const S* ra = st.ring_a.data() + (st.idx_a & mask);  // a restored position may be unmasked
            const S* rb = st.ring_b.data() + (st.idx_b & mask);
            for (int p = 0; p < planes; ++p) {
                for (size_t j = 0; j < l; ++j) {
                    A[p][l - 1 - j] = part(ra[j], p);
                    B[p][l - 1 - j] = part(rb[j], p);
                }
                for (size_t m = 0; m < P; ++m) {
                    A[p][l + m] = part(x[2 * m], p);
                    B[p][l + m] = part(x[2 * m + 1], p);
                }
                // odd n: folded on b, centre on a; even n: folded on a, centre on b
                hb_fold_block(coef.data(), K, num_taps, even ? 0 : 1, (even ? A[p] : B[p]) + l, P, R2C, F[p]);
            }
            const float* C0 = (even ? B[0] : A[0]) + l - K;
            for (size_t m = 0; m < P; ++m) {
                if constexpr (R2C) {
                    const float c = centre_sign * 0.5f * C0[m];
                    const cf32 y = even ? cf32(F[0][m], c) : cf32(c, F[0][m]);
                    const float sg = st.toggle ? -2.0f : 2.0f;
                    st.toggle ^= 1;
                    out[done + m] = cf32(sg * y.real(), sg * y.imag());
                } else {
                    const float* C1 = (even ? B[1] : A[1]) + l - K;
                    out[done + m] = cf32(F[0][m], F[1][m]) + 0.5f * cf32(C0[m], C1[m]);
                }
            }
            st.idx_a = (st.idx_a - P) & mask;
            st.idx_b = (st.idx_b - P) & mask;
            for (size_t j = 0; j < l; ++j) {
                S a, b;
                if constexpr (R2C) {
                    a = A[0][l + P - 1 - j];
                    b = B[0][l + P - 1 - j];
                } else {
                    a = S(A[0][l + P - 1 - j], A[1][l + P - 1 - j]);
                    b = S(B[0][l + P - 1 - j], B[1][l + P - 1 - j]);
                }
                const size_t ka = (st.idx_a + j) & mask, kb = (st.idx_b + j) & mask;
                st.ring_a[ka] = st.ring_a[ka + l] = a;
                st.ring_b[kb] = st.ring_b[kb + l] = b;
            }
            done += P;
        }
    }

    size_t execute(const S* in, size_t n_in, cf32* out, size_t cap)
    {
        if (n_in == 0) return 0;
        size_t i = 0, w = 0;
        if (st.has_pending) {
            if (cap == 0) return 0;
            out[w++] = pair(st.pending, in[0]);
            st.has_pending = 0;
            i = 1;
        }
        const size_t pairs = std::min((n_in - i) / 2, cap - w);
        if (L <= kBlockRing && pairs >= kMinBlock) {
            block(in + i, pairs, out + w);
            i += 2 * pairs;
            w += pairs;
        }
        for (; n_in - i >= 2 && w < cap; i += 2) out[w++] = pair(in[i], in[i + 1]);
        if (i < n_in) {
            st.pending = in[i];
            st.has_pending = 1;
        }
        return w;
    }
};

}  // namespace hx

struct hbdecim_s : hx::HalfbandDecim<hx::cf32, false> {};
struct hbdecim_r2c_s : hx::HalfbandDecim<float, true> {};
#endif
