#include "farrow_core.h"

#include <new>
#include <type_traits>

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
    // The first three outputs read the stored line; from the fourth on the
    // line is the last four inputs, read in place (no carried state, so the
    // loop vectorises), and the line keeps the last four at the end. An
    // output overlapping the input runs on the line throughout.
    const auto a = reinterpret_cast<uintptr_t>(x), b = reinterpret_cast<uintptr_t>(y), len = m * sizeof(cf32);
    const bool overlap = a < b + len && b < a + len;
    size_t i = 0;
    for (; i < m && (i < 3 || overlap); ++i) {
        farrow_push(d, x[i]);
        y[i] = farrow_interp(d, mode, muf);
    }
    if (i < m) {
        // interleaved components: component j of output i is the rule on
        // components j - 6, j - 4, j - 2, j; one loop per mode
        const float* xf = in;
        float* yf = out;
        auto run = [&](auto M) {
            for (size_t j = 2 * i; j < 2 * m; ++j) yf[j] = farrow_rule(xf[j - 6], xf[j - 4], xf[j - 2], xf[j], M, muf);
        };
        if (mode == 0) run(std::integral_constant<int32_t, 0>{});
        else if (mode == 1) run(std::integral_constant<int32_t, 1>{});
        else run(std::integral_constant<int32_t, 2>{});
    }
    if (m > 3)
        for (int k = 0; k < 4; ++k) d[k] = x[m - 4 + k];
    return m;
}

HX_EXPORT uint64_t farrow_get_group_delay(const farrow_t*) { return 2; }
HX_EXPORT size_t farrow_delay_max_out(const farrow_t*) { return 0; }
