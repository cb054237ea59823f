/*
 * Puts one burst-mode acquisition engine behind an opaque handle that holds no search state of its
 * own, so samples, settings and saved state pass straight through to that engine.
 */
#include "burst_acq_core.h"

#include <memory>
#include <new>

struct burst_acq_s {
    // Owned by the handle and non-null in every handle that create returns.
    acq_t* engine;
};

HX_EXPORT burst_acq_t* burst_acq_create(const uint8_t* code, uint64_t sf, uint64_t reps, uint64_t spc,
                                        int32_t noise_mode, double chip_rate, double cn0_dbhz,
                                        double doppler_uncertainty, double pfa, double pd)
{
    auto* b = new (std::nothrow) burst_acq_s{nullptr};
    if (!b) return nullptr;
    // The handle is allocated first, so a failed allocation leaves no engine to release.
    b->engine = acq_create_burst(code, sf, reps, spc, noise_mode, chip_rate, cn0_dbhz, doppler_uncertainty, pfa, pd);
    if (!b->engine) {
        delete b;
        return nullptr;
    }
    return b;
}

HX_EXPORT void burst_acq_destroy(burst_acq_t* b)
{
    if (!b) return;
    acq_destroy(b->engine);
    delete b;
}

// The returned pointer is borrowed: burst_acq_destroy frees it, so callers must not pass it to
// acq_destroy. A null handle yields a null engine, which the forwarding calls hand on unchecked.
HX_EXPORT acq_t* burst_acq_engine(const burst_acq_t* b) { return b ? b->engine : nullptr; }
HX_EXPORT void burst_acq_reset(burst_acq_t* b) { acq_reset(burst_acq_engine(b)); }
HX_EXPORT size_t burst_acq_push(burst_acq_t* b, const float* x, size_t n, acq_result_t* events, size_t capacity)
{
    return acq_push(burst_acq_engine(b), x, n, events, capacity);
}
HX_EXPORT size_t burst_acq_push_partial(burst_acq_t* b, const float* x, size_t n, acq_result_t* events,
                                        size_t capacity, size_t* consumed)
{
    return acq_push_partial(burst_acq_engine(b), x, n, events, capacity, consumed);
}
HX_EXPORT int burst_acq_configure_search_raw(burst_acq_t* b, uint64_t doppler_bins, uint64_t n_noncoh)
{
    return acq_configure_search_raw(burst_acq_engine(b), doppler_bins, n_noncoh);
}
HX_EXPORT size_t burst_acq_state_bytes(const burst_acq_t* b) { return acq_state_bytes(burst_acq_engine(b)); }
// No size is passed, so dst must have room for burst_acq_state_bytes.
HX_EXPORT void burst_acq_get_state(const burst_acq_t* b, void* dst) { acq_get_state(burst_acq_engine(b), dst); }
HX_EXPORT int burst_acq_set_state(burst_acq_t* b, const void* blob)
{
    return acq_set_state(burst_acq_engine(b), blob);
}
