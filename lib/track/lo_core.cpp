// Stand-alone sine-table oscillator and the process-wide sine table.
#include "lo_core.h"

#include "hx_isa.h"

#include <immintrin.h>

#include <atomic>
#include <mutex>
#include <new>

namespace {

// Entry i is the single-precision sine of (float)i times the single-precision
// 2 pi / 65536; entry 0 is 0. Filled once, read-only afterwards.
alignas(hx::kAlign) float lo_sin_lut[hx::kLoLutSize];
// The same values paired for the mixer: entry i is (sin, cos) of phase index
// i, i.e. (lo_sin_lut[i], lo_sin_lut[(i + quarter) mod size]).
alignas(hx::kAlign) float lo_sc_lut[2 * hx::kLoLutSize];
std::atomic<bool> lut_ready{false};
std::once_flag lut_once;

void fill_lut()
{
    const float step = 9.58738019e-05f;  // 2 pi / 65536 in single precision
    lo_sin_lut[0] = 0.0f;
    for (uint32_t i = 1; i < hx::kLoLutSize; ++i) lo_sin_lut[i] = std::sin(float(i) * step);
    for (uint32_t i = 0; i < hx::kLoLutSize; ++i) {
        lo_sc_lut[2 * i] = lo_sin_lut[i];
        lo_sc_lut[2 * i + 1] = lo_sin_lut[(i + hx::kLoQuarter) & (hx::kLoLutSize - 1)];
    }
    lut_ready.store(true, std::memory_order_release);
}

}  // namespace

const float* hx::lo_lut() noexcept
{
    if (!lut_ready.load(std::memory_order_acquire)) std::call_once(lut_once, fill_lut);
    return lo_sin_lut;
}

HX_EXPORT uint32_t lo_freq_to_inc(double norm_freq) { return lo_freq_to_inc_inline(norm_freq); }

HX_EXPORT void lo_init(lo_t* o, double norm_freq)
{
    hx::lo_lut();
    if (!o) return;
    o->phase = 0;
    lo_set_freq_inline(o, norm_freq);
}

HX_EXPORT lo_t* lo_create(double norm_freq)
{
    lo_t* o = new (std::nothrow) lo_t{};
    if (o) lo_init(o, norm_freq);
    return o;
}

HX_OBJECT_SHIMS(lo, lo_t)

HX_GETTER(lo, lo_t, double, norm_freq, o->norm_freq)
HX_GETTER(lo, lo_t, uint32_t, phase, o->phase)
HX_GETTER(lo, lo_t, uint32_t, phase_inc, o->phase_inc)

HX_EXPORT void lo_set_norm_freq(lo_t* o, double norm_freq)
{
    if (o) lo_set_freq_inline(o, norm_freq);
}

HX_EXPORT void lo_set_phase(lo_t* o, uint32_t phase)
{
    if (o) o->phase = phase;
}

namespace {

// Writes min(n, capacity) samples; the phase advances by advance(i) after sample i.
template <class Advance>
size_t run(lo_t* o, size_t n, hx::cf32* out, size_t capacity, Advance advance)
{
    const float* lut = hx::lo_lut();
    const size_t m = n < capacity ? n : capacity;
    uint32_t ph = o->phase;
    float* y = reinterpret_cast<float*>(out);
    for (size_t i = 0; i < m; ++i) {
        float s, c;
        lo_sincos(lut, ph, &s, &c);
        y[2 * i] = c;
        y[2 * i + 1] = s;
        ph += advance(i);
    }
    o->phase = ph;
    return m;
}

}  // namespace

HX_EXPORT size_t lo_steps(lo_t* o, size_t n, hx::cf32* out, size_t capacity)
{
    if (!o || !out) return 0;
    const uint32_t inc = o->phase_inc;
    return run(o, n, out, capacity, [inc](size_t) { return inc; });
}

HX_EXPORT size_t lo_steps_ctrl(lo_t* o, const double* control, size_t n, hx::cf32* out, size_t capacity)
{
    if (!o || !out || (n && !control)) return 0;
    const uint32_t inc = o->phase_inc;
    return run(o, n, out, capacity, [inc, control](size_t i) { return inc + lo_freq_to_inc_inline(control[i]); });
}

HX_EXPORT size_t lo_steps_max_out(const lo_t*, size_t) { return hx::kLoLutSize; }
HX_EXPORT size_t lo_steps_ctrl_max_out(const lo_t*, size_t) { return hx::kLoLutSize; }

namespace {

// The baseline path: lo_mix_one sample by sample.
uint32_t mix_baseline(const float* lut, uint32_t phase, uint32_t step, const hx::cf32* in, hx::cf32* out, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        out[i] = lo_mix_one(lut, phase, in[i]);
        phase += step;
    }
    return phase;
}

// AVX2: four samples a vector, (sin, cos) of each from one 8-byte read of the
// paired table; re = xr c - xi s and im = xi c + xr s by one multiply each and
// addsub (the operations of lo_mix_one, whose sum xr s + xi c is the same
// sum), no fused multiply-add.
[[gnu::target("avx2")]] uint32_t mix_avx2(const float* lut, uint32_t phase, uint32_t step, const hx::cf32* in,
                                           hx::cf32* out, size_t n)
{
    const float* x = reinterpret_cast<const float*>(in);
    float* y = reinterpret_cast<float*>(out);
    const long long* sc = reinterpret_cast<const long long*>(lo_sc_lut);
    // the four phases from the first, so the loop carries one add
    const uint32_t s2 = 2 * step, s3 = 3 * step, s4 = 4 * step;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint32_t k0 = phase >> 16, k1 = (phase + step) >> 16, k2 = (phase + s2) >> 16, k3 = (phase + s3) >> 16;
        phase += s4;
        const __m256 t = _mm256_castsi256_ps(_mm256_set_epi64x(sc[k3], sc[k2], sc[k1], sc[k0]));  // s c s c ...
        const __m256 v = _mm256_loadu_ps(x + 2 * i);                                                // xr xi ...
        const __m256 a = _mm256_mul_ps(v, _mm256_movehdup_ps(t));                                   // xr c, xi c
        const __m256 b = _mm256_mul_ps(_mm256_permute_ps(v, 0xB1), _mm256_moveldup_ps(t));          // xi s, xr s
        _mm256_storeu_ps(y + 2 * i, _mm256_addsub_ps(a, b));
    }
    return mix_baseline(lut, phase, step, in + i, out + i, n - i);
}

}  // namespace

uint32_t hx::lo_mix_block(const float* lut, uint32_t phase, uint32_t step, const cf32* in, cf32* out, size_t n)
{
    if (isa() >= Isa::avx2) return mix_avx2(lut, phase, step, in, out, n);
    return mix_baseline(lut, phase, step, in, out, n);
}

HX_EXPORT size_t lo_mix(lo_t* o, const float* in, size_t n, float* out, size_t capacity)
{
    if (!o || !in || !out) return 0;
    const size_t m = n < capacity ? n : capacity;
    o->phase = hx::lo_mix_block(hx::lo_lut(), o->phase, o->phase_inc, reinterpret_cast<const hx::cf32*>(in),
                                reinterpret_cast<hx::cf32*>(out), m);
    return m;
}

HX_EXPORT size_t lo_mix_max_out(const lo_t*, size_t n) { return n; }
