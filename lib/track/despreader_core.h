// Despreader: continuous carrier-and-code tracking. Per sample the Costas
// loop's oscillator wipes the carrier and the delay-locked loop's kernel
// correlates the result with its four code replicas; once per code period
// the code loop updates on the early/late powers, the carrier loop on the
// same despread prompt, both lock detectors run and one prompt comes out.
// A bit synchroniser turns the prompts into hard bits when a data bit spans
// several code periods (a histogram of prompt sign flips over the period
// offsets finds the bit edge).
//
// Both loops are embedded records running their own inline arithmetic
// (costas_update_inline, dll_corr_t, dll_update_single, dll_lock_look_inline,
// dll_draw_epoch), so the loops behave here exactly as they do alone.
//
// Code-loop bandwidth. In the one-segment code loop the integral gain is
// code_len ki (the integrator is a rate correction), so its natural frequency
// is about 1.9 bn sqrt(L) per period, its damping about zeta / sqrt(L) and
// its noise bandwidth about bn L / 3 per period, and the rate chosen from one
// period's error acts one period later: the loop is stable only for bn_code
// below about 1.5 / L. Every call that sets bn_code refuses a value above
// despreader_bn_code_max(L) = 1 / L. despreader_bn_code_default(L) =
// min(0.005, 0.1 / L) keeps the loop's noise bandwidth near 0.03 per period
// whatever the code length, which holds code lock down to an Eb/N0 of 3 dB
// (at 0.7 / L it loses lock at 3 dB with L = 127 and 1023).
#pragma once

#include "costas_core.h"
#include "dll_core.h"

struct despreader_t {
    costas_t car;  // period_samples = sps code_len; its own accumulator unused
    dll_t code;    // one segment, borrowing `chips`
    std::unique_ptr<uint8_t[]> chips;
    uint64_t periods_per_bit;          // >= 1
    std::unique_ptr<uint64_t[]> flip_hist;  // periods_per_bit entries when >= 2
    uint64_t period_count;
    uint64_t bit_phase;
    uint64_t bit_periods;
    double bit_sum;
    int32_t prev_sign;
    int32_t have_sign;
    hx_tlm_t* tlm;  // borrowed; non-null while attached

    static constexpr hx::BlobTag kTag{{'D', 'S', 'P', 'R'}, 4};
    static constexpr size_t kFixedBytes = hx::kBlobHeader + costas_t::kStateBytes + 480 + 40;

    size_t state_bytes() const { return kFixedBytes + (periods_per_bit >= 2 ? 8 * periods_per_bit : 0); }
};

// Most periods per bit: the histogram and the state blob stay small.
constexpr uint64_t kDespreaderMaxPeriodsPerBit = uint64_t(1) << 20;
// Largest default code-loop bandwidth, and the product bn_code L of the default.
constexpr double kDespreaderBnCode = 0.005, kDespreaderBnCodeL = 0.1;

HX_EXPORT double despreader_bn_code_max(uint64_t code_len);
HX_EXPORT double despreader_bn_code_default(uint64_t code_len);

// Null for a null code, code_len 0, an invalid loop design (non-finite or
// negative bandwidths, zeta <= 0, bn_code above despreader_bn_code_max), a
// non-finite frequency or chip, spacing outside [0, code_len), a product
// sps code_len or periods_per_bit beyond range, or allocation failure.
HX_EXPORT despreader_t* despreader_create(const uint8_t* code, uint64_t code_len, uint64_t sps,
                                          uint64_t periods_per_bit, double init_norm_freq, double init_chip,
                                          double bn_carrier, double bn_code, double bn_fll, double zeta,
                                          double spacing);
HX_EXPORT void despreader_destroy(despreader_t* d);
HX_EXPORT void despreader_reset(despreader_t* d);
// One prompt per completed code period; prompts beyond `capacity` are not
// written (the loops still run): size the output for n.
HX_EXPORT size_t despreader_steps(despreader_t* d, const hx::cf32* x, size_t n, hx::cf32* out, size_t capacity);
// Hard bits after bit synchronisation: 1 when the bit's summed prompt has a
// non-negative real part.
HX_EXPORT size_t despreader_bits(despreader_t* d, const hx::cf32* x, size_t n, uint8_t* out, size_t capacity);
HX_EXPORT size_t despreader_steps_max_out(const despreader_t* d);
HX_EXPORT size_t despreader_bits_max_out(const despreader_t* d);
// Probes "<prefix>.car.{lock,e,freq,locked}" and "<prefix>.code.{e,rate,lock,
// locked}" (prefix "ch" when null), registered in that order. A failure
// returns the failing loop's code and leaves both loops on their previous
// binding; a null ring detaches both.
HX_EXPORT int despreader_set_telemetry(despreader_t* d, hx_tlm_t* tlm, const char* prefix, int32_t decimation);
HX_EXPORT double despreader_get_norm_freq(const despreader_t* d);
// HX_EINVAL (nothing changed) for a non-finite value.
HX_EXPORT int despreader_set_norm_freq(despreader_t* d, double f);
HX_EXPORT double despreader_get_code_phase(const despreader_t* d);
HX_EXPORT double despreader_get_code_rate(const despreader_t* d);
HX_EXPORT double despreader_get_lock_metric(const despreader_t* d);
HX_EXPORT int32_t despreader_get_carrier_locked(const despreader_t* d);
HX_EXPORT int32_t despreader_get_code_locked(const despreader_t* d);
HX_EXPORT void despreader_configure_carrier_lock(despreader_t* d, uint32_t n_up, uint32_t n_down, double up_thresh,
                                                 double down_thresh);
HX_EXPORT int despreader_configure_code_lock(despreader_t* d, uint64_t n_looks, double pfa, double ref_snr_db);
HX_EXPORT uint64_t despreader_get_bit_phase(const despreader_t* d);
HX_EXPORT double despreader_get_bn_carrier(const despreader_t* d);
// HX_EINVAL (bandwidth kept) for an invalid design.
HX_EXPORT int despreader_set_bn_carrier(despreader_t* d, double bn);
HX_EXPORT double despreader_get_bn_code(const despreader_t* d);
// HX_EINVAL (bandwidth kept) for an invalid design or a value above
// despreader_bn_code_max(code_len).
HX_EXPORT int despreader_set_bn_code(despreader_t* d, double bn);
HX_EXPORT size_t despreader_state_bytes(const despreader_t* d);
HX_EXPORT void despreader_get_state(const despreader_t* d, void* dst);
// HX_EBLOB, nothing changed, unless the outer header, both inner blobs and
// every configuration field match this object; telemetry bindings stay.
HX_EXPORT int despreader_set_state(despreader_t* d, const void* blob);
