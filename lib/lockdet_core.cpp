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

// Looks are taken a block (one cache line of decisions) at a time. An event
// is a hit while unlocked or a miss while locked; a block whose events cannot
// complete a run changes nothing, and every decision in it is the current one.
// Only the other blocks go through the rule one look at a time.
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

constexpr uint32_t kFull = (1u << kBlock) - 1u;

// True when a run of `need` consecutive events lies wholly inside the block.
inline bool has_run(uint32_t m, uint32_t need)
{
    if (need > kBlock) return false;
    uint32_t r = m;
    for (uint32_t k = 1; k < need && r; ++k) r &= m >> k;
    return r != 0;
}

// Events at the end of the block (the run that goes on into the next one).
inline uint32_t trailing_run(uint32_t m)
{
    const uint32_t gaps = ~m & kFull;
    return gaps ? uint32_t(kBlock - 1) - uint32_t(31 - __builtin_clz(gaps)) : uint32_t(kBlock);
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

// The rule of lockdet_step_inline over a whole array, in registers and with
// no data-dependent branch in the one-by-one part.
//
// With ordered thresholds (no look can be both a hit and a miss) the run of
// consecutive hits and the run of consecutive misses are counted apart from
// the decision: the verify counter is the hit run while unlocked and the miss
// run while locked, and at every change the other run is 0 (a declaring look
// is no miss, a dropping look no hit). Each decision is then a single select
// on the previous one. Otherwise the counter is kept as the rule states it.
template <bool Ordered>
size_t steps_impl(lockdet_t* d, const double* x, int32_t* out, size_t n)
{
    const double up = d->up_thresh, down = d->down_thresh;
    const uint32_t n_up = d->n_up, n_down = d->n_down;
    const __m128d up2 = _mm_set1_pd(up), down2 = _mm_set1_pd(down);
    const uint32_t nan_miss = -HUGE_VAL < down;  // a NaN look counts as -inf
    uint32_t locked = d->locked, cnt = d->cnt;
    uint32_t hits = locked ? 0u : cnt, misses = locked ? cnt : 0u;

    auto one_by_one = [&](size_t i, size_t end) {
        for (; i < end; ++i) {
            const double v = x[i];
            const uint32_t hit = v > up;  // a NaN look never hits
            const uint32_t miss = (v < down) | (v != v && nan_miss);
            if constexpr (Ordered) {
                hits = (hits + 1u) & (0u - hit);
                misses = (misses + 1u) & (0u - miss);
                locked = locked ? uint32_t(misses < n_down) : uint32_t(hits >= n_up);
            } else {
                const uint32_t lmask = 0u - locked;
                const uint32_t run = (hit & ~lmask) | (miss & lmask);
                cnt = (cnt + 1u) & (0u - run);
                const uint32_t flip = cnt >= (n_up ^ ((n_up ^ n_down) & lmask));
                locked ^= flip;
                cnt &= flip - 1u;
            }
            out[i] = int32_t(locked);
        }
    };
    auto hit2 = [&](__m128d v) { return _mm_cmpgt_pd(v, up2); };
    auto miss2 = [&](__m128d v) { return nan_miss ? _mm_cmpnge_pd(v, down2) : _mm_cmplt_pd(v, down2); };
    auto counting = [&] {
        if constexpr (Ordered) return (locked ? misses : hits) != 0;
        else return cnt != 0;
    };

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
        if constexpr (Ordered) {
            // The decision cannot change inside a block when no run of events
            // reaches the count needed, counting the run carried in: then every
            // look keeps it, and only the run at the block's end is carried on.
            const uint32_t run = locked ? misses : hits;
            const uint32_t need = locked ? n_down : n_up;
            if (run == 0 && !(locked ? any_event(x + i, miss2) : any_event(x + i, hit2))) {
                fill(out + i, int32_t(locked), stream);
                i = end;
                continue;
            }
            const uint32_t m = locked ? event_mask(x + i, miss2) : event_mask(x + i, hit2);
            const uint32_t lead = uint32_t(__builtin_ctz(~m | (1u << kBlock)));  // events from the start
            if (uint64_t(run) + lead < need && !has_run(m, need)) {
                fill(out + i, int32_t(locked), stream);
                const uint32_t carried = m == kFull ? run + uint32_t(kBlock) : trailing_run(m);
                if (locked) misses = carried;
                else hits = carried;
                i = end;
                continue;
            }
        } else if (!counting()) {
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
    if constexpr (Ordered) d->cnt = locked ? misses : hits;
    else d->cnt = cnt;
    return n;
}

}  // namespace

HX_EXPORT size_t lockdet_steps(lockdet_t* d, const double* x, int32_t* out, size_t n)
{
    return d->up_thresh < d->down_thresh ? steps_impl<false>(d, x, out, n) : steps_impl<true>(d, x, out, n);
}
