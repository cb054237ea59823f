#include "hbdecim_core.h"

using hx::cf32;

namespace {

// 0.5 + the sum of the first K given entries (the coefficients hold them
// halved).
template <class D>
double dc_gain(const D* d)
{
    if (!d) return 0.0;
    double s = 0.5;
    for (uint64_t t = 0; t < d->K; ++t) s += 2.0 * double(d->coef[t]);
    return s;
}

}  // namespace

// ---- complex in --------------------------------------------------------------------------

HX_OBJECT_SHIMS(hbdecim, hbdecim_t)

HX_EXPORT hbdecim_t* hbdecim_create(uint64_t n, const float* table) { return hbdecim_s::make<hbdecim_s>(n, table); }

HX_EXPORT size_t hbdecim_execute(hbdecim_t* d, const float* in, size_t n_in, float* out, size_t cap)
{
    if (!d || !in || !out) return 0;
    return d->execute(reinterpret_cast<const cf32*>(in), n_in, reinterpret_cast<cf32*>(out), cap);
}

HX_EXPORT size_t hbdecim_execute_max_out(const hbdecim_t* d, size_t n_in) { return d ? d->max_out(n_in) : 0; }
HX_GETTER(hbdecim, hbdecim_t, int32_t, pending, o->st.has_pending)
HX_EXPORT double hbdecim_get_rate(const hbdecim_t*) { return 0.5; }
HX_GETTER(hbdecim, hbdecim_t, uint64_t, num_taps, o->num_taps)
HX_EXPORT double hbdecim_dc_gain(const hbdecim_t* d) { return dc_gain(d); }

// ---- real in ----------------------------------------------------------------------------------

HX_OBJECT_SHIMS(hbdecim_r2c, hbdecim_r2c_t)

HX_EXPORT hbdecim_r2c_t* hbdecim_r2c_create(uint64_t n, const float* table)
{
    return hbdecim_r2c_s::make<hbdecim_r2c_s>(n, table);
}

HX_EXPORT size_t hbdecim_r2c_execute(hbdecim_r2c_t* d, const float* in, size_t n_in, float* out, size_t cap)
{
    if (!d || !in || !out) return 0;
    return d->execute(in, n_in, reinterpret_cast<cf32*>(out), cap);
}

HX_EXPORT size_t hbdecim_r2c_execute_max_out(const hbdecim_r2c_t* d, size_t n_in) { return d ? d->max_out(n_in) : 0; }
HX_GETTER(hbdecim_r2c, hbdecim_r2c_t, int32_t, pending, o->st.has_pending)
HX_EXPORT double hbdecim_r2c_get_rate(const hbdecim_r2c_t*) { return 0.5; }
HX_GETTER(hbdecim_r2c, hbdecim_r2c_t, uint64_t, num_taps, o->num_taps)
