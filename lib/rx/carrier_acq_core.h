// Carrier acquisition: sharpens a coarse carrier estimate from a despread
// stream. Blocks of seg_len samples are folded into an averaged Hann (or
// Kaiser / Blackman-Harris) power spectrum; the averaged two-sided spectrum is
// correlated with the spectral template of the data modulation by a reference
// detector, and once the correlation peak clears a threshold that falls with
// the square root of the averaged blocks, the peak is interpolated to a
// fractional bin and reported as a signed frequency offset in Hz. Batch mode
// tests once, after blocks_needed blocks; sequential mode after every block,
// giving up after max_blocks.
#pragma once

#include "clib_common.h"
#include "detector_core.h"
#include "psd_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct carrier_acq_s carrier_acq_t;

// Null unless sample_rate > 0, symbol_rate > 0 (both finite), zero_pad != 0,
// 0 < pfa < 1, 0 < pd < 1, snr_amp >= 0 and resolution_hz finite; for a
// template whose length is neither 0 nor n_bins, or whose sum is not a
// positive finite number; and on any allocation or child failure. The segment
// length sample_rate / resolution_hz (0.1 x symbol_rate when resolution_hz
// <= 0), rounded, is kept within 2 .. 2^20 samples.
HX_EXPORT carrier_acq_t* carrier_acq_create(uint64_t zero_pad, int32_t window_type, const float* templ,
                                            uint64_t templ_len, int32_t sequential, uint64_t max_blocks,
                                            double sample_rate, double symbol_rate, double resolution_hz,
                                            float kaiser_beta, double pfa, double pd, double snr_amp);
HX_EXPORT void carrier_acq_destroy(carrier_acq_t* c);
HX_EXPORT void carrier_acq_reset(carrier_acq_t* c);
// Feeds n complex samples; ignored once ready or the block limit is reached.
HX_EXPORT void carrier_acq_steps(carrier_acq_t* c, const float* x, size_t n);
// Processes one block of seg_len samples (the per-block step of steps).
HX_EXPORT void carrier_acq_process_block(carrier_acq_t* c, const float* block);
HX_EXPORT size_t carrier_acq_state_bytes(const carrier_acq_t* c);
HX_EXPORT void carrier_acq_get_state(const carrier_acq_t* c, void* dst);
HX_EXPORT int carrier_acq_set_state(carrier_acq_t* c, const void* blob);

HX_EXPORT int carrier_acq_get_ready(const carrier_acq_t* c);
HX_EXPORT double carrier_acq_get_freq_offset_hz(const carrier_acq_t* c);
HX_EXPORT uint64_t carrier_acq_get_blocks(const carrier_acq_t* c);
HX_EXPORT uint64_t carrier_acq_get_blocks_needed(const carrier_acq_t* c);
HX_EXPORT uint64_t carrier_acq_get_max_blocks(const carrier_acq_t* c);
HX_EXPORT int carrier_acq_get_sequential(const carrier_acq_t* c);
HX_EXPORT uint64_t carrier_acq_get_seg_len(const carrier_acq_t* c);
HX_EXPORT uint64_t carrier_acq_get_n_bins(const carrier_acq_t* c);
HX_EXPORT uint64_t carrier_acq_get_block_fill(const carrier_acq_t* c);

#ifdef __cplusplus
}

// The record; owners (the asynchronous receiver) read its fields directly.
struct carrier_acq_s {
    static constexpr hx::BlobTag kTag{{'C', 'A', 'Q', 'R'}, 1};
    static constexpr uint64_t kMaxSegLen = uint64_t(1) << 20;
    static constexpr uint64_t kFallbackBlocks = 100000;

    std::unique_ptr<psd_s> psd;
    std::unique_ptr<detector_s> det;
    hx::avec<float> power;           // n_bins: two-sided power of the last test
    hx::avec<hx::cf32> spectrum;     // n_bins: the same as complex values
    hx::avec<hx::cf32> block_buf;    // seg_len: partial block
    uint64_t block_fill = 0;
    double sample_rate = 0.0;
    double pfa = 0.0;
    uint8_t sequential = 0;
    double template_sum = 0.0, template_sq_sum = 0.0;
    uint8_t ready = 0;
    double freq_offset_hz = 0.0;
    uint64_t blocks = 0;
    uint64_t blocks_needed = 0;
    uint64_t max_blocks = 0;
    uint64_t n_bins = 0;
    uint64_t seg_len = 0;

    void reset();
    void steps(const hx::cf32* x, size_t n);
    void process_block(const hx::cf32* block);
    uint64_t limit() const { return sequential ? max_blocks : blocks_needed; }
    bool stopped() const { return ready || blocks >= limit(); }

    size_t state_bytes() const { return 72 + psd->state_bytes() + det->state_bytes() + 8 * size_t(seg_len); }
    void save(void* dst) const;
    int restore(const void* blob);

private:
    void test();
};
#endif
