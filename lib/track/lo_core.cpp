// Stand-alone sine-table oscillator and the process-wide sine table.
#include "lo_core.h"

#include <atomic>
#include <mutex>
#include <new>

namespace {

// Entry i is the single-precision sine of (float)i times the single-precision
// 2 pi / 65536; entry 0 is 0. Filled once, read-only afterwards.
alignas(hx::kAlign) float lo_sin_lut[hx::kLoLutSize];
std::atomic<bool> lut_ready{false};
std::once_flag lut_once;

void fill_lut()
{
    const float step = 9.58738019e-05f;  // 2 pi / 65536 in single precision
    lo_sin_lut[0] = 0.0f;
    for (uint32_t i = 1; i < hx::kLoLutSize; ++i) lo_sin_lut[i] = std::sin(float(i) * step);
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
