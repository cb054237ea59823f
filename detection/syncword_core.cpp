// Sync-word search and tolerance sizing.
#include "syncword_core.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

struct syncword_t {
    size_t len = 0;
    hx::avec<uint8_t> bits;  // low bits of the marker, 64-byte aligned
};

HX_EXPORT syncword_t* syncword_create(const uint8_t* bits, size_t n)
{
    if (!bits || n == 0) return nullptr;
    return hx::guarded_create([&]() -> syncword_t* {
        auto sw = std::make_unique<syncword_t>();
        sw->len = n;
        sw->bits.resize(n);
        for (size_t i = 0; i < n; ++i) sw->bits[i] = bits[i] & 1u;
        return sw.release();
    });
}

HX_EXPORT void syncword_destroy(syncword_t* sw) { delete sw; }

size_t syncword_len(const syncword_t* sw) { return sw ? sw->len : 0; }

namespace {

// Mismatch count of each offset, 16 bytes at a time, then 8, then single
// bytes; an offset is dropped as soon as both polarities are already beyond
// the tolerance (the counts can only grow from there).
__attribute__((always_inline)) inline syncword_hit_t search(const uint8_t* mk, uint64_t len, const uint8_t* s,
                                                            uint64_t n, uint64_t tol)
{
    syncword_hit_t hit{};
    if (n < len) return hit;
    const uint64_t wide_end = len / 16 * 16;
    const bool narrow = len - wide_end >= 8;
    constexpr uint64_t kLow = 0x0101010101010101ull;
    uint64_t m8 = 0;
    if (narrow) std::memcpy(&m8, mk + wide_end, 8);
    // Offsets the first wide chunk alone rules out (both polarities beyond the
    // tolerance after 16 positions) are skipped by a tight scan first.
    const bool prefilter = wide_end >= 16 && tol < 8;
    const __m128i m0 = prefilter ? _mm_load_si128(reinterpret_cast<const __m128i*>(mk)) : _mm_setzero_si128();
    uint32_t pass = 0;  // bit c set: a first-chunk count of c leaves the offset possible
    for (uint64_t c = 0; c <= 16; ++c) pass |= uint32_t(c <= tol || 16 - c <= tol) << c;
    for (uint64_t i = 0, last = n - len; i <= last; ++i) {
        if (prefilter) {
            for (; i <= last; ++i) {
                const __m128i d = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), m0);
                const int c = __builtin_popcount(unsigned(_mm_movemask_epi8(_mm_slli_epi16(d, 7))));
                if ((pass >> c) & 1u) break;
            }
            if (i > last) break;
        }
        const uint8_t* p = s + i;
        uint64_t c = 0, k = 0;
        for (; k < wide_end; k += 16) {
            const __m128i d = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)),
                                            _mm_load_si128(reinterpret_cast<const __m128i*>(mk + k)));
            // Bit 0 of every byte moved to bit 7, gathered into a 16-bit mask.
            c += uint64_t(__builtin_popcount(unsigned(_mm_movemask_epi8(_mm_slli_epi16(d, 7)))));
            if (c > tol && k + 16 - c > tol) break;
        }
        if (k < wide_end) continue;
        if (narrow) {
            uint64_t w;
            std::memcpy(&w, p + k, 8);
            c += (((w ^ m8) & kLow) * kLow) >> 56;  // byte sum of the low bits
            k += 8;
        }
        for (; k < len; ++k) c += (p[k] ^ mk[k]) & 1u;
        const uint64_t cc = len - c;
        const uint64_t m = cc < c ? cc : c;
        if (m <= tol) {
            hit.found = 1;
            hit.offset = i;
            hit.inverted = cc < c;
            hit.errors = m;
            return hit;
        }
    }
    return hit;
}

__attribute__((target("popcnt"))) syncword_hit_t search_popcnt(const uint8_t* mk, uint64_t len, const uint8_t* s,
                                                               uint64_t n, uint64_t tol)
{
    return search(mk, len, s, n, tol);
}

syncword_hit_t search_plain(const uint8_t* mk, uint64_t len, const uint8_t* s, uint64_t n, uint64_t tol)
{
    return search(mk, len, s, n, tol);
}

}  // namespace

HX_EXPORT syncword_hit_t syncword_find(const syncword_t* sw, const uint8_t* bits, size_t n, uint32_t max_errors)
{
    if (!sw || (!bits && n)) return syncword_hit_t{};
    static const bool has_popcnt = __builtin_cpu_supports("popcnt");
    return (has_popcnt ? search_popcnt : search_plain)(sw->bits.data(), sw->len, bits, n, max_errors);
}

namespace {
// Per-offset false-hit probability at tolerance t of a marker of length L,
// both polarities, clamped to 1.
struct FalseHit {
    double len, lg_len;
    explicit FalseHit(uint64_t l) : len(double(l)), lg_len(std::lgamma(double(l) + 1.0) - double(l) * std::log(2.0)) {}
    // binomial(L, i) / 2^L
    double term(uint64_t i) const
    {
        return std::exp(lg_len - std::lgamma(len - double(i) + 1.0) - std::lgamma(double(i) + 1.0));
    }
};
}  // namespace

HX_EXPORT double syncword_pfa(const syncword_t* sw, uint32_t t)
{
    if (!sw) return 0.0;
    const FalseHit f(sw->len);
    const uint64_t top = t < sw->len ? t : sw->len;
    double sum = 0.0;
    for (uint64_t i = 0; i <= top; ++i) sum += f.term(i);
    const double p = 2.0 * sum;
    return p > 1.0 ? 1.0 : p;
}

HX_EXPORT int syncword_max_errors_for(const syncword_t* sw, uint64_t window_bits, double pfa)
{
    if (!sw) return -1;
    const FalseHit f(sw->len);
    const double w = double(window_bits);
    double sum = 0.0;  // running sum of the terms: the same order as syncword_pfa
    for (uint64_t t = 0; t <= sw->len; ++t) {
        sum += f.term(t);
        const double p = 2.0 * sum > 1.0 ? 1.0 : 2.0 * sum;
        const double frame = -std::expm1(w * std::log1p(-p));
        if (frame > pfa) return hx::sat_cast<int>(double(t) - 1.0);
    }
    return hx::sat_cast<int>(double(sw->len));
}
