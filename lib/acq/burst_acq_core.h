// Burst acquisition: the handle through which the burst receiver and the
// Python BurstAcquisition class drive a burst-mode acquisition engine. Every
// call forwards to the engine; the state blob is the engine's.
#pragma once

#include "acq_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct burst_acq_s burst_acq_t;

HX_EXPORT burst_acq_t* burst_acq_create(const uint8_t* code, uint64_t sf, uint64_t reps, uint64_t spc,
                                        int32_t noise_mode, double chip_rate, double cn0_dbhz,
                                        double doppler_uncertainty, double pfa, double pd);
HX_EXPORT void burst_acq_destroy(burst_acq_t* b);
HX_EXPORT void burst_acq_reset(burst_acq_t* b);
HX_EXPORT size_t burst_acq_push(burst_acq_t* b, const float* x, size_t n, acq_result_t* events, size_t capacity);
HX_EXPORT size_t burst_acq_push_partial(burst_acq_t* b, const float* x, size_t n, acq_result_t* events,
                                        size_t capacity, size_t* consumed);
HX_EXPORT int burst_acq_configure_search_raw(burst_acq_t* b, uint64_t doppler_bins, uint64_t n_noncoh);
HX_EXPORT size_t burst_acq_state_bytes(const burst_acq_t* b);
HX_EXPORT void burst_acq_get_state(const burst_acq_t* b, void* dst);
HX_EXPORT int burst_acq_set_state(burst_acq_t* b, const void* blob);
// The engine the handle drives (for its read-outs and hand-off).
HX_EXPORT acq_t* burst_acq_engine(const burst_acq_t* b);

#ifdef __cplusplus
}
#endif
