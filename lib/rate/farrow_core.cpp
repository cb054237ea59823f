#include "farrow_core.h"

#include <new>

using hx::cf32;

HX_OBJECT_SHIMS(farrow, farrow_t)

HX_EXPORT farrow_t* farrow_create(int32_t mode)
{
    farrow_s* f = new (std::nothrow) farrow_s{};
    if (f) f->st.mode = mode;
    return f;
}

HX_EXPORT size_t farrow_delay(farrow_t* f, const float* in, size_t n, float* out, size_t cap, double mu)
{
    if (!f || !in || !out) return 0;
    const size_t m = n < cap ? n : cap;
    const float muf = float(mu);
    const int32_t mode = f->st.mode;
    cf32* d = f->st.line;
    const cf32* x = reinterpret_cast<const cf32*>(in);
    cf32* y = reinterpret_cast<cf32*>(out);
    for (size_t i = 0; i < m; ++i) {
        farrow_push(d, x[i]);
        y[i] = farrow_interp(d, mode, muf);
    }
    return m;
}

HX_EXPORT uint64_t farrow_get_group_delay(const farrow_t*) { return 2; }
HX_EXPORT size_t farrow_delay_max_out(const farrow_t*) { return 0; }
