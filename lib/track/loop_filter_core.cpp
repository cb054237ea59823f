// Stand-alone loop filter object.
#include "loop_filter_core.h"

#include <new>

HX_EXPORT double loop_filter_wn(double bn, double zeta) { return loop_filter_wn_inline(bn, zeta); }

HX_EXPORT int loop_filter_init(loop_filter_t* f, double bn, double zeta, double t_update)
{
    return f ? loop_filter_design(f, bn, zeta, t_update) : HX_EINVAL;
}

HX_EXPORT int loop_filter_configure(loop_filter_t* f, double bn, double zeta, double t_update)
{
    return loop_filter_init(f, bn, zeta, t_update);
}

HX_EXPORT loop_filter_t* loop_filter_create(double bn, double zeta, double t_update)
{
    loop_filter_t tmp{};
    if (loop_filter_design(&tmp, bn, zeta, t_update) != HX_OK) return nullptr;
    loop_filter_t* f = new (std::nothrow) loop_filter_t{};
    if (f) *f = tmp;
    return f;
}

HX_OBJECT_SHIMS(loop_filter, loop_filter_t)

HX_EXPORT void loop_filter_steps(loop_filter_t* f, const double* errors, double* outputs, size_t n)
{
    if (!f || !errors || !outputs) return;
    for (size_t i = 0; i < n; ++i) outputs[i] = loop_filter_step_inline(f, errors[i]);
}
