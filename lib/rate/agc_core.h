// Automatic gain control in the dB domain: a first-order loop that measures
// the power of its own output, compares it with a reference level and moves a
// gain in dB toward it. Two ways of running: the block form agc_steps (gain
// ramped linearly across blocks of `block` samples) and the per-sample step
// agc_step() below, which the rate converter applies inline to every sample
// in front of its final resampler (same record, same arithmetic).
//
// The hot paths convert between dB and linear with the polynomial
// approximations fast_db_to_amp / fast_power_to_db (no library calls).
//
// Silence: an input sample whose power |x|^2 is below agc_silence_power
// (1e-30, -300 dB, the level meter's own floor; exact zeros among them) is
// passed through (times the gain) but is no measurement: it leaves the
// averaged power, the update count and the gain as they are, for every
// alpha. So does a block of agc_steps made only of such samples. Averaging
// the zeros in (alpha < 1) would decay the averaged power toward zero and
// wind the gain up to its limit during the silence, and a signal resuming
// would come out up to 120 dB too loud until the loop unwound. A measured
// power of exactly zero holds the gain as well, and the gain is always kept
// within +-gain_limit_db(): nothing winds the gain up to infinity (an
// infinite gain times zero would emit NaN, which the clip rule turns into
// -clip_lin).
//
// A NaN input component comes out as -clip_lin (the clip rule ignores a NaN
// operand of max and min) and the power measured from it is 2^257.
#pragma once

#include "clib_common.h"
#include "hx_tlm_probes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct agc_s agc_t;

// No argument is validated here (callers validate); null only when the
// allocation fails.
HX_EXPORT agc_t* agc_create(double ref_db, double bw, double alpha);
HX_EXPORT void agc_destroy(agc_t* a);
HX_EXPORT void agc_reset(agc_t* a);
// Block AGC over n interleaved complex samples; out may equal in. Every call
// closes its last, shorter block with coefficients compounded over that
// block's length, so unlike the other producing calls its output depends on
// how the stream is split (only a split at multiples of `block` gives the
// output of one call).
HX_EXPORT void agc_steps(agc_t* a, const float* in, float* out, size_t n);
// Samples the per-sample loop needs to bring the gain within tol_db of a level
// step of step_db; 0 for invalid arguments or when it does not settle within
// floor(16 / bw) + 1 samples (which includes every step beyond the gain
// limit).
HX_EXPORT uint64_t agc_settling_samples(double bw, double alpha, double step_db, double tol_db);
HX_EXPORT uint64_t settling_samples(double bw, double alpha, double step_db, double tol_db);
// Registers "<prefix>.gain_db" and "<prefix>.level_db" (prefix "agc" when
// null) with decimation `decim`: 0, or -4 when a name would not fit the
// ring's 31 characters or the ring refuses a probe (decimation below 1, table
// full); the previous binding then stays. A null ring detaches: 0.
HX_EXPORT int agc_set_telemetry(agc_t* a, hx_tlm_t* tlm, const char* prefix, int32_t decim);
HX_EXPORT double agc_get_applied_gain_db(const agc_t* a);
HX_EXPORT size_t agc_state_bytes(const agc_t* a);
HX_EXPORT void agc_get_state(const agc_t* a, void* dst);
HX_EXPORT int agc_set_state(agc_t* a, const void* blob);

#ifdef __cplusplus
}

#include <algorithm>
#include <bit>
#include <cmath>

namespace hx {

constexpr double kDbToAmpLimit = 6159.073711285056;
constexpr double kPowerMax = 2.315841784746324e77;  // 2^257
// Input power below which a sample is silence to the AGC (see the top).
constexpr double kAgcSilencePower = 1e-30;

// True when the input sample is silence to the AGC: |x|^2, in double
// precision, below kAgcSilencePower (a NaN component is not silence).
inline bool agc_silent(cf32 x)
{
    const double re = x.real(), im = x.imag();
    return re * re + im * im < kAgcSilencePower;
}

// ~10^(x/20): 2^k times the fourth-order Taylor polynomial of e^r. Below the
// range (or NaN) 0; above it `above` (inf in single precision, 2^1023 in double).
inline double fast_db_to_amp_with(double x, double above)
{
    if (!(x >= -kDbToAmpLimit)) return 0.0;
    if (x > kDbToAmpLimit) return above;
    double y = x * 0.16609640474436813;  // |y| <= 1023
    int64_t k = int64_t(y);              // floor(y), without a library call
    if (double(k) > y) k -= 1;
    double r = (y - double(k)) * 0.6931471805599453;
    double p = (((0.041666666666666664 * r + 0.16666666666666666) * r + 0.5) * r + 1.0) * r + 1.0;
    // 2^k exactly: built from its bits when normal (k >= -1022)
    double two_k = k >= -1022 ? std::bit_cast<double>(uint64_t(k + 1023) << 52) : std::ldexp(1.0, int(k));
    return p * two_k;
}
inline double fast_db_to_amp(double x) { return fast_db_to_amp_with(x, 8.98846567431158e307); }
inline float fast_db_to_amp_f(double x) { return float(fast_db_to_amp_with(x, HUGE_VAL)); }

// ~10 log10(p + 1e-30) for p in [0, 2^257]; below -300.00004019312837,
// above (or NaN) 773.6470888564317.
inline double fast_power_to_db(double p)
{
    if (p < 0.0) return -300.00004019312837;
    if (!(p <= kPowerMax)) return 773.6470888564317;
    double q = p + 1e-30;
    uint64_t bits = std::bit_cast<uint64_t>(q);  // q is a positive normal number
    double e = double(int64_t(bits >> 52) - 1023);
    double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    double g = (m - 1.0) / (m + 1.0);
    return 3.010299956639812 * (e + 2.885390081777927 * g * (1.0 + 0.3333333333333333 * g * g));
}

// c limited to [-clip, clip] by max then min, a NaN operand ignored (a NaN c
// gives -clip).
inline float agc_clip(float c, float clip) { return std::fmin(clip, std::fmax(-clip, c)); }

}  // namespace hx

struct agc_s {
    static constexpr hx::BlobTag kTag{{'A', 'G', 'C', ' '}, 3};
    static constexpr size_t kStateBytes = 120;

    // Parameters and loop state, in blob order (the whole record is the state).
    double ref_db = 0.0;
    double bw = 0.0;
    double alpha = 1.0;
    uint64_t block = 8;
    double clip_db = 120.0;
    uint64_t period = 1;
    double gain_db = 0.0;
    double pow_avg = 1.0;
    double gain_lin = 1.0;
    uint64_t count = 0;
    float clip_lin = 0.0f;
    hx::TlmProbes<2> tlm;  // "gain_db", "level_db"; kept by reset and restore

    void reset()
    {
        gain_db = 0.0;
        count = 0;
        gain_lin = 1.0;
        clip_lin = hx::fast_db_to_amp_f(clip_db);
        pow_avg = std::pow(10.0, ref_db / 10.0);
    }
    size_t state_bytes() const { return kStateBytes; }
    void save(hx::BlobWriter& w) const;
    bool load(hx::BlobReader& r, agc_s& s) const;
    agc_s& state() { return *this; }
    const agc_s& state() const { return *this; }

    // The gain is kept within +-gain_limit_db() (|clip_db|, at most 700 dB,
    // where the single-precision gain is still finite).
    double gain_limit_db() const { return std::fmin(std::fabs(clip_db), 700.0); }

    // One loop update from the measured power `meas` with loop gain k:
    // returns the level. A zero power (silence) holds the gain, and so does a
    // NaN step (only from NaN parameters, which the callers exclude).
    double update(double meas, double k)
    {
        const double level = hx::fast_power_to_db(meas);
        const double g = gain_db + (ref_db - level) * k;
        if (meas != 0.0 && !std::isnan(g)) {
            const double lim = gain_limit_db();
            gain_db = std::clamp(g, -lim, lim);
        }
        return level;
    }
    void emit(double level) const
    {
        if (tlm.attached()) {
            tlm.emit(0, float(gain_db));
            tlm.emit(1, float(level));
        }
    }
};

// The per-sample step (the rate converter's AGC has period 8).
static inline hx::cf32 agc_step(agc_t* a, hx::cf32 x)
{
    if (a->count == 0) a->gain_lin = hx::fast_db_to_amp(a->gain_db);
    const float g = float(a->gain_lin);
    const hx::cf32 y(x.real() * g, x.imag() * g);
    const float c0 = a->clip_lin;
    if (hx::agc_silent(x)) return {hx::agc_clip(y.real(), c0), hx::agc_clip(y.imag(), c0)};
    double p = double(y.real()) * double(y.real()) + double(y.imag()) * double(y.imag());
    if (!(p >= 0.0 && p <= hx::kPowerMax)) p = hx::kPowerMax;
    a->count += 1;
    if (a->alpha >= 1.0) a->pow_avg = p;
    else a->pow_avg = a->pow_avg + a->alpha * (p - a->pow_avg);
    const uint64_t P = a->period ? a->period : 1;
    if (a->count >= P) {
        const double level = a->update(a->pow_avg, double(P) * 4.0 * a->bw);
        a->clip_lin = hx::fast_db_to_amp_f(a->clip_db);
        a->count = 0;
        a->emit(level);
    }
    const float c = a->clip_lin;
    return {hx::agc_clip(y.real(), c), hx::agc_clip(y.imag(), c)};
}

#endif
