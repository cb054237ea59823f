// Stand-alone lock detector object and its batch form.
#include "lockdet_core.h"

#include <emmintrin.h>

#include <algorithm>
#include <new>

HX_EXPORT void lockdet_init(lockdet_t* d, uint32_t n_up, uint32_t n_down, double up_thresh, double down_thresh)
{
    d->n_up = n_up ? n_up : 1u;
    d->n_down = n_down ? n_down : 1u;
    d->up_thresh = up_thresh;
    d->down_thresh = down_thresh;
}

HX_EXPORT lockdet_t* lockdet_create(uint32_t n_up, uint32_t n_down, double up_thresh, double down_thresh)
{
    lockdet_t* d = new (std::nothrow) lockdet_t{};
    if (d) lockdet_init(d, n_up, n_down, up_thresh, down_thresh);
    return d;
}

HX_OBJECT_SHIMS(lockdet, lockdet_t)

HX_EXPORT void lockdet_configure(lockdet_t* d, uint32_t n_up, uint32_t n_down, double up_thresh,
                                 double down_thresh)
{
    lockdet_init(d, n_up, n_down, up_thresh, down_thresh);
    d->cnt = 0;
}

HX_EXPORT int lockdet_step(lockdet_t* d, double x) { return lockdet_step_inline(d, x); }

namespace {

// Looks are taken a block at a time. While the run counter is 0, the looks
// before the block's first event (a hit while unlocked, a miss while locked)
// change nothing and take the current decision; only the rest of the block
// goes through the rule one by one.
constexpr size_t kBlock = 16;

// Index of the first hit in x[0 .. kBlock), or kBlock. A NaN look (= -inf) never hits.
inline size_t first_hit(const double* x, __m128d up)
{
    __m128d any = _mm_setzero_pd();
    for (size_t j = 0; j < kBlock; j += 2) any = _mm_or_pd(any, _mm_cmpgt_pd(_mm_loadu_pd(x + j), up));
    if (!_mm_movemask_pd(any)) return kBlock;
    size_t j = 0;
    while (!_mm_movemask_pd(_mm_cmpgt_pd(_mm_loadu_pd(x + j), up))) j += 2;
    return j + !(x[j] > _mm_cvtsd_f64(up));
}

// Index of the first miss, or kBlock. A NaN look counts as -inf: a miss unless
// down_thresh is -inf or NaN, and then "not >= down_thresh" is the miss test.
inline size_t first_miss(const double* x, __m128d down, bool nan_misses)
{
    auto miss = [&](__m128d v) { return nan_misses ? _mm_cmpnge_pd(v, down) : _mm_cmplt_pd(v, down); };
    __m128d any = _mm_setzero_pd();
    for (size_t j = 0; j < kBlock; j += 2) any = _mm_or_pd(any, miss(_mm_loadu_pd(x + j)));
    if (!_mm_movemask_pd(any)) return kBlock;
    size_t j = 0;
    int m;
    while (!(m = _mm_movemask_pd(miss(_mm_loadu_pd(x + j))))) j += 2;
    return j + !(m & 1);
}

inline void fill(int32_t* out, int32_t v)
{
    const __m128i w = _mm_set1_epi32(v);
    for (size_t j = 0; j < kBlock; j += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), w);
}

}  // namespace

// The rule of lockdet_step_inline, kept in registers and free of
// data-dependent branches in the one-by-one part.
HX_EXPORT size_t lockdet_steps(lockdet_t* d, const double* x, int32_t* out, size_t n)
{
    const double up = d->up_thresh, down = d->down_thresh;
    const uint32_t n_up = d->n_up, n_down = d->n_down;
    const __m128d up2 = _mm_set1_pd(up), down2 = _mm_set1_pd(down);
    const uint32_t nan_miss = -HUGE_VAL < down;
    uint32_t cnt = d->cnt, locked = d->locked;
    for (size_t i = 0; i < n;) {
        const size_t end = std::min(n, i + kBlock);
        if (cnt == 0 && end - i == kBlock) {
            const size_t quiet = locked ? first_miss(x + i, down2, nan_miss) : first_hit(x + i, up2);
            fill(out + i, int32_t(locked));  // the looks from the event on are rewritten below
            i += quiet;
        }
        for (; i < end; ++i) {
            // Bit arithmetic instead of branches: a noisy metric would mispredict them.
            const double v = x[i];
            const uint32_t hit = v > up;  // a NaN look (= -inf) never hits
            const uint32_t miss = (v < down) | (v != v && nan_miss);
            const uint32_t lmask = 0u - locked;
            const uint32_t run = (hit & ~lmask) | (miss & lmask);
            cnt = (cnt + 1u) & (0u - run);
            const uint32_t flip = cnt >= (n_up ^ ((n_up ^ n_down) & lmask));
            locked ^= flip;
            cnt &= flip - 1u;
            out[i] = int32_t(locked);
        }
    }
    d->cnt = cnt;
    d->locked = locked;
    return n;
}
