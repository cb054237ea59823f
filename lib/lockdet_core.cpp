// Stand-alone lock detector object and its batch form.
#include "lockdet_core.h"

#include <new>

HX_EXPORT void lockdet_init(lockdet_t* d, uint32_t n_up, uint32_t n_down, double up_thresh, double down_thresh)
{
    d->n_up = n_up ? n_up : 1u;
    d->n_down = n_down ? n_down : 1u;
    d->up_thresh = up_thresh;
    d->down_thresh = down_thresh;
}

HX_EXPORT lockdet_t* lockdet_create(uint32_t n_up, uint32_t n_down, double up_thresh, double down_thresh)
{
    lockdet_t* d = new (std::nothrow) lockdet_t{};
    if (d) lockdet_init(d, n_up, n_down, up_thresh, down_thresh);
    return d;
}

HX_OBJECT_SHIMS(lockdet, lockdet_t)

HX_EXPORT void lockdet_configure(lockdet_t* d, uint32_t n_up, uint32_t n_down, double up_thresh,
                                 double down_thresh)
{
    lockdet_init(d, n_up, n_down, up_thresh, down_thresh);
    d->cnt = 0;
}

HX_EXPORT int lockdet_step(lockdet_t* d, double x) { return lockdet_step_inline(d, x); }

// The same rule as lockdet_step_inline, kept in registers and free of
// data-dependent branches so that noisy metrics run at full speed.
HX_EXPORT size_t lockdet_steps(lockdet_t* d, const double* x, int32_t* out, size_t n)
{
    const double up = d->up_thresh, down = d->down_thresh;
    const uint32_t n_up = d->n_up, n_down = d->n_down;
    uint32_t cnt = d->cnt, locked = d->locked;
    for (size_t i = 0; i < n; ++i) {
        double v = x[i];
        v = v == v ? v : -HUGE_VAL;
        const uint32_t run = locked ? (v < down) : (v > up);  // hit while unlocked, miss while locked
        cnt = run ? cnt + 1 : 0u;
        const uint32_t flip = cnt >= (locked ? n_down : n_up);
        locked ^= flip;
        cnt = flip ? 0u : cnt;
        out[i] = int32_t(locked);
    }
    d->cnt = cnt;
    d->locked = locked;
    return n;
}
