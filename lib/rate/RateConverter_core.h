// Multi-stage sample-rate converter of complex samples by any positive real
// ratio `rate` (output rate / input rate): at most three stages chosen for the
// ratio from half-band decimators (factor 2), one CIC decimator (power-of-two
// R up to 2048, optionally followed by its droop-compensating 7-tap FIR) and
// a polyphase resampler for the remainder.
//
// Plain converter (RateConverter_create), D = 1 / rate:
//   rate >= 1 or D < 2           one resampler (default bank) at `rate`
//   D = 2, D = 4                 one or two half-band stages
//   D = 2^h, h >= 3              CIC(R = 2^h, at most 2048) [+FIR]; for D > 2048
//                                a resampler at R rate follows
//   D >= 8 otherwise             CIC(R) with R the power of two that brings
//                                R rate nearest to 1 in log2 (a tie picks the
//                                lower), then a resampler at R rate unless that
//                                is within 1e-6 of 1
//   2 < D < 8 otherwise          one resampler at `rate`
// With D >= 8 the rule may pick the R above D, so the intermediate rate 1/R
// lies below the output rate: the CIC then lets through aliases of the band
// beyond half the intermediate rate, which the resampler (interpolating by
// R rate < 1.41) does not remove. For a signal that must stay clean up to the
// output Nyquist frequency, keep it within 0.5 / R cycles per input sample.
//
// Matched converter (RateConverter_create_matched): the same decisions, but
// the last stage is always a resampler whose bank is the symbol pulse
// (root-raised cosine or integrate-and-dump) sampled at that stage's input
// rate, with the CIC compensator folded into the bank instead of a FIR, an
// optional AGC in front of it, and timing control: every input can carry a
// rate correction u (the symbol-timing loops' interface).
//
// Block processing runs the stages over chunks of at most 8192 inputs through
// two scratch buffers of that size. The per-sample push runs one sample
// through every stage and never loses it: with a full output buffer the final
// resampler keeps it as owed and later pushes catch up.
//
// Output bounds: RateConverter_execute_max_out(rc, n) and
// RateConverter_execute_ctrl_max_out(rc, n, u) are true bounds for a call on n
// inputs in the current state (the fixed-rate one is exact);
// RateConverter_execute_ctrl_push_max_out(rc, u) is the exact count one push
// can write.
//
// State blob "RCVT" v2: the complete blobs of the stages in order (a CIC's
// blob followed by its FIR's), then the AGC's. Every child is checked before
// any is applied: a rejected blob leaves the converter as it was.
#pragma once

#include "agc_core.h"
#include "cic_core.h"
#include "clib_common.h"
#include "fir_core.h"
#include "hbdecim_core.h"
#include "hx_tlm_probes.h"
#include "resamp_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RateConverter_s RateConverter_t;

// Null unless rate is finite and > 0 and every stage builds.
HX_EXPORT RateConverter_t* RateConverter_create(int32_t comp, double rate);
// pulse 0 integrate-and-dump, 1 root-raised cosine; span: RRC half-span in
// symbols; bank_phases: a power of two in 2 .. 2^32; sps: output samples per
// symbol. Null unless rate > 0, 0 <= beta <= 1, sps > 0 (all finite), span > 0,
// bank_phases valid, pulse < 2, the bank's size fits and every stage builds.
HX_EXPORT RateConverter_t* RateConverter_create_matched(int32_t comp, uint32_t pulse, uint64_t span,
                                                        uint64_t bank_phases, double rate, double beta, double sps);
HX_EXPORT void RateConverter_destroy(RateConverter_t* rc);
HX_EXPORT void RateConverter_reset(RateConverter_t* rc);
// Plans and builds the stages for a new rate (history is lost), then swaps
// them in: 0; -1 (nothing changed) for a rate that is not finite and > 0 or a
// build that fails. An existing AGC is replaced by a fresh one made from the
// stored settings and the new bank.
HX_EXPORT int RateConverter_set_rate(RateConverter_t* rc, double rate);
// Matched converters only: agc_bn per symbol (finite, > 0), 0 < agc_alpha <= 1.
// Replaces any AGC by agc_create(agc_ref_db, agc_bn / bank_sps, agc_alpha)
// with update period 8, attached to the stored telemetry binding: 0. -4 for a
// plain converter, invalid settings, or a failed creation or attach (the
// converter then keeps its previous AGC and settings).
HX_EXPORT int RateConverter_enable_agc(RateConverter_t* rc, double agc_bn, double agc_alpha);
// The converter's telemetry is its AGC's "<prefix>.gain_db" and
// "<prefix>.level_db" (prefix "agc" when null). With a ring: stores the
// binding and attaches an existing AGC: 0, or -4 (the previous binding kept)
// when a name would not fit, decim < 1 or the ring refuses a probe. A null
// ring forgets the binding and detaches the AGC: 0.
HX_EXPORT int RateConverter_set_telemetry(RateConverter_t* rc, hx_tlm_t* tlm, const char* prefix, int32_t decim);

// Fixed-rate processing (a matched converter runs the timing-control path
// with u = 0); returns the outputs written.
HX_EXPORT size_t RateConverter_execute(RateConverter_t* rc, const float* in, size_t n_in, float* out, size_t cap);
// Timing control with one u for the whole block; when the capacity is used up
// the remaining inputs of the call are not processed.
HX_EXPORT size_t RateConverter_execute_ctrl(RateConverter_t* rc, const float* in, size_t n_in, float* out, size_t cap,
                                            double u);
// One input sample x (interleaved complex) with control u. When the sample
// reaches the final stage, tap (2 floats, may be null) receives it (after the
// AGC) and *tap_flag (may be null) is 1, else 0.
HX_EXPORT size_t RateConverter_execute_ctrl_push_tap(RateConverter_t* rc, float* out, size_t cap, float* tap,
                                                     int32_t* tap_flag, const float* x, double u);
HX_EXPORT size_t RateConverter_execute_ctrl_push(RateConverter_t* rc, float* out, size_t cap, const float* x,
                                                 double u);
// One-shot: a plain converter created, run once over the block, destroyed; 0
// when it cannot be created.
HX_EXPORT size_t RateConverter_convert(int32_t comp, const float* in, size_t n_in, float* out, size_t cap,
                                       double rate);
HX_EXPORT size_t RateConverter_execute_max_out(const RateConverter_t* rc, size_t n_in);
// SIZE_MAX when u asks for outputs without end.
HX_EXPORT size_t RateConverter_execute_ctrl_max_out(const RateConverter_t* rc, size_t n_in, double u);
HX_EXPORT size_t RateConverter_execute_ctrl_push_max_out(const RateConverter_t* rc, double u);

HX_EXPORT double RateConverter_get_rate(const RateConverter_t* rc);
HX_EXPORT int32_t RateConverter_num_stages(const RateConverter_t* rc);
// Stage i's label, snprintf-style into buf of `size` bytes: 1; 0 (nothing
// written) for i outside 0 .. stages - 1.
HX_EXPORT int32_t RateConverter_stage_label(const RateConverter_t* rc, int32_t i, char* buf, size_t size);
// The label in a 64-byte buffer private to the calling thread (overwritten by
// its next call), or null for i out of range.
HX_EXPORT const char* RateConverter_stages_value(const RateConverter_t* rc, int32_t i);
// 2 when the final stage is a resampler, else 0.
HX_EXPORT int32_t RateConverter_num_bank_shape(const RateConverter_t* rc);
// i = 0: the final resampler's phases; other i: its taps; 0 without one.
HX_EXPORT uint64_t RateConverter_bank_shape_value(const RateConverter_t* rc, int32_t i);
HX_EXPORT double RateConverter_get_bank_sps(const RateConverter_t* rc);
HX_EXPORT int32_t RateConverter_get_narrow_pulse(const RateConverter_t* rc);
HX_EXPORT double RateConverter_agc_ref_db(const RateConverter_t* rc);
// The AGC's applied gain in dB; 0 without an AGC.
HX_EXPORT double RateConverter_agc_gain_db(const RateConverter_t* rc);
// Product of the stages' DC gains (1 with none); the AGC is not included.
HX_EXPORT double RateConverter_gain(const RateConverter_t* rc);
HX_EXPORT int32_t RateConverter_get_clipped(const RateConverter_t* rc);
HX_EXPORT size_t RateConverter_state_bytes(const RateConverter_t* rc);
HX_EXPORT void RateConverter_get_state(const RateConverter_t* rc, void* dst);
HX_EXPORT int RateConverter_set_state(RateConverter_t* rc, const void* blob);

#ifdef __cplusplus
}

#include <memory>

struct RateConverter_s {
    static constexpr hx::BlobTag kTag{{'R', 'C', 'V', 'T'}, 2};
    enum Kind : int32_t { kHalfband = 0, kCic = 1, kResamp = 2 };
    enum Pulse : int32_t { kIandD = 0, kRrc = 1, kNone = 2 };

    struct Stage {
        int32_t kind = -1;
        uint32_t R = 0;      // CIC
        double rate = 0.0;   // resampler
        std::unique_ptr<hbdecim_s> hb;
        std::unique_ptr<cic_s> cic;
        std::unique_ptr<fir_s> fir;  // the CIC's compensator, plain converters only
        std::unique_ptr<resamp_s> rs;
    };

    // One plan with its built stages and matched-bank figures; swapped in whole.
    struct Build {
        int32_t n = 0;
        Stage st[3];
        double bank_sps = 0.0, bank_norm = 0.0, agc_ref_db = 0.0;
    };

    double rate = 1.0;
    int32_t comp = 0;
    Build b;
    hx::avec<hx::cf32> scratch_a, scratch_b;
    size_t scratch_cap = 0;
    int32_t pulse = kNone;
    double beta = 0.0;
    uint64_t span = 0;
    double sps = 0.0;
    uint64_t bank_phases = 0;
    bool narrow_pulse = false;
    std::unique_ptr<agc_s> agc;
    double agc_bn = 0.0, agc_alpha = 0.0;
    hx_tlm_t* tlm = nullptr;
    char tlm_prefix[32] = {};
    int32_t tlm_decim = 0;

    bool matched() const { return pulse != kNone; }
    const Stage* final_stage() const { return b.n ? &b.st[b.n - 1] : nullptr; }

    // ---- accessors for the timing loops that steer the final resampler ----
    // The final resampler (null when the last stage is of another kind).
    resamp_s* final_resampler() const
    {
        const Stage* s = final_stage();
        return s && s->kind == kResamp ? s->rs.get() : nullptr;
    }
    double final_resampler_rate() const { return final_resampler() ? final_resampler()->rate : 0.0; }
    uint64_t final_resampler_taps() const { return final_resampler() ? final_resampler()->T : 0; }
    int32_t get_pulse() const { return pulse; }
    uint64_t get_span() const { return span; }
    double get_beta() const { return beta; }
    double get_sps() const { return sps; }

    // ---- the object contract ----
    size_t state_bytes() const;
    void save(void* dst) const;
    int restore(const void* blob);
    void reset();

    // ---- processing ----
    // Block processing: with `ctrl`, timing control with u on a final
    // resampler (the AGC in front of it); otherwise, or on another final
    // stage, the final stage's fixed-rate block form.
    size_t process(const hx::cf32* in, size_t n, hx::cf32* out, size_t cap, bool ctrl, double u);
    size_t push(hx::cf32* out, size_t cap, hx::cf32* tap, int32_t* tap_flag, hx::cf32 x, double u);
    // Samples n inputs bring to the final stage in the current state.
    size_t reaching_final(size_t n) const;
    // Runs the stages before the last over a block of at most kChunk inputs;
    // returns the final stage's input (null when the scratch cannot grow) and
    // its count in *m.
    const hx::cf32* run_front(const hx::cf32* in, size_t n, size_t* m);
    static constexpr size_t kChunk = 8192;
};
#endif
