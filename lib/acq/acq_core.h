// Acquisition engine: finds the code phase and Doppler of a direct-sequence
// signal in a stream of complex baseband samples and reports every search
// dump whose peak passes a CFAR test as an event.
//
// Continuous mode: one code period per frame; Doppler ranges wider than the
// native span are covered by window tiles (frequency-shifted references).
// Burst mode: `depth` code periods per frame, integrated coherently by a
// slow-time FFT across the periods (zero-padded to twice its length). Both
// may add non-coherent looks. The grid and thresholds are sized at create
// from the link budget (acq_sizing.h).
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct acq_s acq_t;

// One detection (40 bytes).
typedef struct acq_result_s {
    uint64_t doppler_bin;       // Doppler row in FFT order (slow-time bin or tile index)
    uint64_t code_phase;        // lag of the peak in samples, [0, sf*spc)
    float peak;                 // peak magnitude
    float noise;                // CFAR noise level (amplitude)
    float stat;                 // CFAR statistic
    float cn0_dbhz_est;         // C/N0 estimate from the statistic
    uint64_t samples_consumed;  // stream position just after the detecting frame
} acq_result_t;

// What a tracker needs from an event.
typedef struct acq_handoff_s {
    uint64_t samples_consumed;
    double chip_phase;  // code phase in chips of the sample at samples_consumed
    double doppler_hz;
    double doppler_res_hz;
    double cn0_dbhz_est;
    float peak, noise, stat;
} acq_handoff_t;

enum { ACQ_NOISE_MEAN = 0, ACQ_NOISE_MEDIAN = 1, ACQ_NOISE_MIN = 2, ACQ_NOISE_MAX = 3 };

HX_EXPORT acq_t* acq_create_continuous(const uint8_t* code, uint64_t sf, uint64_t spc, int32_t noise_mode,
                                       double chip_rate, double symbol_rate, double cn0_dbhz,
                                       double doppler_uncertainty, double pfa, double pd);
HX_EXPORT acq_t* acq_create_burst(const uint8_t* code, uint64_t sf, uint64_t reps, uint64_t spc, int32_t noise_mode,
                                  double chip_rate, double cn0_dbhz, double doppler_uncertainty, double pfa,
                                  double pd);
HX_EXPORT void acq_destroy(acq_t* a);
HX_EXPORT void acq_reset(acq_t* a);
// Buffers and searches the input; returns the number of events written (at
// most `capacity`). Input not taken into the ring when the event capacity is
// reached is not consumed.
HX_EXPORT size_t acq_push(acq_t* a, const float* x, size_t n, acq_result_t* events, size_t capacity);
// The same, reporting in *consumed how many input samples were taken (all of
// them unless the event capacity was reached): a caller loops over the rest.
HX_EXPORT size_t acq_push_partial(acq_t* a, const float* x, size_t n, acq_result_t* events, size_t capacity,
                                  size_t* consumed);
HX_EXPORT int acq_configure_search_raw(acq_t* a, uint64_t doppler_bins, uint64_t n_noncoh);
// Threads searching the frames of one push side by side (1 .. 256, default 1;
// HX_EINVAL otherwise): the events, the state and everything read out are
// those of one thread. The threads are made inside each push and joined
// before it returns; each extra one holds a copy of the search grid.
HX_EXPORT int acq_set_threads(acq_t* a, uint32_t threads);
HX_EXPORT uint32_t acq_get_threads(const acq_t* a);
// Fills the hand-off record; returns the signed Doppler row (rows are signed
// against window_bins when it is at least 2, otherwise against depth).
HX_EXPORT int64_t acq_build_handoff(const acq_t* a, const acq_result_t* ev, uint64_t sf, uint64_t spc,
                                   acq_handoff_t* out);
// The signed Doppler row of an event's doppler_bin, by the same rule.
HX_EXPORT int64_t acq_signed_bin(const acq_t* a, uint64_t doppler_bin);
HX_EXPORT size_t acq_state_bytes(const acq_t* a);
HX_EXPORT void acq_get_state(const acq_t* a, void* dst);
HX_EXPORT int acq_set_state(acq_t* a, const void* blob);
HX_EXPORT size_t acq_run(acq_t* a, const void* state_in, void* state_out, const float* x, size_t n,
                         acq_result_t* events, size_t capacity);

// The results of the last dump, whether or not it passed the gate (zero
// after create, reset or restore).
HX_EXPORT void acq_get_last_result(const acq_t* a, acq_result_t* out);

// Live read-outs.
HX_EXPORT uint64_t acq_get_code_bins(const acq_t* a);
HX_EXPORT uint64_t acq_get_sf(const acq_t* a);
HX_EXPORT uint64_t acq_get_spc(const acq_t* a);
HX_EXPORT uint64_t acq_get_reps(const acq_t* a);
HX_EXPORT uint64_t acq_get_depth(const acq_t* a);
HX_EXPORT uint64_t acq_get_window_bins(const acq_t* a);
HX_EXPORT uint64_t acq_get_doppler_bins(const acq_t* a);  // window_bins when >= 2, else depth
HX_EXPORT uint64_t acq_get_zero_pad(const acq_t* a);
HX_EXPORT uint64_t acq_get_frame_len(const acq_t* a);
HX_EXPORT uint64_t acq_get_searched_bins(const acq_t* a);
HX_EXPORT uint64_t acq_get_n_noncoh(const acq_t* a);
HX_EXPORT uint64_t acq_get_ring_cap(const acq_t* a);
HX_EXPORT uint64_t acq_get_noise_lo(const acq_t* a);
HX_EXPORT uint64_t acq_get_noise_hi(const acq_t* a);
HX_EXPORT uint64_t acq_get_samples_consumed(const acq_t* a);
HX_EXPORT uint64_t acq_get_looks(const acq_t* a);
HX_EXPORT double acq_get_threshold(const acq_t* a);
HX_EXPORT double acq_get_eta(const acq_t* a);
HX_EXPORT double acq_get_eta_nc(const acq_t* a);
HX_EXPORT double acq_get_pfa_cell(const acq_t* a);
HX_EXPORT double acq_get_pd_predicted(const acq_t* a);
HX_EXPORT double acq_get_straddle_loss(const acq_t* a);
HX_EXPORT double acq_get_fs(const acq_t* a);
HX_EXPORT double acq_get_chip_rate(const acq_t* a);
HX_EXPORT double acq_get_cn0_dbhz(const acq_t* a);
HX_EXPORT double acq_get_doppler_span_hz(const acq_t* a);
HX_EXPORT double acq_get_doppler_res_hz(const acq_t* a);
HX_EXPORT double acq_get_pd(const acq_t* a);
HX_EXPORT double acq_get_pfa(const acq_t* a);
HX_EXPORT int32_t acq_get_underpowered(const acq_t* a);
HX_EXPORT double acq_get_symbol_rate(const acq_t* a);
HX_EXPORT double acq_get_epochs_per_symbol(const acq_t* a);
HX_EXPORT int32_t acq_get_noise_mode(const acq_t* a);

#ifdef __cplusplus
}

// For a composite that must check a nested engine blob before applying
// anything: true when acq_set_state would take the blob, with the stream
// counters it carries (samples consumed by the search, samples held in the
// input ring). Not exported.
bool acq_peek_state(const acq_t* a, const void* blob, uint64_t* consumed, uint64_t* held);
// Samples held in the input ring, taken but not yet searched (after a hit:
// the samples that follow it). Not exported.
uint64_t acq_ring_fill(const acq_t* a);
#endif
