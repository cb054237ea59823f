// Block conversion to the wire sample types (see hx_quant.h). The main loop
// handles four complex samples at a time with SSE2 (the x86-64 baseline), or
// with 256-bit vectors for complex output where the processor has AVX2; the
// tail uses the scalar rule of the header, and all give the same bits. The
// output-free peak pass also has a 256-bit form chosen at run time.
#include "hx_quant.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hx::quant {
namespace {

// The index counts values of T, not bytes, so callers pass component positions whatever the
// encoding's width.
template <class T>
inline void store(void* dst, size_t i, T v)
{
    std::memcpy(static_cast<char*>(dst) + i * sizeof(T), &v, sizeof(T));
}

// Scalar encoding of one component.
template <Kind K>
inline void put_one(void* dst, size_t i, float v)
{
    // The integer cases narrow without loss, because code() stays within the full scale of K. For
    // kI16, v = 0.5 gives 0.5 * 32767 = 16383.5, stored as 16383, and v = -0.5 gives -16383.
    if constexpr (K == kF32) store<float>(dst, i, v);
    else if constexpr (K == kF64) store<double>(dst, i, double(v));
    else if constexpr (K == kI32) store<int32_t>(dst, i, code(v, kFullScale[K]));
    else if constexpr (K == kI16) store<int16_t>(dst, i, int16_t(code(v, kFullScale[K])));
    else store<int8_t>(dst, i, int8_t(code(v, kFullScale[K])));
}

// The integer codes of four gained components.
inline __m128i codes4(__m128 v, __m128d F)
{
    // The operand order in the two clamps matters: SSE min and max return the second operand when
    // either is NaN, so swapping them would turn NaN into 1.0 or -1.0 instead of letting the mask
    // below clear it.
    const __m128 one = _mm_set1_ps(1.0f), neg = _mm_set1_ps(-1.0f);
    __m128 c = _mm_min_ps(one, v);  // NaN stays NaN (second operand)
    c = _mm_max_ps(neg, c);
    // Without this mask a NaN would reach the integer conversion, which answers with INT32_MIN, a
    // code outside -F..F.
    c = _mm_and_ps(c, _mm_cmpord_ps(c, c));  // NaN -> 0
    // The product is formed in double because a float cannot hold 2147483647: it would round up to
    // 2147483648 and overflow the conversion for v = 1.0.
    __m128i lo = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(c), F));
    // The widening reads only the two low floats, so the upper pair is moved down first. Each
    // conversion leaves its two codes in the low 64 bits, which the unpack then joins in input
    // order.
    __m128i hi = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(c, c)), F));
    return _mm_unpacklo_epi64(lo, hi);
}

// I lanes (0 and 2) of two vectors of [I Q I Q].
inline __m128i even_epi32(__m128i a, __m128i b)
{
    // The shuffle turns [I0 Q0 I1 Q1] into [I0 I1 Q0 Q1]; joining the low halves of both vectors
    // gives [I0 I1 I2 I3].
    return _mm_unpacklo_epi64(_mm_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)),
                              _mm_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)));
}

// Complex blocks with 256-bit vectors, four samples per step: the same rule
// and the same bits as the 128-bit loop below. Returns the samples done;
// peak and clips are updated.
template <Kind K, bool Count>
__attribute__((target("avx2"))) size_t complex_avx2(const float* iq, size_t n, float gain, void* dst, float& peak,
                                                   uint64_t& clips)
{
    const __m256 g = _mm256_set1_ps(gain);
    const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 one = _mm256_set1_ps(1.0f), neg = _mm256_set1_ps(-1.0f);
    const __m256d F = _mm256_set1_pd(kFullScale[K]);
    // All lanes start from the caller's peak, so the final fold can only keep or raise it.
    __m256 pk = _mm256_set1_ps(peak);
    char* out = static_cast<char*>(dst);
    const size_t cb = kCompBytes[K];
    size_t i = 0;
    while (n - i >= 4) {
        // Chunks keep the 32-bit lane counters far from overflow.
        size_t stop = i + std::min<size_t>((n - i) & ~size_t(3), size_t(1) << 24);
        // A chunk holds at most 2^24 samples and each step of four adds at most 1 to a lane, so a
        // lane stays at or below 2^22 before it is emptied into the 64-bit total.
        __m256i cnt = _mm256_setzero_si256();
        for (; i < stop; i += 4) {
            __m256 v = _mm256_mul_ps(_mm256_loadu_ps(iq + 2 * i), g);
            __m256 a = _mm256_and_ps(v, absmask);
            pk = _mm256_max_ps(a, pk);  // a NaN magnitude keeps pk (second operand)
            // A true comparison is all ones, that is -1 as an integer, so subtracting the mask
            // adds one. A magnitude of exactly 1.0 is not a clip, infinities are, and NaN compares
            // false.
            if constexpr (Count)
                cnt = _mm256_sub_epi32(cnt, _mm256_castps_si256(_mm256_cmp_ps(a, one, _CMP_GT_OQ)));
            char* o = out + i * 2 * cb;
            if constexpr (K == kF32) {
                _mm256_storeu_ps(reinterpret_cast<float*>(o), v);
            } else if constexpr (K == kF64) {
                double* d = reinterpret_cast<double*>(o);
                _mm256_storeu_pd(d, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
                _mm256_storeu_pd(d + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
            } else {
                __m256 c = _mm256_min_ps(one, v);  // NaN stays NaN (second operand)
                c = _mm256_max_ps(neg, c);
                c = _mm256_and_ps(c, _mm256_cmp_ps(c, c, _CMP_ORD_Q));  // NaN -> 0
                __m128i lo = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(c)), F));
                __m128i hi = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(c, 1)), F));
                if constexpr (K == kI32) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), lo);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(o) + 1, hi);
                } else if constexpr (K == kI16) {
                    // The signed saturation never alters a value here, as the codes already lie
                    // within 32767. Packing two 128-bit halves keeps the samples in order, whereas
                    // a 256-bit pack would interleave its lanes.
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packs_epi32(lo, hi));
                } else {
                    __m128i p = _mm_packs_epi32(lo, hi);
                    // Both halves of the packed result are the same eight bytes; only the low half
                    // is stored, which is exactly four I/Q pairs.
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packs_epi16(p, p));
                }
            }
        }
        if constexpr (Count) {
            alignas(32) uint32_t c[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(c), cnt);
            for (uint32_t x : c) clips += x;
        }
    }
    alignas(32) float p[8];
    _mm256_store_ps(p, pk);
    for (float x : p)
        if (x > peak) peak = x;
    // The result is n rounded down to a multiple of four, so up to three samples are left to the
    // caller.
    return i;
}

// Runs the widest loop available, then the narrower ones on what remains. The index i carries over
// between them, so each sample is converted once, and st is updated only at the end.
template <Kind K, bool Real, bool Count>
void kernel(const float* iq, size_t n, float gain, void* dst, Stats& st)
{
    const size_t comps = Real ? 1 : 2;
    const __m128 g = _mm_set1_ps(gain);
    const __m128 absmask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 lane = Real ? _mm_castsi128_ps(_mm_set_epi32(0, -1, 0, -1)) : _mm_castsi128_ps(_mm_set1_epi32(-1));
    const __m128d F = _mm_set1_pd(kFullScale[K]);
    float peak0 = st.peak;
    uint64_t clips = 0;
    size_t i = 0;
    static const bool avx2 = __builtin_cpu_supports("avx2");
    // After the 256-bit pass fewer than four samples remain, so the 128-bit loop is skipped and
    // control goes straight to the tail. Real output takes the 128-bit loop.
    if constexpr (!Real)
        if (avx2) i = complex_avx2<K, Count>(iq, n, gain, dst, peak0, clips);
    // Seeding from peak0 is what carries the 256-bit pass's peak into the final fold, which
    // otherwise starts from st.peak.
    __m128 pk = _mm_set1_ps(peak0);
    char* out = static_cast<char*>(dst);
    const size_t cb = kCompBytes[K];

    while (n - i >= 4) {
        // Chunks keep the 32-bit lane counters far from overflow.
        size_t stop = i + std::min<size_t>((n - i) & ~size_t(3), size_t(1) << 24);
        // Two vectors are counted per step here, so a lane can reach 2^23 within a chunk, still
        // well inside 32 bits.
        __m128i cnt = _mm_setzero_si128();
        for (; i < stop; i += 4) {
            __m128 v0 = _mm_mul_ps(_mm_loadu_ps(iq + 2 * i), g);
            __m128 v1 = _mm_mul_ps(_mm_loadu_ps(iq + 2 * i + 4), g);
            __m128 a0 = _mm_and_ps(v0, absmask), a1 = _mm_and_ps(v1, absmask);
            pk = _mm_max_ps(a0, pk);  // a NaN magnitude keeps pk (second operand)
            pk = _mm_max_ps(a1, pk);
            if constexpr (Count) {
                cnt = _mm_sub_epi32(cnt, _mm_castps_si128(_mm_and_ps(_mm_cmpgt_ps(a0, one), lane)));
                cnt = _mm_sub_epi32(cnt, _mm_castps_si128(_mm_and_ps(_mm_cmpgt_ps(a1, one), lane)));
            }
            // Offsets are in bytes: for complex kI16, sample 4 starts at 4 * 2 * 2 = 16, one full
            // vector after sample 0; for real kI16 it starts at 8.
            char* o = out + i * comps * cb;
            if constexpr (K == kF32 || K == kF64) {
                __m128 w0 = v0, w1 = v1;
                // Picks lanes 0 and 2 of both vectors, giving I0 to I3 in one vector; w1 is then
                // not used.
                if constexpr (Real) w0 = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
                if constexpr (K == kF32) {
                    _mm_storeu_ps(reinterpret_cast<float*>(o), w0);
                    if constexpr (!Real) _mm_storeu_ps(reinterpret_cast<float*>(o) + 4, w1);
                } else {
                    double* d = reinterpret_cast<double*>(o);
                    _mm_storeu_pd(d, _mm_cvtps_pd(w0));
                    _mm_storeu_pd(d + 2, _mm_cvtps_pd(_mm_movehl_ps(w0, w0)));
                    if constexpr (!Real) {
                        _mm_storeu_pd(d + 4, _mm_cvtps_pd(w1));
                        _mm_storeu_pd(d + 6, _mm_cvtps_pd(_mm_movehl_ps(w1, w1)));
                    }
                }
            } else {
                // Every branch below writes exactly four samples' worth of bytes, from 4 for real
                // kI8 to 32 for complex kI32, so a destination sized for n samples is not overrun
                // by the last step.
                __m128i r0 = codes4(v0, F), r1 = codes4(v1, F);
                if constexpr (Real) {
                    __m128i r = even_epi32(r0, r1);
                    if constexpr (K == kI32) _mm_storeu_si128(reinterpret_cast<__m128i*>(o), r);
                    else if constexpr (K == kI16)
                        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packs_epi32(r, r));
                    else {
                        __m128i p = _mm_packs_epi32(r, r);
                        int32_t w = _mm_cvtsi128_si32(_mm_packs_epi16(p, p));
                        std::memcpy(o, &w, 4);
                    }
                } else {
                    if constexpr (K == kI32) {
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), r0);
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(o) + 1, r1);
                    } else if constexpr (K == kI16) {
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packs_epi32(r0, r1));
                    } else {
                        __m128i p = _mm_packs_epi32(r0, r1);
                        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packs_epi16(p, p));
                    }
                }
            }
        }
        if constexpr (Count) {
            alignas(16) uint32_t c[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(c), cnt);
            clips += uint64_t(c[0]) + c[1] + c[2] + c[3];
        }
    }
    alignas(16) float p[4];
    _mm_store_ps(p, pk);
    float peak = st.peak;
    for (float x : p)
        if (x > peak) peak = x;

    // The tail handles at most three samples with the same comparisons: NaN fails each test, so it
    // changes neither the peak nor the clip count.
    for (; i < n; ++i) {
        float I = iq[2 * i] * gain, Q = iq[2 * i + 1] * gain;
        float aI = std::fabs(I), aQ = std::fabs(Q);
        if (aI > peak) peak = aI;
        if (aQ > peak) peak = aQ;
        // Counts written components, not samples: I = 1.2 with Q = -1.5 adds 2 in complex mode and
        // 1 in real mode.
        if constexpr (Count) clips += (aI > 1.0f) + (!Real && aQ > 1.0f);
        put_one<K>(dst, i * comps, I);
        if constexpr (!Real) put_one<K>(dst, i * comps + 1, Q);
    }
    st.peak = peak;
    // Clips add to the earlier blocks' total, and the peak above was started from the earlier
    // value, so one Stats can follow a whole stream.
    st.clips += clips;
}

// Reverses bytes in place; count is in components, so a complex block needs twice its sample
// count.
template <class U>
void swap_all(void* p, size_t count)
{
    U* u = static_cast<U*>(p);
    for (size_t i = 0; i < count; ++i) {
        if constexpr (sizeof(U) == 2) u[i] = __builtin_bswap16(u[i]);
        else if constexpr (sizeof(U) == 4) u[i] = __builtin_bswap32(u[i]);
        else u[i] = __builtin_bswap64(u[i]);
    }
}

// Turns the run-time flags into template arguments once per block, which keeps the tests out of
// the sample loops.
template <Kind K>
void dispatch(const float* iq, size_t n, float gain, bool real, bool count, void* dst, Stats& st)
{
    if (real) {
        if (count) kernel<K, true, true>(iq, n, gain, dst, st);
        else kernel<K, true, false>(iq, n, gain, dst, st);
    } else {
        if (count) kernel<K, false, true>(iq, n, gain, dst, st);
        else kernel<K, false, false>(iq, n, gain, dst, st);
    }
}

}  // namespace

void convert(const float* iq, size_t n, float gain, Kind kind, bool real, bool big_endian, bool count_clips,
             void* dst, Stats& st)
{
    // Float kinds are stored unclamped, so nothing is clipped and st.clips stays as it was for
    // them.
    bool count = count_clips && is_int(kind);
    switch (kind) {
    case kF32: dispatch<kF32>(iq, n, gain, real, false, dst, st); break;
    case kF64: dispatch<kF64>(iq, n, gain, real, false, dst, st); break;
    case kI32: dispatch<kI32>(iq, n, gain, real, count, dst, st); break;
    case kI16: dispatch<kI16>(iq, n, gain, real, count, dst, st); break;
    case kI8: dispatch<kI8>(iq, n, gain, real, count, dst, st); break;
    }
    // The swap is a second pass over finished output, so the peak and clip figures do not depend
    // on the byte order.
    if (!big_endian) return;
    size_t comps = n * (real ? 1 : 2);
    // The width alone decides: kF32 and kI32 share the 4-byte case, and kI8 falls to the default
    // because a single byte has no order.
    switch (kCompBytes[kind]) {
    case 2: swap_all<uint16_t>(dst, comps); break;
    case 4: swap_all<uint32_t>(dst, comps); break;
    case 8: swap_all<uint64_t>(dst, comps); break;
    default: break;
    }
}

namespace {

// Largest |x[i] * gain| over m floats, four SSE accumulators.
float peak_sse(const float* x, size_t m, float gain)
{
    const __m128 g = _mm_set1_ps(gain);
    const __m128 absmask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    // Starting at zero makes the result 0 for empty or all-NaN input. Four separate accumulators
    // let the max operations overlap instead of each waiting for the previous one.
    __m128 pk[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    size_t i = 0;
    for (; m - i >= 16; i += 16)
        for (int k = 0; k < 4; ++k)  // a NaN magnitude keeps the accumulator (second operand)
            pk[k] = _mm_max_ps(_mm_and_ps(_mm_mul_ps(_mm_loadu_ps(x + i + 4 * k), g), absmask), pk[k]);
    alignas(16) float p[4];
    _mm_store_ps(p, _mm_max_ps(_mm_max_ps(pk[0], pk[1]), _mm_max_ps(pk[2], pk[3])));
    float best = 0.0f;
    for (float v : p)
        if (v > best) best = v;
    // Up to 15 floats remain, and a NaN fails the comparison here as well.
    for (; i < m; ++i) {
        float a = std::fabs(x[i] * gain);
        if (a > best) best = a;
    }
    return best;
}

// The same with 256-bit vectors where the processor has them.
__attribute__((target("avx"))) float peak_avx(const float* x, size_t m, float gain)
{
    const __m256 g = _mm256_set1_ps(gain);
    const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 pk[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    size_t i = 0;
    for (; m - i >= 32; i += 32)
        for (int k = 0; k < 4; ++k)
            pk[k] = _mm256_max_ps(_mm256_and_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i + 8 * k), g), absmask), pk[k]);
    __m256 a = _mm256_max_ps(_mm256_max_ps(pk[0], pk[1]), _mm256_max_ps(pk[2], pk[3]));
    alignas(32) float p[8];
    _mm256_store_ps(p, a);
    // The remaining 0 to 31 floats go through the SSE version, which returns 0 for an empty range
    // and so cannot disturb the maximum.
    float best = peak_sse(x + i, m - i, gain);
    for (float v : p)
        if (v > best) best = v;
    return best;
}

}  // namespace

// Scans both axes as 2 * n plain floats and starts from zero, so a caller tracking a stream must
// combine the result with its own running peak.
float peak(const float* iq, size_t n, float gain)
{
    // The 256-bit form uses only float operations that plain AVX provides, so this test is weaker
    // than the AVX2 one in the kernel. It is evaluated once.
    static const bool avx = __builtin_cpu_supports("avx");
    return avx ? peak_avx(iq, 2 * n, gain) : peak_sse(iq, 2 * n, gain);
}

}  // namespace hx::quant
