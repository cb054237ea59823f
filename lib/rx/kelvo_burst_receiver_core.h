// Burst receiver: turns a continuous stream containing bursts (a preamble of
// `reps` acquisition-code periods followed by `frame_syms` BPSK symbols spread
// by a data code) into the frame bits of every burst. Every sample is kept in
// a mirrored history ring and searched by a burst-mode acquisition engine;
// detections become anchors, close ones are coalesced, each anchor's exact
// preamble start is refined by correlating the whole preamble, and a burst
// that has fully arrived is demodulated in place from the ring.
//
// Stream positions count samples since create (or reset); the ring's indices
// and the engine's samples_consumed count the same samples.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kelvo_burst_receiver_s kelvo_burst_receiver_t;

// One event row per emitted burst (64 bytes).
typedef struct kbrx_event_s {
    uint64_t preamble_start;  // stream position of the preamble's first sample
    double doppler_hz_est;    // coarse Doppler from acquisition, Hz
    double doppler_res_hz;    // acquisition bin width, Hz
    double cn0_dbhz_est;      // C/N0 from the detection
    double est_freq_hz;       // demodulator's frequency estimate
    double est_rate_hz;       // demodulator's frequency-rate estimate, Hz/s
    double est_snr_db;        // demodulator's preamble SNR
    double refine_margin;     // runner-up preamble score over the winner's
} kbrx_event_t;

HX_EXPORT kelvo_burst_receiver_t* kelvo_burst_receiver_create(
    const uint8_t* acq_code, uint64_t acq_sf, const uint8_t* data_code, uint64_t data_sf, const uint8_t* sync,
    uint64_t sync_len, double chip_rate, double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
    double carrier_hz, double max_rate, uint64_t reps, uint64_t spc, uint64_t frame_syms, uint64_t est_segments);
// The same for a sample rate that need not be a whole multiple of the chip
// rate: spc samples per chip, 1 <= spc <= 65536. A whole spc is the receiver
// above; any other goes through a rate converter (the library's
// RateConverter: one polyphase resampler) to the next whole number of
// samples per chip (at least 2) first, and every position the receiver
// reports (preamble_start) is then the input sample nearest the converted
// one, converter delay removed. The converter's state joins the blob.
HX_EXPORT kelvo_burst_receiver_t* kelvo_burst_receiver_create_spc(
    const uint8_t* acq_code, uint64_t acq_sf, const uint8_t* data_code, uint64_t data_sf, const uint8_t* sync,
    uint64_t sync_len, double chip_rate, double cn0_dbhz, double doppler_uncertainty, double pfa, double pd,
    double carrier_hz, double max_rate, uint64_t reps, double spc, uint64_t frame_syms, uint64_t est_segments);
HX_EXPORT void kelvo_burst_receiver_destroy(kelvo_burst_receiver_t* r);
HX_EXPORT void kelvo_burst_receiver_reset(kelvo_burst_receiver_t* r);
// Consumes all n samples; writes the frames of every burst completed by this
// call (whole frames only, `frame_syms` bits each) and returns the bit count.
HX_EXPORT size_t kelvo_burst_receiver_push(kelvo_burst_receiver_t* r, const float* x, size_t n, uint8_t* out,
                                           size_t capacity);
HX_EXPORT size_t kelvo_burst_receiver_push_max_out(const kelvo_burst_receiver_t* r, int64_t n);
HX_EXPORT size_t kelvo_burst_receiver_events(const kelvo_burst_receiver_t* r, int64_t count, kbrx_event_t* out,
                                             size_t capacity);
HX_EXPORT size_t kelvo_burst_receiver_events_max_out(const kelvo_burst_receiver_t* r);
HX_EXPORT size_t kelvo_burst_receiver_llrs(const kelvo_burst_receiver_t* r, int64_t count, float* out,
                                           size_t capacity);
HX_EXPORT size_t kelvo_burst_receiver_llrs_max_out(const kelvo_burst_receiver_t* r, int64_t n);
HX_EXPORT int kelvo_burst_receiver_configure_search_raw(kelvo_burst_receiver_t* r, uint64_t doppler_bins,
                                                        uint64_t n_noncoh);
HX_EXPORT size_t kelvo_burst_receiver_state_bytes(const kelvo_burst_receiver_t* r);
HX_EXPORT void kelvo_burst_receiver_get_state(const kelvo_burst_receiver_t* r, void* dst);
HX_EXPORT int kelvo_burst_receiver_set_state(kelvo_burst_receiver_t* r, const void* blob);

HX_EXPORT uint64_t kelvo_burst_receiver_get_preamble_start(const kelvo_burst_receiver_t* r);
HX_EXPORT double kelvo_burst_receiver_get_doppler_hz_est(const kelvo_burst_receiver_t* r);
HX_EXPORT double kelvo_burst_receiver_get_doppler_res_hz(const kelvo_burst_receiver_t* r);
HX_EXPORT double kelvo_burst_receiver_get_cn0_dbhz_est(const kelvo_burst_receiver_t* r);
HX_EXPORT double kelvo_burst_receiver_get_est_freq_hz(const kelvo_burst_receiver_t* r);
HX_EXPORT double kelvo_burst_receiver_get_est_rate_hz(const kelvo_burst_receiver_t* r);
HX_EXPORT double kelvo_burst_receiver_get_est_snr_db(const kelvo_burst_receiver_t* r);
HX_EXPORT double kelvo_burst_receiver_get_refine_margin(const kelvo_burst_receiver_t* r);
HX_EXPORT uint64_t kelvo_burst_receiver_get_pending(const kelvo_burst_receiver_t* r);
HX_EXPORT uint64_t kelvo_burst_receiver_get_dropped(const kelvo_burst_receiver_t* r);
HX_EXPORT uint64_t kelvo_burst_receiver_get_n_bursts(const kelvo_burst_receiver_t* r);
HX_EXPORT uint64_t kelvo_burst_receiver_get_refine_span(const kelvo_burst_receiver_t* r);
HX_EXPORT uint64_t kelvo_burst_receiver_get_retain_span(const kelvo_burst_receiver_t* r);
HX_EXPORT uint64_t kelvo_burst_receiver_get_burst_len(const kelvo_burst_receiver_t* r);
// The acquisition's predicted detection probability per burst (a lower bound
// over the preamble's alignment) and whether it falls short of `pd`.
HX_EXPORT double kelvo_burst_receiver_get_pd_predicted(const kelvo_burst_receiver_t* r);
HX_EXPORT int32_t kelvo_burst_receiver_get_underpowered(const kelvo_burst_receiver_t* r);

#ifdef __cplusplus
}
#endif
