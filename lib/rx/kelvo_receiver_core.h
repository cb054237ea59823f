// Continuous receiver: turns a stream of complex baseband samples of a
// continuous direct-sequence BPSK/M-PSK signal into symbols. While searching,
// every sample goes to a continuous acquisition engine; at its hit a fresh
// tracking chain is seeded from the hand-off and gets the unconsumed tail of
// the same call. While tracking, samples pass one code period (a block) at a
// time through the carrier wipe-off of an embedded Costas record, the
// segmented delay-locked loop (partial correlations), a rate converter to
// `sps` samples per symbol and the M-PSK receiver; the carrier loop is
// updated once per block from the sign-folded partials.
//
// Limits: the coarse Doppler of the hit is quantised to the engine's
// code-epoch tiles, and the per-block frequency-locked assist is unambiguous
// only to +-1/(4 T_code) (T_code one code period): the hit must land within
// that of the true carrier.
//
// Loss of lock: while tracking, the code loop's CFAR lock detector is read
// after every block; once it has stayed unlocked for `loss_blocks` blocks
// in a row (0 disables the rule) the receiver drops back to searching with
// a fresh chain and counts the event in `losses`. The default is one second
// of code periods (ceil(chip_rate / code_len) blocks).
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kelvo_receiver_s kelvo_receiver_t;

HX_EXPORT kelvo_receiver_t* kelvo_receiver_create(const uint8_t* code, uint64_t code_len, uint64_t spc, int32_t m,
                                                  uint64_t segments, uint64_t sps, double chip_rate,
                                                  double symbol_rate, double cn0_dbhz, double pfa, double pd,
                                                  double doppler_uncertainty, int32_t differential);
HX_EXPORT void kelvo_receiver_destroy(kelvo_receiver_t* r);
HX_EXPORT void kelvo_receiver_reset(kelvo_receiver_t* r);
// Consumes all n samples; returns the symbols written (at most capacity).
HX_EXPORT size_t kelvo_receiver_steps(kelvo_receiver_t* r, const float* x, size_t n, float* out, size_t capacity);
// The most symbols one code period can release: a call of n samples never
// writes more than n + this value (symbols beyond the capacity are counted
// in `dropped`).
HX_EXPORT size_t kelvo_receiver_steps_max_out(const kelvo_receiver_t* r);
HX_EXPORT int kelvo_receiver_configure_search_raw(kelvo_receiver_t* r, uint64_t doppler_bins, uint64_t n_noncoh);
// Applied to the current code loop and kept for every chain built later.
HX_EXPORT void kelvo_receiver_configure_lock_raw(kelvo_receiver_t* r, uint64_t n_looks, uint32_t n_up,
                                                 uint32_t n_down, double up_thresh, double down_thresh,
                                                 double alpha);
HX_EXPORT int kelvo_receiver_configure_chain_raw(kelvo_receiver_t* r, uint64_t segments, uint64_t sps, int64_t n);
// Blocks of continuous code-loop unlock after which tracking gives up (0: never).
HX_EXPORT void kelvo_receiver_set_loss_blocks(kelvo_receiver_t* r, uint64_t blocks);
HX_EXPORT uint64_t kelvo_receiver_get_loss_blocks(const kelvo_receiver_t* r);
HX_EXPORT uint64_t kelvo_receiver_get_losses(const kelvo_receiver_t* r);
HX_EXPORT uint64_t kelvo_receiver_get_dropped(const kelvo_receiver_t* r);
HX_EXPORT int32_t kelvo_receiver_get_tracking(const kelvo_receiver_t* r);
HX_EXPORT double kelvo_receiver_get_doppler_hz(const kelvo_receiver_t* r);
HX_EXPORT double kelvo_receiver_get_cn0_dbhz_est(const kelvo_receiver_t* r);
HX_EXPORT uint64_t kelvo_receiver_get_segments(const kelvo_receiver_t* r);
HX_EXPORT uint64_t kelvo_receiver_get_sps(const kelvo_receiver_t* r);
HX_EXPORT int64_t kelvo_receiver_get_n(const kelvo_receiver_t* r);
HX_EXPORT uint64_t kelvo_receiver_get_pending(const kelvo_receiver_t* r);
HX_EXPORT uint64_t kelvo_receiver_get_block_len(const kelvo_receiver_t* r);
HX_EXPORT double kelvo_receiver_get_chip_phase(const kelvo_receiver_t* r);
HX_EXPORT double kelvo_receiver_get_code_rate(const kelvo_receiver_t* r);
HX_EXPORT double kelvo_receiver_get_lock(const kelvo_receiver_t* r);
HX_EXPORT double kelvo_receiver_get_norm_freq(const kelvo_receiver_t* r);
HX_EXPORT double kelvo_receiver_get_carrier_hz(const kelvo_receiver_t* r);
// Tracked Doppler, Hz: the carrier loop plus the M-PSK receiver's residual (0.0 searching).
HX_EXPORT double kelvo_receiver_get_tracked_doppler_hz(const kelvo_receiver_t* r);
HX_EXPORT int32_t kelvo_receiver_get_code_locked(const kelvo_receiver_t* r);
HX_EXPORT size_t kelvo_receiver_state_bytes(const kelvo_receiver_t* r);
HX_EXPORT void kelvo_receiver_get_state(const kelvo_receiver_t* r, void* dst);
HX_EXPORT int kelvo_receiver_set_state(kelvo_receiver_t* r, const void* blob);

#ifdef __cplusplus
}
#endif
