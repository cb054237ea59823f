#include "nco_core.h"

#include <new>

HX_OBJECT_SHIMS(nco, nco_t)

HX_EXPORT nco_t* nco_create(uint32_t scale, double norm_freq)
{
    nco_s* o = new (std::nothrow) nco_s{};
    if (!o) return nullptr;
    o->scale = scale;
    nco_set_norm_freq(o, norm_freq);
    return o;
}

HX_EXPORT void nco_set_norm_freq(nco_t* o, double f)
{
    if (o) lo_set_freq_inline(&o->acc, f);
}

HX_GETTER(nco, nco_t, double, norm_freq, o->acc.norm_freq)
HX_GETTER(nco, nco_t, uint32_t, phase, o->acc.phase)
HX_GETTER(nco, nco_t, uint32_t, phase_inc, o->acc.phase_inc)

HX_EXPORT void nco_set_phase(nco_t* o, uint32_t phase)
{
    if (o) o->acc.phase = phase;
}

namespace {

// Table index of a phase: the top 32 bits of phase x scale.
inline uint32_t scaled(uint32_t p, uint32_t scale) { return scale ? uint32_t((uint64_t(p) * scale) >> 32) : p; }

// Fixed increment: output i is phase + i inc (mod 2^32), kept as a running
// sum, which the compiler turns into vector adds.
template <class Out>
size_t run_fixed(nco_t* o, size_t n, size_t capacity, Out put)
{
    const size_t m = n < capacity ? n : capacity;
    const uint32_t inc = o->acc.phase_inc;
    uint32_t p = o->acc.phase;
    for (size_t i = 0; i < m; ++i) {
        put(i, p, inc);
        p += inc;
    }
    o->acc.phase = p;
    return m;
}

// Per-sample control: a running sum.
template <class Out>
size_t run_ctrl(nco_t* o, const double* control, size_t n, size_t capacity, Out put)
{
    const size_t m = n < capacity ? n : capacity;
    uint32_t ph = o->acc.phase;
    const uint32_t inc = o->acc.phase_inc;
    for (size_t i = 0; i < m; ++i) {
        const uint32_t step = inc + lo_freq_to_inc_inline(control[i]);
        put(i, ph, step);
        ph += step;
    }
    o->acc.phase = ph;
    return m;
}

}  // namespace

HX_EXPORT size_t nco_steps_u32(nco_t* o, size_t n, uint32_t* out, size_t capacity)
{
    if (!o || !out) return 0;
    return run_fixed(o, n, capacity, [out](size_t i, uint32_t p, uint32_t) { out[i] = p; });
}

HX_EXPORT size_t nco_steps_u32_scaled(nco_t* o, size_t n, uint32_t* out, size_t capacity)
{
    if (!o || !out) return 0;
    const uint32_t s = o->scale;
    return run_fixed(o, n, capacity, [out, s](size_t i, uint32_t p, uint32_t) { out[i] = scaled(p, s); });
}

HX_EXPORT size_t nco_steps_u32_ovf(nco_t* o, size_t n, uint32_t* out, uint8_t* wrap, size_t capacity)
{
    if (!o || !out || !wrap) return 0;
    return run_fixed(o, n, capacity, [out, wrap](size_t i, uint32_t p, uint32_t inc) {
        out[i] = p;
        wrap[i] = uint8_t(uint32_t(p + inc) < p);
    });
}

HX_EXPORT size_t nco_steps_u32_ctrl(nco_t* o, const double* control, size_t n, uint32_t* out, size_t capacity)
{
    if (!o || !out || (n && capacity && !control)) return 0;
    return run_ctrl(o, control, n, capacity, [out](size_t i, uint32_t p, uint32_t) { out[i] = p; });
}

HX_EXPORT size_t nco_steps_u32_scaled_ctrl(nco_t* o, const double* control, size_t n, uint32_t* out,
                                           size_t capacity)
{
    if (!o || !out || (n && capacity && !control)) return 0;
    const uint32_t s = o->scale;
    return run_ctrl(o, control, n, capacity, [out, s](size_t i, uint32_t p, uint32_t) { out[i] = scaled(p, s); });
}

HX_EXPORT size_t nco_steps_u32_ovf_ctrl(nco_t* o, const double* control, size_t n, uint32_t* out, uint8_t* wrap,
                                        size_t capacity)
{
    if (!o || !out || !wrap || (n && capacity && !control)) return 0;
    const double f0 = o->acc.norm_freq;
    return run_ctrl(o, control, n, capacity, [out, wrap, control, f0](size_t i, uint32_t a, uint32_t step) {
        const uint32_t b = a + step;
        const double F = control[i] + f0;
        out[i] = a;
        wrap[i] = uint8_t(F > 0.0 ? (b < a || F >= 1.0) : F < 0.0 ? (b > a || F <= -1.0) : false);
    });
}

#define NCO_BOUND(name) \
    HX_EXPORT size_t name##_max_out(const nco_t*, size_t) { return hx::kLoLutSize; }
NCO_BOUND(nco_steps_u32)
NCO_BOUND(nco_steps_u32_scaled)
NCO_BOUND(nco_steps_u32_ovf)
NCO_BOUND(nco_steps_u32_ctrl)
NCO_BOUND(nco_steps_u32_scaled_ctrl)
NCO_BOUND(nco_steps_u32_ovf_ctrl)
#undef NCO_BOUND
