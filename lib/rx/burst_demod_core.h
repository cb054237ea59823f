// Burst demodulator: turns one captured burst (an unmodulated preamble of
// `reps` acquisition-code periods followed by a frame of BPSK symbols, each
// spread by the data code) into the frame's bits and LLRs, feed-forward.
//
// Frequency and frequency rate come from the preamble (polynomial-phase
// estimator over `est_segments` partial correlations per code period, four
// passes) and are refined on the squared data symbols; the frame is found by
// correlating the sync word, which also resolves phase and sign. Frequencies
// are cycles/sample at fs = chip_rate * spc unless named _hz; rates are
// cycles/sample^2 unless named _hz (then Hz/s). Samples are interleaved
// complex64. No state blob: only configuration and the last burst's results.
//
// The chip timing need not fall on a sample: the preamble's correlation
// gives the delay of the chips (within two samples of `start`), and the data
// section is despread from the signal interpolated to that delay (the Farrow
// rule, cubic). Samples before `start` are not read (they count as zero).
//
// With code Doppler (carrier_hz > 0) the code clock runs h = 1 + f fs /
// carrier_hz times the nominal chip rate from the preamble start on, so the
// frame ends (acq_sf * reps + data_sf * frame_syms) * spc / h samples after
// `start`, and each (interpolated) sample counts for the chips its period
// overlaps, each by its share (a sample lies in the chip its centre falls in
// unless an edge crosses it); without it (h = 1) chips are counted exactly in
// integers. A burst with a NaN or infinite sample after `start` produces no
// frame.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct burst_demod_s burst_demod_t;

// Null when the data code is missing or empty, spc or est_segments is 0,
// chip_rate is not a finite positive number, max_rate is negative or not
// finite, spc * data_sf overflows, or allocation fails.
HX_EXPORT burst_demod_t* burst_demod_create(const uint8_t* data_code, uint64_t data_sf, uint64_t spc,
                                            uint64_t frame_syms, uint64_t est_segments, double chip_rate,
                                            double carrier_hz, double max_rate);
// The same at any number of samples per chip, 1 <= spc <= 65536 (a sample
// rate that need not be a whole multiple of the chip rate): each sample
// counts for the chips it overlaps, as with code Doppler.
HX_EXPORT burst_demod_t* burst_demod_create_spc(const uint8_t* data_code, uint64_t data_sf, double spc,
                                                uint64_t frame_syms, uint64_t est_segments, double chip_rate,
                                                double carrier_hz, double max_rate);
HX_EXPORT void burst_demod_destroy(burst_demod_t* d);
// Clears the last burst's results (and its LLRs); configuration, codes, sync
// word and prior stay.
HX_EXPORT void burst_demod_reset(burst_demod_t* d);

// Replaces the preamble code and its estimator. -1 (previous preamble kept)
// for an empty code, reps 0, fewer than 4 estimator points (reps times the
// segment count, which is capped at acq_sf), an oversized preamble or an
// allocation failure.
HX_EXPORT int burst_demod_set_preamble(burst_demod_t* d, const uint8_t* acq_code, uint64_t acq_sf, uint64_t reps);
// Replaces the sync word (0/1 symbols). -1 (previous word kept) when empty or
// longer than frame_syms.
HX_EXPORT int burst_demod_set_sync(burst_demod_t* d, const uint8_t* sync, uint64_t sync_len);
// Prior for the next burst: preamble start (sample index) and coarse frequency.
HX_EXPORT void burst_demod_set_prior(burst_demod_t* d, uint64_t start, double f0_coarse);

// Demodulates the n samples of one burst; writes min(capacity, frame_syms)
// bits (one 0/1 byte each, sync word first) and returns that count, or 0 when
// no frame was produced (then the LLRs are cleared too).
HX_EXPORT size_t burst_demod_demod(burst_demod_t* d, const float* x, size_t n, uint8_t* out, size_t capacity);
HX_EXPORT size_t burst_demod_demod_max_out(const burst_demod_t* d);
// Copies min(capacity, LLR count) LLRs of the last frame (positive = bit 0).
HX_EXPORT size_t burst_demod_llrs(const burst_demod_t* d, int64_t count, float* out, size_t capacity);
HX_EXPORT size_t burst_demod_llrs_max_out(const burst_demod_t* d, int64_t n);

HX_EXPORT uint64_t burst_demod_get_frame_offset(const burst_demod_t* d);
HX_EXPORT uint64_t burst_demod_get_n_symbols(const burst_demod_t* d);
HX_EXPORT double burst_demod_get_est_freq_hz(const burst_demod_t* d);
HX_EXPORT double burst_demod_get_est_rate_hz(const burst_demod_t* d);
HX_EXPORT double burst_demod_get_est_snr_db(const burst_demod_t* d);
// Noise variance of the frame symbols normalised to unit mean amplitude.
HX_EXPORT double burst_demod_get_est_n0(const burst_demod_t* d);
// Chip delay of the last burst: samples from `start` to its first chip edge
// as the despreader sees it (within [-2, 2)).
HX_EXPORT double burst_demod_get_est_delay(const burst_demod_t* d);
HX_EXPORT uint64_t burst_demod_get_frame_syms(const burst_demod_t* d);
HX_EXPORT uint64_t burst_demod_get_llr_count(const burst_demod_t* d);

#ifdef __cplusplus
}
#endif
