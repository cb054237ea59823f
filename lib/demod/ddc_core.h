// Digital down-converters: a sine-table oscillator followed by a
// RateConverter (ddc, complex input), or, for real input, a real-to-complex
// half-band decimator, the oscillator at half the input rate and the
// converter (ddcr). Plain forms run a plain converter; matched forms a
// matched one whose final resampler can be steered sample by sample.
//
// Mixing: y = x (cos + j sin) of the oscillator's phase, in single precision,
// then the phase advances; a positive frequency turns counter-clockwise, so
// a carrier at f is removed by the frequency -f. For a ddcr a real carrier at
// f cycles per real sample leaves the half-band stage at 2 f - 0.5 cycles per
// complex sample, removed by the frequency 0.5 - 2 f.
//
// The timing-controlled calls take a frequency offset v (cycles per
// oscillator sample) that advances the phase by phase_inc +
// lo_freq_to_inc(v) for that call's samples only; phase_inc is unchanged.
//
// Block calls run in chunks through a work buffer made at creation, so no
// call allocates and a call never loses input to an allocation; the
// per-sample path (ddc_push_tap2) is inline for the receivers that embed a
// down-converter.
//
// Output bounds: ddc_execute_max_out is a true bound for the call (at least
// n); ddc_execute_ctrl_max_out the bound for u = 0 (a timing control u adds
// at most n u outputs); the ddcr bounds are at least the real input count.
//
// State blobs: "DDC_" v1 = rate (f64), the oscillator's "LO__" blob, the
// converter's "RCVT" blob; "DDCR" v1 = rate, the half-band stage's "HBR2"
// blob, "LO__", "RCVT". Every child is checked before any is applied.
#pragma once

#include "RateConverter_core.h"
#include "clib_common.h"
#include "hbdecim_core.h"
#include "lo_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ddc_s ddc_t;
typedef struct ddcr_s ddcr_t;

// ddc_create: rate > 0 (finite); ddcr_create: 0 < rate < 0.5. Null otherwise
// or when a part cannot be built.
HX_EXPORT ddc_t* ddc_create(double freq, double rate);
HX_EXPORT ddcr_t* ddcr_create(double freq, double rate);
// pulse 0 integrate-and-dump or 1 root-raised cosine; sps: output samples per
// symbol; the converter takes CIC compensation.
HX_EXPORT ddc_t* ddc_create_matched(int32_t pulse, uint64_t span, uint64_t bank_phases, double freq, double rate,
                                    double beta, double sps);
HX_EXPORT ddcr_t* ddcr_create_matched(int32_t pulse, uint64_t span, uint64_t bank_phases, double freq, double rate,
                                      double beta, double sps);
HX_EXPORT void ddc_destroy(ddc_t* d);
HX_EXPORT void ddcr_destroy(ddcr_t* d);
HX_EXPORT void ddc_reset(ddc_t* d);
HX_EXPORT void ddcr_reset(ddcr_t* d);

HX_EXPORT size_t ddc_execute(ddc_t* d, const float* in, size_t n, float* out, size_t cap);
HX_EXPORT size_t ddc_execute_ctrl(ddc_t* d, const float* in, size_t n, float* out, size_t cap, double u, double v);
HX_EXPORT size_t ddc_execute_ctrl_push_tap2(ddc_t* d, float* out, size_t cap, float* mixed, int32_t* mixed_flag,
                                            float* tap, const float* x, double u, double v, int32_t* tap_flag);
HX_EXPORT size_t ddc_execute_ctrl_push_tap(ddc_t* d, float* out, size_t cap, float* mixed, int32_t* mixed_flag,
                                           const float* x, double u, double v);
HX_EXPORT size_t ddc_execute_ctrl_push(ddc_t* d, float* out, size_t cap, const float* x, double u, double v);
HX_EXPORT size_t ddc_run(ddc_t* d, const void* state_in, void* state_out, const float* in, size_t n, float* out,
                         size_t cap);
HX_EXPORT size_t ddcr_execute(ddcr_t* d, const float* in, size_t n, float* out, size_t cap);
HX_EXPORT size_t ddcr_execute_ctrl(ddcr_t* d, const float* in, size_t n, float* out, size_t cap, double u, double v);
HX_EXPORT size_t ddcr_execute_ctrl_push_tap2(ddcr_t* d, float* out, size_t cap, float* mixed, int32_t* mixed_flag,
                                             float* tap, float x, double u, double v, int32_t* tap_flag);
HX_EXPORT size_t ddcr_execute_ctrl_push_tap(ddcr_t* d, float* out, size_t cap, float* mixed, int32_t* mixed_flag,
                                            float x, double u, double v);
HX_EXPORT size_t ddcr_execute_ctrl_push(ddcr_t* d, float* out, size_t cap, float x, double u, double v);
HX_EXPORT size_t ddcr_run(ddcr_t* d, const void* state_in, void* state_out, const float* in, size_t n, float* out,
                          size_t cap);

HX_EXPORT size_t ddc_execute_max_out(const ddc_t* d, size_t n);
HX_EXPORT size_t ddc_execute_ctrl_max_out(const ddc_t* d, size_t n);
HX_EXPORT size_t ddc_execute_ctrl_push_max_out(const ddc_t* d);
HX_EXPORT size_t ddcr_execute_max_out(const ddcr_t* d, size_t n);
HX_EXPORT size_t ddcr_execute_ctrl_max_out(const ddcr_t* d, size_t n);
HX_EXPORT size_t ddcr_execute_ctrl_push_max_out(const ddcr_t* d);

HX_EXPORT double ddc_get_norm_freq(const ddc_t* d);
HX_EXPORT void ddc_set_norm_freq(ddc_t* d, double f);
HX_EXPORT double ddcr_get_norm_freq(const ddcr_t* d);
HX_EXPORT void ddcr_set_norm_freq(ddcr_t* d, double f);
HX_EXPORT double ddc_get_rate(const ddc_t* d);
HX_EXPORT double ddcr_get_rate(const ddcr_t* d);
HX_EXPORT double ddc_get_bank_sps(const ddc_t* d);
HX_EXPORT double ddcr_get_bank_sps(const ddcr_t* d);
HX_EXPORT int32_t ddc_get_narrow_pulse(const ddc_t* d);
HX_EXPORT int32_t ddcr_get_narrow_pulse(const ddcr_t* d);
HX_EXPORT int32_t ddc_get_clipped(const ddc_t* d);
HX_EXPORT int32_t ddcr_get_clipped(const ddcr_t* d);
// The oscillator's phase word (the blobs hold it too).
HX_EXPORT uint32_t ddc_get_phase(const ddc_t* d);
HX_EXPORT uint32_t ddcr_get_phase(const ddcr_t* d);
HX_EXPORT int ddc_set_telemetry(ddc_t* d, hx_tlm_t* tlm, const char* prefix, int32_t decim);
HX_EXPORT int ddcr_set_telemetry(ddcr_t* d, hx_tlm_t* tlm, const char* prefix, int32_t decim);
HX_EXPORT size_t ddc_state_bytes(const ddc_t* d);
HX_EXPORT void ddc_get_state(const ddc_t* d, void* dst);
HX_EXPORT int ddc_set_state(ddc_t* d, const void* blob);
HX_EXPORT size_t ddcr_state_bytes(const ddcr_t* d);
HX_EXPORT void ddcr_get_state(const ddcr_t* d, void* dst);
HX_EXPORT int ddcr_set_state(ddcr_t* d, const void* blob);

#ifdef __cplusplus
}

#include <memory>

// The mixing rule: the oscillator's (lo_mix_one).
static inline hx::cf32 ddc_mix(const float* lut, uint32_t phase, hx::cf32 x) { return lo_mix_one(lut, phase, x); }

struct RateConverterDeleter {
    void operator()(RateConverter_s* rc) const noexcept { RateConverter_destroy(rc); }
};

// Oscillator plus converter: the part both down-converters share.
struct ddc_s {
    static constexpr hx::BlobTag kTag{{'D', 'D', 'C', '_'}, 1};
    static constexpr size_t kChunk = 8192;

    lo_t lo{};
    std::unique_ptr<RateConverter_s, RateConverterDeleter> rc;
    bool narrow_pulse = false;
    hx::avec<hx::cf32> work;  // kChunk + 2 samples, made at creation

    // One input sample through the oscillator (its phase advanced by
    // phase_inc + dinc) and the converter with control u.
    size_t push_tap2(hx::cf32* out, size_t cap, hx::cf32* mixed, int32_t* mixed_flag, hx::cf32* tap, hx::cf32 x,
                     double u, uint32_t dinc, int32_t* tap_flag)
    {
        const hx::cf32 y = ddc_mix(hx::lo_lut(), lo.phase, x);
        lo.phase += lo.phase_inc + dinc;
        if (mixed) *mixed = y;
        if (mixed_flag) *mixed_flag = 1;
        return rc->push(out, cap, tap, tap_flag, y, u);
    }

    // A block of n inputs: mixed in chunks (phase step phase_inc + dinc) and
    // converted, with timing control u when `ctrl`. When the capacity is used
    // up the rest of the block is not converted, but the oscillator still
    // moves over it.
    size_t block(const hx::cf32* in, size_t n, hx::cf32* out, size_t cap, bool ctrl, double u, uint32_t dinc);

    size_t state_bytes() const;
    void save(hx::BlobWriter& w, double rate) const;
    void reset();
};

struct ddcr_s {
    static constexpr hx::BlobTag kTag{{'D', 'D', 'C', 'R'}, 1};

    std::unique_ptr<hbdecim_r2c_s> hb;
    ddc_s d;
    double rate = 0.0;

    // One real sample: every second one completes a pair and goes on as
    // ddc_s::push_tap2; otherwise both flags are 0 and nothing else moves.
    size_t push_tap2(hx::cf32* out, size_t cap, hx::cf32* mixed, int32_t* mixed_flag, hx::cf32* tap, float x,
                     double u, uint32_t dinc, int32_t* tap_flag)
    {
        hx::cf32 s;
        if (hb->execute(&x, 1, &s, 1) == 0) {
            if (mixed_flag) *mixed_flag = 0;
            if (tap_flag) *tap_flag = 0;
            return 0;
        }
        return d.push_tap2(out, cap, mixed, mixed_flag, tap, s, u, dinc, tap_flag);
    }
};
#endif
