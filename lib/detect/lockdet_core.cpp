// Stand-alone lock detector object and its batch form.
#include "lockdet_core.h"

#include <immintrin.h>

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

// An event is a hit while unlocked or a miss while locked. With thresholds in
// the other order (below) looks are taken a block (one cache line of
// decisions) at a time: a block without events, entered with no run under
// way, changes nothing, and every decision in it is the current one; the other
// blocks go through the rule one look at a time from their first event.
//
// The comparisons come as functions of two looks. A NaN look counts as -inf:
// it never hits, and it misses unless down_thresh is -inf or NaN, when "not
// >= down_thresh" is exactly the miss test.
constexpr size_t kBlock = 16;

// True when the block holds an event.
template <class Cmp>
inline bool any_event(const double* x, Cmp cmp)
{
    __m128d any = _mm_setzero_pd();
    for (size_t j = 0; j < kBlock; j += 2) any = _mm_or_pd(any, cmp(_mm_loadu_pd(x + j)));
    return _mm_movemask_pd(any) != 0;
}

// Event mask of a block: bit j set when look j is an event.
template <class Cmp>
inline uint32_t event_mask(const double* x, Cmp cmp)
{
    uint32_t m = 0;
    for (size_t j = 0; j < kBlock; j += 2) m |= uint32_t(_mm_movemask_pd(cmp(_mm_loadu_pd(x + j)))) << j;
    return m;
}

// Index of the first event of a block, or kBlock when there is none.
template <class Cmp>
inline size_t first_event(const double* x, Cmp cmp)
{
    return any_event(x, cmp) ? size_t(__builtin_ctz(event_mask(x, cmp))) : kBlock;
}

// Streaming stores (no read of the destination lines first) when the output
// is large and aligned: most of a long run is written this way.
inline void fill(int32_t* out, int32_t v, bool stream)
{
    const __m128i w = _mm_set1_epi32(v);
    if (stream)
        for (size_t j = 0; j < kBlock; j += 4) _mm_stream_si128(reinterpret_cast<__m128i*>(out + j), w);
    else
        for (size_t j = 0; j < kBlock; j += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), w);
}

// ---- ordered thresholds ---------------------------------------------------------------
//
// With up_thresh >= down_thresh (or a NaN threshold) no look is both a hit and
// a miss, so the decision only changes where a run of consecutive events (hits
// while unlocked, misses while locked) reaches its count, and the run of the
// other kind is then 0 (a declaring look is no miss, a dropping look no hit).
// The looks are therefore searched for the next such place, 64 at a time by
// event masks, and the decisions up to it written in one fill.

constexpr size_t kChunk = 64;

// Bit b set when looks b .. b + need - 1 (1 <= need <= 64) are all events.
inline uint64_t runs_of(uint64_t m, uint64_t need)
{
    for (uint64_t k = 1; k < need && m;) {
        uint64_t s = std::min(k, need - k);
        m &= m >> s;
        k += s;
    }
    return m;
}

// Event mask of kChunk looks for the test `v > t` (hits), `v < t` or `!(v >= t)`
// (misses; the latter when a NaN look is a miss).
enum class Test { Above, Below, NotAtLeast };

template <Test T>
inline uint64_t mask_sse2(const double* x, double t)
{
    const __m128d tv = _mm_set1_pd(t);
    uint64_t m = 0;
    for (size_t j = 0; j < kChunk; j += 2) {
        __m128d v = _mm_loadu_pd(x + j);
        __m128d c = T == Test::Above ? _mm_cmpgt_pd(v, tv) : T == Test::Below ? _mm_cmplt_pd(v, tv) : _mm_cmpnge_pd(v, tv);
        m |= uint64_t(_mm_movemask_pd(c)) << j;
    }
    return m;
}

template <Test T>
__attribute__((target("avx2"))) inline uint64_t mask_avx2(const double* x, double t)
{
    const __m256d tv = _mm256_set1_pd(t);
    constexpr int pred = T == Test::Above ? _CMP_GT_OQ : T == Test::Below ? _CMP_LT_OQ : _CMP_NGE_UQ;
    uint64_t m = 0;
    for (size_t j = 0; j < kChunk; j += 8) {
        uint64_t a = uint64_t(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(x + j), tv, pred)));
        uint64_t b = uint64_t(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(x + j + 4), tv, pred)));
        m |= (a | b << 4) << j;
    }
    return m;
}

template <Test T>
inline bool event(double v, double t)
{
    return T == Test::Above ? v > t : T == Test::Below ? v < t : !(v >= t);
}

// First index p in [i, n) where the run of events, `run` (< need) of them
// carried in before i, reaches `need`; n when there is none, with the run at
// the end in *run.
template <Test T, bool Avx2>
[[gnu::always_inline]] inline size_t next_change(const double* x, size_t i, size_t n, double t, uint64_t need,
                                                 uint64_t* run)
{
    uint64_t r = *run;
    for (; n - i >= kChunk; i += kChunk) {
        uint64_t m;
        if constexpr (Avx2) m = mask_avx2<T>(x + i, t);
        else m = mask_sse2<T>(x + i, t);
        const uint64_t lead = m == ~uint64_t(0) ? kChunk : uint64_t(__builtin_ctzll(~m));
        if (r + lead >= need) return i + (need - r - 1);
        if (need <= kChunk)
            if (uint64_t starts = runs_of(m, need)) return i + uint64_t(__builtin_ctzll(starts)) + need - 1;
        r = m == ~uint64_t(0) ? r + kChunk : uint64_t(__builtin_clzll(~m));
    }
    for (; i < n; ++i) {
        r = event<T>(x[i], t) ? r + 1 : 0;
        if (r >= need) return i;
    }
    *run = r;
    return n;
}

// out[0 .. len) = v; when asked, whole cache lines by streaming stores (a
// line is never both streamed and written normally).
inline void fill_span(int32_t* out, size_t len, int32_t v, bool stream)
{
    size_t j = 0;
    if (stream) {
        size_t head = (hx::kAlign - reinterpret_cast<uintptr_t>(out) % hx::kAlign) % hx::kAlign / sizeof(int32_t);
        if (len >= head + kBlock) {
            std::fill(out, out + head, v);
            const __m128i w = _mm_set1_epi32(v);
            for (j = head; j + kBlock <= len; j += kBlock)
                for (size_t k = 0; k < kBlock; k += 4) _mm_stream_si128(reinterpret_cast<__m128i*>(out + j + k), w);
        }
    }
    std::fill(out + j, out + len, v);
}

template <bool Avx2>
[[gnu::always_inline]] inline size_t steps_ordered_body(lockdet_t* d, const double* x, int32_t* out, size_t n)
{
    const double up = d->up_thresh, down = d->down_thresh;
    const bool nan_miss = -HUGE_VAL < down;  // a NaN look counts as -inf
    uint32_t locked = d->locked;
    uint64_t run = d->cnt;
    size_t i = 0;
    // A count at or over its limit (only from a restored blob) is settled by
    // the rule itself on the first look.
    if (n && run >= (locked ? d->n_down : d->n_up)) {
        out[0] = lockdet_step_inline(d, x[0]);
        locked = d->locked;
        run = d->cnt;
        i = 1;
    }
    // long outputs are written with streaming stores (no read of the lines first)
    const bool stream = n >= (size_t(1) << 20) && reinterpret_cast<uintptr_t>(out) % sizeof(int32_t) == 0;
    while (i < n) {
        size_t p;
        if (locked)
            p = nan_miss ? next_change<Test::NotAtLeast, Avx2>(x, i, n, down, d->n_down, &run)
                         : next_change<Test::Below, Avx2>(x, i, n, down, d->n_down, &run);
        else
            p = next_change<Test::Above, Avx2>(x, i, n, up, d->n_up, &run);
        fill_span(out + i, p - i, int32_t(locked), stream);
        if (p == n) break;
        locked ^= 1u;
        out[p] = int32_t(locked);
        run = 0;
        i = p + 1;
    }
    if (stream) _mm_sfence();
    d->locked = locked;
    d->cnt = uint32_t(run);
    return n;
}

__attribute__((target("avx2"))) size_t steps_ordered_avx2(lockdet_t* d, const double* x, int32_t* out, size_t n)
{
    return steps_ordered_body<true>(d, x, out, n);
}

size_t steps_ordered(lockdet_t* d, const double* x, int32_t* out, size_t n)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? steps_ordered_avx2(d, x, out, n) : steps_ordered_body<false>(d, x, out, n);
}

// ---- thresholds in the other order ------------------------------------------------------
//
// A look can be both a hit and a miss: the counter is kept as the rule
// states it, in registers and with no data-dependent branch in the
// one-by-one part.
size_t steps_unordered(lockdet_t* d, const double* x, int32_t* out, size_t n)
{
    const double up = d->up_thresh, down = d->down_thresh;
    const uint32_t n_up = d->n_up, n_down = d->n_down;
    const __m128d up2 = _mm_set1_pd(up), down2 = _mm_set1_pd(down);
    const uint32_t nan_miss = -HUGE_VAL < down;  // a NaN look counts as -inf
    uint32_t locked = d->locked, cnt = d->cnt;

    auto one_by_one = [&](size_t i, size_t end) {
        for (; i < end; ++i) {
            const double v = x[i];
            const uint32_t hit = v > up;  // a NaN look never hits
            const uint32_t miss = (v < down) | (v != v && nan_miss);
            const uint32_t lmask = 0u - locked;
            const uint32_t run = (hit & ~lmask) | (miss & lmask);
            cnt = (cnt + 1u) & (0u - run);
            const uint32_t flip = cnt >= (n_up ^ ((n_up ^ n_down) & lmask));
            locked ^= flip;
            cnt &= flip - 1u;
            out[i] = int32_t(locked);
        }
    };
    auto hit2 = [&](__m128d v) { return _mm_cmpgt_pd(v, up2); };
    auto miss2 = [&](__m128d v) { return nan_miss ? _mm_cmpnge_pd(v, down2) : _mm_cmplt_pd(v, down2); };

    // A long output is written with streaming stores where whole blocks are
    // quiet; blocks then sit on cache lines of their own, so that no line is
    // both streamed and written normally.
    const uintptr_t addr = reinterpret_cast<uintptr_t>(out);
    const bool stream = n >= (size_t(1) << 20) && addr % sizeof(int32_t) == 0;
    size_t i = stream ? std::min(n, size_t((hx::kAlign - addr % hx::kAlign) % hx::kAlign / sizeof(int32_t))) : 0;
    one_by_one(0, i);
    while (i < n) {
        const size_t end = std::min(n, i + kBlock);
        if (end - i < kBlock) {
            one_by_one(i, end);
            break;
        }
        if (cnt == 0) {
            const size_t quiet = locked ? first_event(x + i, miss2) : first_event(x + i, hit2);
            if (quiet == kBlock) {
                fill(out + i, int32_t(locked), stream);
                i = end;
                continue;
            }
            fill(out + i, int32_t(locked), false);  // the looks from the event on are rewritten below
            i += quiet;
        }
        one_by_one(i, end);
        i = end;
    }
    if (stream) _mm_sfence();
    d->locked = locked;
    d->cnt = cnt;
    return n;
}

}  // namespace

HX_EXPORT size_t lockdet_steps(lockdet_t* d, const double* x, int32_t* out, size_t n)
{
    return d->up_thresh < d->down_thresh ? steps_unordered(d, x, out, n) : steps_ordered(d, x, out, n);
}
