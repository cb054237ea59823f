#pragma GCC optimize("no-trapping-math")  // see HX_VECTOR_KERNEL
// Measurements on spectra: peak picking, occupied bandwidth, noise floor.
#include "dsp_fastmath.h"
#include "dsp_helpers.h"

#include <algorithm>
#include <bit>

namespace {

struct Candidate {
    size_t index;
    float delta;
    float level;
};

// Parabolic refinement through the three values around a local maximum.
inline Candidate refine(const float* s, size_t i)
{
    Candidate c{i, 0.0f, 0.0f};
    c.level = hx::refine_peak(s[i - 1], s[i], s[i + 1], &c.delta);
    return c;
}

inline bool is_candidate(const float* s, size_t i, float threshold)
{
    return s[i] > threshold && s[i] > s[i - 1] && s[i] >= s[i + 1];
}

// Highest level first, NaN last, then the lower index: a total order.
inline bool stronger(const Candidate& x, const Candidate& y)
{
    if (hx::greater_nan_last(x.level, y.level)) return true;
    if (hx::greater_nan_last(y.level, x.level)) return false;
    return x.index < y.index;
}

float peak_frequency(const Candidate& c, size_t n)
{
    return float((double(c.index) - double(n / 2) + double(c.delta)) / double(n));
}

// The first candidate of the largest refined level in [first, end) (-inf
// when none has a level above -inf), by a branch-free scan in independent
// lanes; 32-bit signed offsets keep every lane operation at the width of a float.
HX_VECTOR_KERNEL float top_candidate_block(const float* s, size_t first, int32_t count, float threshold, size_t* index)
{
    constexpr int32_t kLanes = 16;
    float lane[kLanes];
    int32_t at[kLanes] = {};
    std::fill(lane, lane + kLanes, -INFINITY);
    const float* left = s + first - 1;  // 32-bit offsets never go below zero
    auto level_or_none = [left, threshold](int32_t i) {
        float a = left[i], v = left[i + 1], b = left[i + 2], delta;
        float level = hx::refine_peak(a, v, b, &delta);
        bool cand = v > threshold && v > a && v >= b;
        return cand ? level : -INFINITY;
    };
    int32_t i = 0;
    for (; i <= count - kLanes; i += kLanes)
        for (int32_t j = 0; j < kLanes; ++j) {
            float l = level_or_none(i + j);
            bool up = l > lane[j];  // strict: each lane keeps its first index
            lane[j] = up ? l : lane[j];
            at[j] = up ? i + j : at[j];
        }
    float top = -INFINITY;
    int32_t k = 0;
    for (int32_t j = 0; j < kLanes; ++j)
        if (lane[j] > top || (lane[j] == top && top > -INFINITY && at[j] < k)) top = lane[j], k = at[j];
    for (; i < count; ++i) {
        float l = level_or_none(i);
        if (l > top) top = l, k = i;
    }
    *index = first + k;
    return top;
}

// The first candidate of the largest refined level over the interior bins.
bool top_candidate(const float* s, size_t n, float threshold, size_t* index)
{
    constexpr size_t kBlock = size_t(1) << 30;
    float top = -INFINITY;
    for (size_t first = 1; first + 1 < n; first += kBlock) {
        size_t at, count = std::min(kBlock, n - 1 - first);
        float l = top_candidate_block(s, first, int32_t(count), threshold, &at);
        if (l > top) top = l, *index = at;
    }
    return top > -INFINITY;
}

}  // namespace

namespace hx {

bool best_peak(const float* s, size_t n, float threshold, Peak* out)
{
    if (n <= 2) return false;
    // The first candidate of the best level (vectorised), else the careful
    // scan below.
    size_t top = 0;
    bool found = top_candidate(s, n, threshold, &top);
    Candidate best{};
    if (found) best = refine(s, top);
    if (!found) {
        // No candidate with a level above -inf: the careful scan (levels of
        // -inf or NaN, ordered as the general sort orders them).
        for (size_t i = 1; i + 1 < n; ++i) {
            if (!is_candidate(s, i, threshold)) continue;
            Candidate c = refine(s, i);
            if (!found || stronger(c, best)) best = c, found = true;
        }
    }
    if (found) *out = {best.index, best.delta, best.level};
    return found;
}

size_t strongest_peaks(const float* s, size_t n, size_t k, float threshold, Peak* out)
{
    k = std::min(k, kMaxStrongest);
    if (n <= 2 || k == 0) return 0;
    // Insertion into the k best so far, under the total order of the sort.
    Candidate best[kMaxStrongest];
    size_t have = 0;
    for (size_t i = 1; i + 1 < n; ++i) {
        if (!is_candidate(s, i, threshold)) continue;
        Candidate c = refine(s, i);
        if (have == k && !stronger(c, best[k - 1])) continue;
        size_t at = have < k ? have++ : k - 1;
        while (at > 0 && stronger(c, best[at - 1])) {
            best[at] = best[at - 1];
            --at;
        }
        best[at] = c;
    }
    for (size_t j = 0; j < have; ++j) out[j] = {best[j].index, best[j].delta, best[j].level};
    return have;
}

double median_inplace(float* v, size_t n)
{
    if (n == 0) return 0.0;
    // Selection under a total order (NaN after every number) instead of a sort.
    float* mid = v + n / 2;
    std::nth_element(v, mid, v + n, less_nan_last);
    double hi = *mid;
    if (n % 2) return hi;
    double lo = *std::max_element(v, mid, less_nan_last);
    return 0.5 * (lo + hi);
}

namespace {
// Unsigned keys in the order of less_nan_last: negative values reversed below
// the non-negative ones, every NaN at the top.
inline uint32_t order_key(float f)
{
    uint32_t b = std::bit_cast<uint32_t>(f);
    uint32_t flip = uint32_t(int32_t(b) >> 31) | 0x80000000u;
    return f != f ? 0xFFFFFFFFu : b ^ flip;
}
inline float key_value(uint32_t k)
{
    if (k == 0xFFFFFFFFu) return NAN;
    return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k);
}
HX_VECTOR_KERNEL void order_keys(const float* __restrict v, size_t n, uint32_t* __restrict keys)
{
    for (size_t i = 0; i < n; ++i) keys[i] = order_key(v[i]);
}

// One radix pass over the keys [0, m), which share every bit above S + the
// width of Mask: keeps those in the bucket holding rank k (k becomes the rank
// within them).
template <int S, uint32_t Mask>
void radix_pass(uint32_t* keys, size_t* m_io, size_t* k_io)
{
    const size_t m = *m_io;
    uint32_t lo = 0xFFFFFFFFu, hi = 0;
    for (size_t i = 0; i < m; ++i) {
        lo = std::min(lo, keys[i]);
        hi = std::max(hi, keys[i]);
    }
    const uint32_t blo = (lo >> S) & Mask, bhi = (hi >> S) & Mask;
    if (blo == bhi) return;  // every key is in one bucket
    uint32_t cnt[Mask + 1];
    std::fill(cnt + blo, cnt + bhi + 1, 0u);
    for (size_t i = 0; i < m; ++i) ++cnt[(keys[i] >> S) & Mask];
    size_t k = *k_io;
    uint32_t b = blo;
    while (k >= cnt[b]) k -= cnt[b++];
    size_t j = 0;
    for (size_t i = 0; i < m; ++i) {
        uint32_t x = keys[i];
        keys[j] = x;
        j += ((x >> S) & Mask) == b;
    }
    *m_io = j;
    *k_io = k;
}
}  // namespace

float select_nth(const float* v, size_t n, size_t k, uint32_t* keys)
{
    order_keys(v, n, keys);
    // Eleven, eleven and ten bits of the key per pass, most significant
    // first; a short remainder is selected directly.
    size_t m = n;
    if (m > 32) radix_pass<21, 2047u>(keys, &m, &k);
    if (m > 32) radix_pass<10, 2047u>(keys, &m, &k);
    if (m > 32) radix_pass<0, 1023u>(keys, &m, &k);
    std::nth_element(keys, keys + k, keys + m);
    return key_value(keys[k]);
}

size_t first_max_index(const float* s, size_t n)
{
    size_t k = 0;
    for (size_t i = 1; i < n; ++i)
        if (greater_nan_last(s[i], s[k])) k = i;
    return k;
}

}  // namespace hx

HX_EXPORT size_t find_peaks_f32(const float* s, size_t n, size_t max_peaks, float* out, float threshold)
{
    if (n <= 2 || max_peaks == 0) return 0;
    if (max_peaks == 1) {
        hx::Peak p;
        if (!hx::best_peak(s, n, threshold, &p)) return 0;
        Candidate c{p.index, p.delta, p.level};
        out[0] = peak_frequency(c, n);
        out[1] = c.level;
        return 1;
    }
    if (max_peaks <= hx::kMaxStrongest) {
        hx::Peak p[hx::kMaxStrongest];
        size_t k = hx::strongest_peaks(s, n, max_peaks, threshold, p);
        for (size_t j = 0; j < k; ++j) {
            out[2 * j] = peak_frequency(Candidate{p[j].index, p[j].delta, p[j].level}, n);
            out[2 * j + 1] = p[j].level;
        }
        return k;
    }
    std::vector<Candidate> cand;
    try {
        cand.reserve(n / 2 + 1);
    } catch (...) {
        return 0;
    }
    for (size_t i = 1; i + 1 < n; ++i)
        if (is_candidate(s, i, threshold)) cand.push_back(refine(s, i));
    size_t k = std::min(max_peaks, cand.size());
    std::partial_sort(cand.begin(), cand.begin() + ptrdiff_t(k), cand.end(), stronger);
    for (size_t j = 0; j < k; ++j) {
        out[2 * j] = peak_frequency(cand[j], n);
        out[2 * j + 1] = cand[j].level;
    }
    return k;
}

HX_EXPORT double obw_from_power(const double* p, size_t n, double span, double fraction)
{
    if (n == 0) return 0.0;
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) total += p[i];
    if (!(total > 0.0)) return 0.0;
    double lo_target = (1.0 - fraction) / 2.0 * total, hi_target = (1.0 + fraction) / 2.0 * total;
    size_t lower = 0, upper = n - 1;
    bool have_lower = false, have_upper = false;
    double cum = 0.0;
    for (size_t i = 0; i < n && !(have_lower && have_upper); ++i) {
        cum += p[i];
        if (!have_lower && cum >= lo_target) lower = i, have_lower = true;
        if (!have_upper && cum >= hi_target) upper = i, have_upper = true;
    }
    if (upper < lower) std::swap(upper, lower);
    return double(upper - lower + 1) * span / double(n);
}

HX_EXPORT double noise_floor_db(const float* x, size_t n)
{
    if (n == 0) return 0.0;
    std::vector<float> v;
    try {
        v.assign(x, x + n);
    } catch (...) {
        return 0.0;
    }
    return hx::median_inplace(v.data(), n);
}
