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

// True when a block of looks holds no hit (unlocked) or no miss (locked): with
// the run counter at 0 such a block changes nothing and every decision in it
// is the current one.
constexpr size_t kBlock = 16;

inline bool block_has_hit(const double* x, __m128d up)
{
    __m128d any = _mm_setzero_pd();
    for (size_t j = 0; j < kBlock; j += 2) any = _mm_or_pd(any, _mm_cmpgt_pd(_mm_loadu_pd(x + j), up));
    return _mm_movemask_pd(any) != 0;  // a NaN look (= -inf) never hits
}

inline bool block_has_miss(const double* x, __m128d down, __m128d nan_misses)
{
    __m128d any = _mm_setzero_pd();
    for (size_t j = 0; j < kBlock; j += 2) {
        const __m128d v = _mm_loadu_pd(x + j);
        any = _mm_or_pd(any, _mm_or_pd(_mm_cmplt_pd(v, down), _mm_and_pd(_mm_cmpunord_pd(v, v), nan_misses)));
    }
    return _mm_movemask_pd(any) != 0;
}

inline void fill(int32_t* out, int32_t v)
{
    const __m128i w = _mm_set1_epi32(v);
    for (size_t j = 0; j < kBlock; j += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), w);
}

}  // namespace

// The rule of lockdet_step_inline, kept in registers and free of
// data-dependent branches; quiet stretches (no hit while unlocked, no miss
// while locked, nothing counted) are skipped a block at a time.
HX_EXPORT size_t lockdet_steps(lockdet_t* d, const double* x, int32_t* out, size_t n)
{
    const double up = d->up_thresh, down = d->down_thresh;
    const uint32_t n_up = d->n_up, n_down = d->n_down;
    const __m128d up2 = _mm_set1_pd(up), down2 = _mm_set1_pd(down);
    const __m128d nan_misses = _mm_castsi128_pd(_mm_set1_epi32(-HUGE_VAL < down ? -1 : 0));  // NaN = -inf
    uint32_t cnt = d->cnt, locked = d->locked;
    size_t i = 0;
    while (i < n) {
        if (cnt == 0 && n - i >= kBlock &&
            !(locked ? block_has_miss(x + i, down2, nan_misses) : block_has_hit(x + i, up2))) {
            fill(out + i, int32_t(locked));
            i += kBlock;
            continue;
        }
        for (const size_t end = std::min(n, i + kBlock); i < end; ++i) {
            double v = x[i];
            v = v == v ? v : -HUGE_VAL;
            const uint32_t run = locked ? (v < down) : (v > up);  // hit while unlocked, miss while locked
            cnt = run ? cnt + 1 : 0u;
            const uint32_t flip = cnt >= (locked ? n_down : n_up);
            locked ^= flip;
            cnt = flip ? 0u : cnt;
            out[i] = int32_t(locked);
        }
    }
    d->cnt = cnt;
    d->locked = locked;
    return n;
}
