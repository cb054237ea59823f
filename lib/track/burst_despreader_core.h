// Burst despreader: despreads one BPSK burst whose carrier frequency and code
// phase are already estimated, one symbol per `sf` chips. A carrier
// oscillator on the carrier phase (radians, kept reduced to [-pi, pi] in
// double; sine and cosine in single precision), rectangular chips with early
// and late correlators half a chip either side of the prompt, and two type-II
// loop filters updated once per symbol. An optional preamble (a repeated,
// unmodulated acquisition code) is tracked first with a four-quadrant phase
// discriminator. Over the payload the despreader accumulates whole-burst
// statistics: lock metric, SNR estimate and an F-distributed lock statistic.
//
// Code-loop bandwidth. The code integrator is a rate correction, so the
// loop's integral gain per symbol is sf ki: as in the continuous despreader
// the loop is stable only for bn_code below about 1.5 / sf, and its noise
// bandwidth is about bn_code sf / 3 per symbol. Every call that sets bn_code
// refuses a value above burst_despreader_bn_code_max(sf) = 1 / sf;
// burst_despreader_bn_code_default(sf) = min(0.01, 0.1 / sf) is the value
// the Python class uses when none is given (at 0.01 the loop diverges from
// sf = 511 on and loses lock at an Eb/N0 of 6 dB from sf = 127 on).
//
// Invariant: the carrier filter's integrator holds the carrier phase advance
// per period of the active code (acquisition code in the preamble, data
// symbol in the payload) in radians, i.e. carrier_freq times that period.
#pragma once

#include "loop_filter_core.h"

#include <memory>

struct burst_despreader_t {
    std::unique_ptr<uint8_t[]> data_code;  // sf chips
    uint64_t sf;
    uint64_t sps;         // >= 2
    uint64_t symbol_len;  // sf sps
    double init_freq_rad;
    double init_chip_phase;
    std::unique_ptr<uint8_t[]> acq_code;  // or null
    uint64_t acq_len;
    uint64_t acq_reps;
    uint64_t preamble_left;  // > 0: preamble mode
    loop_filter_t carrier_filter;
    loop_filter_t code_filter;
    double carrier_phase;  // radians
    double carrier_freq;   // radians per sample
    double code_phase;     // chips into the current period
    double code_rate;      // chips per nominal chip
    hx::cf32 early, prompt, late;
    double lock_metric;
    double snr_est;
    double sum_abs_ratio, sum_re2, sum_im2;
    uint64_t stat_n;

    static constexpr hx::BlobTag kTag{{'B', 'D', 'S', 'P'}, 2};
    static constexpr size_t kStateBytes = hx::kBlobHeader + 280;
    size_t state_bytes() const { return kStateBytes; }
};

HX_EXPORT double burst_despreader_bn_code_max(uint64_t sf);
HX_EXPORT double burst_despreader_bn_code_default(uint64_t sf);

// Null for a null or empty code, sf 0 or beyond code_len, sps < 2, sf sps
// beyond range, a non-finite frequency or chip phase, an invalid loop design
// (bn_code above burst_despreader_bn_code_max(sf) included), or allocation
// failure.
HX_EXPORT burst_despreader_t* burst_despreader_create(const uint8_t* code, uint64_t code_len, uint64_t sf,
                                                      uint64_t sps, double init_norm_freq, double init_chip_phase,
                                                      double bn_carrier, double bn_code);
HX_EXPORT void burst_despreader_destroy(burst_despreader_t* d);
// Drops the previous acquisition code and disables the preamble; then, for a
// non-null code of non-zero length and a non-zero count, arms a preamble of
// acq_reps periods (a copy of the code; a failed allocation or a period
// sps acq_len beyond range leaves it disabled). The carrier integrator is
// re-scaled to the active period.
HX_EXPORT void burst_despreader_set_acq(burst_despreader_t* d, const uint8_t* acq_code, uint64_t acq_len,
                                        uint64_t acq_reps);
HX_EXPORT void burst_despreader_reset(burst_despreader_t* d);
// Payload prompts P / symbol_len. Processing stops right after the output
// that fills `capacity`: size the output for n.
HX_EXPORT size_t burst_despreader_steps(burst_despreader_t* d, const hx::cf32* x, size_t n, hx::cf32* out,
                                        size_t capacity);
// Payload bits: 1 when Re P >= 0, else 0 (NaN gives 0).
HX_EXPORT size_t burst_despreader_bits(burst_despreader_t* d, const hx::cf32* x, size_t n, uint8_t* out,
                                       size_t capacity);
HX_EXPORT size_t burst_despreader_steps_max_out(const burst_despreader_t* d);
HX_EXPORT size_t burst_despreader_bits_max_out(const burst_despreader_t* d);
HX_EXPORT double burst_despreader_get_bn_carrier(const burst_despreader_t* d);
// Redesign with the filter's own zeta and t_update, integrator kept;
// HX_EINVAL (design kept) for an invalid bandwidth.
HX_EXPORT int burst_despreader_set_bn_carrier(burst_despreader_t* d, double bn);
HX_EXPORT double burst_despreader_get_bn_code(const burst_despreader_t* d);
// The same, also HX_EINVAL above burst_despreader_bn_code_max(sf).
HX_EXPORT int burst_despreader_set_bn_code(burst_despreader_t* d, double bn);
HX_EXPORT double burst_despreader_get_norm_freq(const burst_despreader_t* d);
// Carrier frequency f cycles per sample, the integrator at f times the active
// period; phase untouched. HX_EINVAL (nothing changed) for a non-finite f.
HX_EXPORT int burst_despreader_set_norm_freq(burst_despreader_t* d, double f);
HX_EXPORT double burst_despreader_get_code_phase(const burst_despreader_t* d);
HX_EXPORT double burst_despreader_get_lock_metric(const burst_despreader_t* d);
HX_EXPORT double burst_despreader_get_snr_est(const burst_despreader_t* d);
HX_EXPORT uint64_t burst_despreader_get_stat_n(const burst_despreader_t* d);
// sqrt(stat_n sum_re2 / sum_im2), 0 when stat_n is 0 or sum_im2 <= 0.
HX_EXPORT double burst_despreader_get_lock_stat(const burst_despreader_t* d);
HX_EXPORT size_t burst_despreader_state_bytes(const burst_despreader_t* d);
HX_EXPORT void burst_despreader_get_state(const burst_despreader_t* d, void* dst);
// HX_EBLOB, nothing changed, for a wrong header, another sf, sps, symbol
// length or acquisition-code length, a preamble count beyond the configured
// repetitions, or a non-finite loop state.
HX_EXPORT int burst_despreader_set_state(burst_despreader_t* d, const void* blob);
