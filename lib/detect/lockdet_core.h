// Hysteretic lock detector: turns one scalar lock-metric look per loop update
// into a locked / not-locked decision with level hysteresis (declare above
// up_thresh, drop below down_thresh) and time hysteresis (n_up consecutive
// hits declare, n_down consecutive misses drop).
//
// The record is embedded by value in every tracking loop, which applies
// lockdet_step_inline() once per update; the same record is also a
// stand-alone processing object (lockdet_create ... lockdet_steps).
#pragma once

#include "clib_common.h"

#include <cmath>

struct lockdet_t {
    double up_thresh;    // unlocked: a look > up_thresh is a hit
    double down_thresh;  // locked: a look < down_thresh is a miss
    uint32_t n_up;       // consecutive hits to declare (>= 1)
    uint32_t n_down;     // consecutive misses to drop (>= 1)
    uint32_t cnt;        // current run: hits while unlocked, misses while locked
    uint32_t locked;     // decision, 0 or 1

    static constexpr hx::BlobTag kTag{{'L', 'K', 'D', 'T'}, 1};
    static constexpr size_t kStateBytes = hx::kBlobHeader + 32;

    void reset()
    {
        cnt = 0;
        locked = 0;
    }
    size_t state_bytes() const { return kStateBytes; }
    void save(hx::BlobWriter& w) const
    {
        w.put(up_thresh);
        w.put(down_thresh);
        w.put(n_up);
        w.put(n_down);
        w.put(cnt);
        w.put(locked);
    }
    bool load(hx::BlobReader& r, lockdet_t& s) const
    {
        r.get(s.up_thresh);
        r.get(s.down_thresh);
        r.get(s.n_up);
        r.get(s.n_down);
        r.get(s.cnt);
        r.get(s.locked);
        // get_state never writes a zero count or a decision other than 0/1.
        return r.require(s.n_up >= 1 && s.n_down >= 1 && s.locked <= 1);
    }
    lockdet_t& state() { return *this; }
};

// The decision rule for one look x; returns the decision after it. A NaN look
// counts as -inf: a miss in both states.
static inline int lockdet_step_inline(lockdet_t* d, double x)
{
    if (std::isnan(x)) x = -HUGE_VAL;
    if (!d->locked) {
        if (x > d->up_thresh) {
            if (++d->cnt >= d->n_up) {
                d->locked = 1;
                d->cnt = 0;
            }
        } else {
            d->cnt = 0;
        }
    } else {
        if (x < d->down_thresh) {
            if (++d->cnt >= d->n_down) {
                d->locked = 0;
                d->cnt = 0;
            }
        } else {
            d->cnt = 0;
        }
    }
    return int(d->locked);
}

// Writes the configuration (counts clamped to >= 1); cnt and locked untouched.
HX_EXPORT void lockdet_init(lockdet_t* d, uint32_t n_up, uint32_t n_down, double up_thresh, double down_thresh);
HX_EXPORT lockdet_t* lockdet_create(uint32_t n_up, uint32_t n_down, double up_thresh, double down_thresh);
HX_EXPORT void lockdet_destroy(lockdet_t* d);
HX_EXPORT void lockdet_configure(lockdet_t* d, uint32_t n_up, uint32_t n_down, double up_thresh,
                                 double down_thresh);
HX_EXPORT void lockdet_reset(lockdet_t* d);
HX_EXPORT size_t lockdet_state_bytes(const lockdet_t* d);
HX_EXPORT void lockdet_get_state(const lockdet_t* d, void* dst);
HX_EXPORT int lockdet_set_state(lockdet_t* d, const void* blob);
HX_EXPORT int lockdet_step(lockdet_t* d, double x);
HX_EXPORT size_t lockdet_steps(lockdet_t* d, const double* x, int32_t* out, size_t n);
