// Asynchronous receiver: a continuous direct-sequence BPSK/M-PSK signal under
// carrier dynamics (a Doppler ramp, a low-orbit pass) to symbols. Three states:
//  - searching: every sample goes to a continuous acquisition engine;
//  - refining: from the hit on, a frozen-carrier code loop (oscillator at the
//    hit's coarse Doppler) despreads the signal, a rate converter brings it to
//    refine_samples_per_symbol x symbol_rate and the carrier acquisition
//    measures the remaining frequency offset;
//  - tracking: once the carrier acquisition reports, a fresh chain is seeded
//    with the refine code loop's phase and the refined Doppler (when it gives
//    up instead, the receiver searches again from the next sample):
//    loop 1 (a Costas record updated once per code period from the M-th power
//    phase estimate of the period's partial correlations) wipes the carrier
//    ahead of the code loop, the code rate aided from the tracked Doppler
//    when the RF carrier is known; then the segmented code loop, a
//    rate converter to sps samples per symbol and the M-PSK receiver (loop 2).
// Symbols come out only while tracking; a symbol-lock detector watches the
// energy-weighted mean of cos(M (phi - theta0)) over the emitted symbols.
//
// Tracking starts a whole number of code periods after the hit, at the first
// such position covering the refine samples the carrier acquisition used (u),
// or, when u lies before the current call, at the first whole code period of
// the call; samples up to a start beyond the call are skipped.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct async_kelvo_receiver_s async_kelvo_receiver_t;

// Null unless: code non-null, code_len >= 1; chip_rate, symbol_rate finite and
// > 0; spc >= 1; m 2, 4 or 8; segments >= 1 and sps >= 2 (the M-PSK receiver
// needs two samples per symbol); refine_samples_per_symbol, refine_n_fft,
// refine_zero_pad >= 1; refine_max_error_db, refine_design_margin_db and
// cn0_dbhz finite; carrier_freq_hz finite and >= 0; and when a child cannot
// be built.
HX_EXPORT async_kelvo_receiver_t* async_kelvo_receiver_create(
    const uint8_t* code, uint64_t code_len, uint64_t spc, int32_t m, uint64_t segments, uint64_t sps,
    double chip_rate, double symbol_rate, double cn0_dbhz, double pfa, double pd, double doppler_uncertainty,
    double refine_max_error_db, double refine_design_margin_db, int32_t differential,
    uint64_t refine_samples_per_symbol, uint64_t refine_n_fft, uint64_t refine_zero_pad, int32_t refine_sequential,
    uint64_t refine_max_n_blocks, double carrier_freq_hz);
HX_EXPORT void async_kelvo_receiver_destroy(async_kelvo_receiver_t* r);
HX_EXPORT void async_kelvo_receiver_reset(async_kelvo_receiver_t* r);
// Consumes all n samples; returns the symbols written (at most capacity).
HX_EXPORT size_t async_kelvo_receiver_steps(async_kelvo_receiver_t* r, const float* x, size_t n, float* out,
                                            size_t capacity);
// The most symbols one code period can release: a call of n samples never
// writes more than n + this value (symbols beyond the capacity are counted
// in `dropped`).
HX_EXPORT size_t async_kelvo_receiver_steps_max_out(const async_kelvo_receiver_t* r);
HX_EXPORT int async_kelvo_receiver_configure_search_raw(async_kelvo_receiver_t* r, uint64_t doppler_bins,
                                                        uint64_t n_noncoh);
// Applied to the current tracking code loop and kept for every chain built later.
HX_EXPORT void async_kelvo_receiver_configure_lock_raw(async_kelvo_receiver_t* r, uint64_t n_looks, uint32_t n_up,
                                                       uint32_t n_down, double up_thresh, double down_thresh,
                                                       double alpha);
HX_EXPORT int async_kelvo_receiver_configure_chain_raw(async_kelvo_receiver_t* r, uint64_t segments, uint64_t sps,
                                                       int64_t n);
HX_EXPORT int32_t async_kelvo_receiver_get_tracking(const async_kelvo_receiver_t* r);
HX_EXPORT int32_t async_kelvo_receiver_get_refining(const async_kelvo_receiver_t* r);
HX_EXPORT double async_kelvo_receiver_get_doppler_hz(const async_kelvo_receiver_t* r);
HX_EXPORT double async_kelvo_receiver_get_cn0_dbhz_est(const async_kelvo_receiver_t* r);
HX_EXPORT uint64_t async_kelvo_receiver_get_segments(const async_kelvo_receiver_t* r);
HX_EXPORT uint64_t async_kelvo_receiver_get_sps(const async_kelvo_receiver_t* r);
HX_EXPORT int64_t async_kelvo_receiver_get_n(const async_kelvo_receiver_t* r);
HX_EXPORT double async_kelvo_receiver_get_lock_metric(const async_kelvo_receiver_t* r);
HX_EXPORT int32_t async_kelvo_receiver_get_locked(const async_kelvo_receiver_t* r);
HX_EXPORT double async_kelvo_receiver_get_lock_threshold(const async_kelvo_receiver_t* r);
HX_EXPORT double async_kelvo_receiver_get_chip_phase(const async_kelvo_receiver_t* r);
HX_EXPORT double async_kelvo_receiver_get_code_rate(const async_kelvo_receiver_t* r);
HX_EXPORT int32_t async_kelvo_receiver_get_code_locked(const async_kelvo_receiver_t* r);
HX_EXPORT double async_kelvo_receiver_get_lock(const async_kelvo_receiver_t* r);
HX_EXPORT double async_kelvo_receiver_get_norm_freq(const async_kelvo_receiver_t* r);
HX_EXPORT double async_kelvo_receiver_get_nco_freq(const async_kelvo_receiver_t* r);
HX_EXPORT double async_kelvo_receiver_get_mpsk_last_error(const async_kelvo_receiver_t* r);
HX_EXPORT double async_kelvo_receiver_get_car_last_error(const async_kelvo_receiver_t* r);
HX_EXPORT double async_kelvo_receiver_get_car_nco_freq(const async_kelvo_receiver_t* r);
// The tracked Doppler, Hz: loop 1's frequency plus the M-PSK receiver's
// residual (0 before tracking).
HX_EXPORT double async_kelvo_receiver_get_tracked_doppler_hz(const async_kelvo_receiver_t* r);
HX_EXPORT uint64_t async_kelvo_receiver_get_refine_segments(const async_kelvo_receiver_t* r);
HX_EXPORT uint64_t async_kelvo_receiver_get_refine_count(const async_kelvo_receiver_t* r);
// Blocks the carrier acquisition has taken and the count it tests at (its
// block limit in sequential mode).
HX_EXPORT uint64_t async_kelvo_receiver_get_refine_blocks(const async_kelvo_receiver_t* r);
HX_EXPORT uint64_t async_kelvo_receiver_get_refine_blocks_limit(const async_kelvo_receiver_t* r);
// Position after the hit at which tracking started (0 before tracking).
HX_EXPORT uint64_t async_kelvo_receiver_get_track_start(const async_kelvo_receiver_t* r);
// Samples still to pass over before tracking takes up.
HX_EXPORT uint64_t async_kelvo_receiver_get_skip(const async_kelvo_receiver_t* r);
HX_EXPORT uint64_t async_kelvo_receiver_get_pending(const async_kelvo_receiver_t* r);
HX_EXPORT uint64_t async_kelvo_receiver_get_block_len(const async_kelvo_receiver_t* r);
HX_EXPORT uint64_t async_kelvo_receiver_get_dropped(const async_kelvo_receiver_t* r);
HX_EXPORT size_t async_kelvo_receiver_state_bytes(const async_kelvo_receiver_t* r);
HX_EXPORT void async_kelvo_receiver_get_state(const async_kelvo_receiver_t* r, void* dst);
HX_EXPORT int async_kelvo_receiver_set_state(async_kelvo_receiver_t* r, const void* blob);

#ifdef __cplusplus
}
#endif
