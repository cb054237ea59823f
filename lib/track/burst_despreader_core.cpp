// Burst despreader: carrier and code loops over one burst, the preamble on a
// repeated acquisition code, payload statistics and the state blob.
#include "burst_despreader_core.h"

#include <algorithm>
#include <numbers>

namespace {

using B = burst_despreader_t;
constexpr double kPi = std::numbers::pi, kTwoPi = 2.0 * std::numbers::pi;

// Samples between two loop updates: one acquisition code repetition while the preamble lasts, then
// one data symbol. Both products were checked for overflow when the codes were set.
uint64_t active_period(const B* d) { return d->preamble_left ? d->sps * d->acq_len : d->symbol_len; }

// The carrier integrator is the phase advance per active period.
void sync_integ(B* d) { d->carrier_filter.integ = d->carrier_freq * double(active_period(d)); }

// Puts the loops, accumulators and statistics at the start of a burst, and keeps the codes, the
// loop gains and the initial values. preamble_left and carrier_freq must be set before sync_integ,
// which multiplies the frequency by the period that preamble_left selects.
void seed(B* d)
{
    d->carrier_filter.integ = 0.0;
    d->code_filter.integ = 0.0;
    d->carrier_phase = 0.0;
    d->carrier_freq = d->init_freq_rad;
    d->code_phase = d->init_chip_phase;
    d->code_rate = 1.0;
    d->early = d->prompt = d->late = 0.0f;
    d->lock_metric = d->snr_est = 0.0;
    d->sum_abs_ratio = d->sum_re2 = d->sum_im2 = 0.0;
    d->stat_n = 0;
    d->preamble_left = d->acq_reps;
    sync_integ(d);
}

// Carrier phase reduced to [-pi, pi] (in double, so that long bursts keep
// their phase accuracy in the single-precision sine and cosine).
inline double wrap_phase(double p)
{
    // One turn is enough for the usual small steps: 3.5 becomes about -2.78. Larger values go on
    // to std::remainder, and the negated test sends a NaN there too, which stays NaN.
    if (p > kPi) p -= kTwoPi;
    else if (p < -kPi) p += kTwoPi;
    if (!(p >= -kPi && p <= kPi)) p = std::remainder(p, kTwoPi);
    return p;
}

// Chip index of code position p: truncation toward zero, clamped to
// [0, La - 1] (NaN gives 0).
inline uint64_t chip_index(double p, uint64_t La)
{
    const uint64_t k = hx::sat_cast<uint64_t>(p);
    // The clamp matters because the code phase can leave the range: the start phase may be any
    // finite number, and the proportional step in code_update can push it below 0 or past the end.
    // La must be at least 1.
    return k < La ? k : La - 1;
}

// Only the lowest bit counts: 0 maps to +1 and 1 to -1.
inline float chip_value(const uint8_t* code, uint64_t k) { return (code[k] & 1u) ? -1.0f : 1.0f; }

inline float mag(hx::cf32 v) { return std::sqrt(v.real() * v.real() + v.imag() * v.imag()); }

// A discriminator output from non-finite input counts as 0: the loops stay finite.
inline double finite_or_zero(double e) { return std::isfinite(e) ? e : 0.0; }

// Early/late code loop: the proportional term steps the code phase in chips.
inline void code_update(B* d, double La)
{
    // The error is normalised by the total, so it lies within -1 to 1 whatever the signal level:
    // magnitudes 3 early and 1 late give 0.5. The small constant turns 0/0 into 0 when both are
    // zero. A stronger early arm speeds up the code and moves it forward.
    const float mE = mag(d->early), mL = mag(d->late);
    const double e = finite_or_zero((double(mE) - double(mL)) / (double(mE) + double(mL) + 1e-12));
    d->code_filter.integ += d->code_filter.ki * e;
    d->code_rate = 1.0 + d->code_filter.integ;
    // La is subtracted and the phase not set to 0, so the overshoot carries into the next period:
    // 31.25 with La = 31 continues at 0.25 plus the correction.
    d->code_phase = d->code_phase - La + d->code_filter.kp * e;
}

// despread_run: symbols (Bits false, out is hx::cf32*) or bits (out is uint8_t*).
template <bool Bits>
size_t despread_run(B* d, const hx::cf32* x, size_t n, void* out, size_t capacity)
{
    if (!d || !x || !out || !n || !capacity) return 0;
    const uint8_t* code = nullptr;
    uint64_t La = 0;
    // Caches the active code and its length. It has to run again when preamble_left reaches 0, or
    // the data would be correlated with the acquisition code.
    auto select = [&] {
        if (d->preamble_left) {
            code = d->acq_code.get();
            La = d->acq_len;
        } else {
            code = d->data_code.get();
            La = d->sf;
        }
    };
    select();
    const double inv_sps = 1.0 / double(d->sps);
    const float inv_sym = 1.0f / float(d->symbol_len);
    double phase = d->carrier_phase;
    size_t written = 0;
    // Ends at the last sample or when the output is full; samples after that point are not read.
    // Preamble periods use up input without writing output. A period left unfinished stays in the
    // accumulators and goes on in the next call.
    for (size_t i = 0; i < n && written < capacity; ++i) {
        const float ph = float(phase);
        const float s = std::sin(ph), c = std::cos(ph);
        const float xr = x[i].real(), xi = x[i].imag();
        // Multiplies the sample by exp(-j ph), which removes the carrier.
        const hx::cf32 y{xr * c + xi * s, xi * c - xr * s};
        phase = wrap_phase(phase + d->carrier_freq);
        const double Ld = double(La), cp = d->code_phase;
        // Early and late look half a chip to either side and wrap around the code. With La = 31, a
        // prompt position of 30.7 has its early arm at 0.2, and a position of 0.2 has its late arm
        // at 30.7.
        double pe = cp + 0.5;
        if (pe >= Ld) pe -= Ld;
        double pl = cp - 0.5;
        if (pl < 0.0) pl += Ld;
        d->prompt += chip_value(code, chip_index(cp, La)) * y;
        d->early += chip_value(code, chip_index(pe, La)) * y;
        d->late += chip_value(code, chip_index(pl, La)) * y;
        // One sample moves the code by code_rate / sps chips: 0.25 at sps = 4 and the nominal
        // rate. The period is complete once the phase reaches the code length.
        d->code_phase = cp + d->code_rate * inv_sps;
        if (d->code_phase < Ld) continue;
        const hx::cf32 P = d->prompt;
        const float I = P.real(), Q = P.imag();
        loop_filter_t& cf = d->carrier_filter;
        if (d->preamble_left) {
            // The preamble repeats the code without data, so the four-quadrant angle gives the
            // whole phase error, up to half a turn.
            const double a = finite_or_zero(double(std::atan2(Q, I)));
            cf.integ += cf.ki * a;
            phase = wrap_phase(phase + cf.kp * a);
            // integ holds radians per period and carrier_freq radians per sample, hence the
            // division by the period's length in samples.
            d->carrier_freq = cf.integ / (double(d->sps) * Ld);
            code_update(d, Ld);
            // The period changes length here, so the integrator is rescaled to keep the frequency.
            // At 0.01 rad per sample, going from 124 to 64 samples changes it from 1.24 to 0.64.
            // Without this the first data update would derive a wrong frequency.
            if (--d->preamble_left == 0) {
                select();
                cf.integ = d->carrier_freq * double(d->symbol_len);
            }
        } else {
            // A bit is 1 when the in-phase sum is not negative. Symbols are the prompt sum divided
            // by the nominal symbol length, which gives a mean per sample.
            if constexpr (Bits) static_cast<uint8_t*>(out)[written++] = I >= 0.0f ? 1 : 0;
            else static_cast<hx::cf32*>(out)[written++] = P * inv_sym;
            code_update(d, Ld);
            const float q = I >= 0.0f ? Q : -Q;
            const float m = std::sqrt(I * I + Q * Q) + 1e-12f;
            const double e = finite_or_zero(double(q / m));
            cf.integ += cf.ki * e;
            phase = wrap_phase(phase + cf.kp * e);
            d->carrier_freq = cf.integ / double(d->symbol_len);
            d->sum_im2 += double(Q) * double(Q);
            d->stat_n += 1;
            // The statistics cover payload symbols since the last seed. lock_metric is the mean of
            // |I| / |P| and approaches 1 as the energy gathers in I.
            d->sum_abs_ratio += double(std::fabs(I) / m);
            d->sum_re2 += double(I) * double(I);
            d->lock_metric = d->sum_abs_ratio / double(d->stat_n);
            const double diff = d->sum_re2 - d->sum_im2;
            d->snr_est = diff > 0.0 && d->sum_im2 > 0.0 ? diff / d->sum_im2 : 0.0;
        }
        d->early = d->prompt = d->late = 0.0f;
    }
    d->carrier_phase = phase;
    return written;
}

// Field order and widths must match the reads in burst_despreader_set_state. The two zeroed slots
// stand where the codes would be, and the reader skips them.
void save(const B* d, hx::BlobWriter& w)
{
    w.zeros(8);  // data code
    w.put(d->sf);
    w.put(d->sps);
    w.put(d->symbol_len);
    w.put(d->init_freq_rad);
    w.put(d->init_chip_phase);
    w.zeros(8);  // acquisition code
    w.put(d->acq_len);
    w.put(d->acq_reps);
    w.put(d->preamble_left);
    d->carrier_filter.save(w);
    d->code_filter.save(w);
    w.put(d->carrier_phase);
    w.put(d->carrier_freq);
    w.put(d->code_phase);
    w.put(d->code_rate);
    w.put(d->early);
    w.put(d->prompt);
    w.put(d->late);
    w.put(d->lock_metric);
    w.put(d->snr_est);
    w.put(d->sum_abs_ratio);
    w.put(d->sum_re2);
    w.put(d->sum_im2);
    w.put(d->stat_n);
}

// The self-comparison is false for NaN. For sf = 50 the upper limit is 0.02.
bool bn_code_ok(double bn, uint64_t sf) { return bn == bn && bn <= burst_despreader_bn_code_max(sf); }

}  // namespace

HX_EXPORT double burst_despreader_bn_code_max(uint64_t sf) { return 1.0 / double(sf ? sf : 1); }

// Stays at 0.01 up to sf = 10 and then falls with the code length, to 0.001 at sf = 100. It is at
// most a tenth of the maximum.
HX_EXPORT double burst_despreader_bn_code_default(uint64_t sf)
{
    return std::min(0.01, 0.1 / double(sf ? sf : 1));
}

HX_EXPORT burst_despreader_t* burst_despreader_create(const uint8_t* code, uint64_t code_len, uint64_t sf,
                                                      uint64_t sps, double init_norm_freq, double init_chip_phase,
                                                      double bn_carrier, double bn_code)
{
    // kp and ki are thrown away: the gain calls serve only to test the bandwidths before anything
    // is allocated.
    uint64_t symbol_len;
    double kp, ki;
    if (!code || !code_len || !sf || sf > code_len || sps < 2 || !hx::mul_ok(sf, sps, &symbol_len) ||
        !std::isfinite(init_norm_freq) || !std::isfinite(init_chip_phase) ||
        !loop_filter_gains(bn_carrier, 0.707, 1.0, &kp, &ki) || !loop_filter_gains(bn_code, 0.707, 1.0, &kp, &ki) ||
        !bn_code_ok(bn_code, sf))
        return nullptr;
    const double f_rad = kTwoPi * init_norm_freq;
    // A finite frequency can still overflow when multiplied by 2 pi.
    if (!std::isfinite(f_rad)) return nullptr;
    return hx::guarded_create([&]() -> burst_despreader_t* {
        auto d = std::make_unique<burst_despreader_t>();
        // The object keeps its own copy of the first sf chips, so the caller's array need not
        // outlive this call.
        d->data_code.reset(new uint8_t[sf]);
        std::memcpy(d->data_code.get(), code, sf);
        d->sf = sf;
        d->sps = sps;
        d->symbol_len = symbol_len;
        d->init_freq_rad = f_rad;
        d->init_chip_phase = init_chip_phase;
        // No preamble until burst_despreader_set_acq is called; seed reads acq_reps, so this comes
        // before it.
        d->acq_len = d->acq_reps = 0;
        loop_filter_design(&d->carrier_filter, bn_carrier, 0.707, 1.0);
        loop_filter_design(&d->code_filter, bn_code, 0.707, 1.0);
        seed(d.get());
        return d.release();
    });
}

HX_EXPORT void burst_despreader_destroy(burst_despreader_t* d) { delete d; }

HX_EXPORT void burst_despreader_set_acq(burst_despreader_t* d, const uint8_t* acq_code, uint64_t acq_len,
                                        uint64_t acq_reps)
{
    // The old code is dropped first, so null or zero arguments, an overflowing period or a failed
    // allocation all leave the object without a preamble. Phases, accumulators and statistics are
    // not touched; burst_despreader_reset restarts them.
    if (!d) return;
    d->acq_code.reset();
    d->acq_len = d->acq_reps = d->preamble_left = 0;
    uint64_t period;
    // The product itself is not used here. The test makes sure active_period can form it later
    // without overflow.
    if (acq_code && acq_len && acq_reps && hx::mul_ok(acq_len, d->sps, &period)) {
        uint8_t* copy = new (std::nothrow) uint8_t[acq_len];
        if (copy) {
            std::memcpy(copy, acq_code, acq_len);
            d->acq_code.reset(copy);
            d->acq_len = acq_len;
            d->acq_reps = d->preamble_left = acq_reps;
        }
    }
    // Needed on every path, because the active period may have changed in either direction while
    // carrier_freq stayed the same.
    sync_integ(d);
}

HX_EXPORT void burst_despreader_reset(burst_despreader_t* d)
{
    if (d) seed(d);
}

HX_EXPORT size_t burst_despreader_steps(burst_despreader_t* d, const hx::cf32* x, size_t n, hx::cf32* out,
                                        size_t capacity)
{
    return despread_run<false>(d, x, n, out, capacity);
}

// Advances the same state as burst_despreader_steps, so a call to either one continues where the
// last call stopped.
HX_EXPORT size_t burst_despreader_bits(burst_despreader_t* d, const hx::cf32* x, size_t n, uint8_t* out,
                                       size_t capacity)
{
    return despread_run<true>(d, x, n, out, capacity);
}

HX_EXPORT size_t burst_despreader_steps_max_out(const burst_despreader_t*) { return 0; }
HX_EXPORT size_t burst_despreader_bits_max_out(const burst_despreader_t*) { return 0; }

// norm_freq is in cycles per sample. lock_stat is sqrt(n sum I^2 / sum Q^2): 100 symbols with an
// energy ratio of 4 give 20. It is 0 before the first payload symbol or while the Q energy is 0.
HX_GETTER(burst_despreader, burst_despreader_t, double, bn_carrier, o->carrier_filter.bn)
HX_GETTER(burst_despreader, burst_despreader_t, double, bn_code, o->code_filter.bn)
HX_GETTER(burst_despreader, burst_despreader_t, double, norm_freq, o->carrier_freq / kTwoPi)
HX_GETTER(burst_despreader, burst_despreader_t, double, code_phase, o->code_phase)
HX_GETTER(burst_despreader, burst_despreader_t, double, lock_metric, o->lock_metric)
HX_GETTER(burst_despreader, burst_despreader_t, double, snr_est, o->snr_est)
HX_GETTER(burst_despreader, burst_despreader_t, uint64_t, stat_n, o->stat_n)
HX_GETTER(burst_despreader, burst_despreader_t, double, lock_stat,
          o->stat_n == 0 || !(o->sum_im2 > 0.0) ? 0.0 : std::sqrt(double(o->stat_n) * o->sum_re2 / o->sum_im2))

HX_EXPORT int burst_despreader_set_bn_carrier(burst_despreader_t* d, double bn)
{
    return d ? loop_filter_configure(&d->carrier_filter, bn, d->carrier_filter.zeta, d->carrier_filter.t_update)
             : HX_EINVAL;
}

HX_EXPORT int burst_despreader_set_bn_code(burst_despreader_t* d, double bn)
{
    if (!d || !bn_code_ok(bn, d->sf)) return HX_EINVAL;
    return loop_filter_configure(&d->code_filter, bn, d->code_filter.zeta, d->code_filter.t_update);
}

HX_EXPORT int burst_despreader_set_norm_freq(burst_despreader_t* d, double f)
{
    const double w = kTwoPi * f;
    if (!d || !std::isfinite(w)) return HX_EINVAL;
    d->carrier_freq = w;
    // Without this the next update would compute carrier_freq from the old integrator and lose the
    // new value. The initial frequency is not changed, so a reset goes back to it.
    sync_integ(d);
    return HX_OK;
}

HX_EXPORT size_t burst_despreader_state_bytes(const burst_despreader_t* d) { return d ? d->state_bytes() : 0; }

// dst must have room for burst_despreader_state_bytes bytes.
HX_EXPORT void burst_despreader_get_state(const burst_despreader_t* d, void* dst)
{
    if (!d || !dst) return;
    hx::BlobWriter w(dst, B::kStateBytes);
    w.header(B::kTag, B::kStateBytes);
    save(d, w);
}

// Read into a scratch record (the codes stay the object's) and checked whole
// before anything is applied.
HX_EXPORT int burst_despreader_set_state(burst_despreader_t* d, const void* blob)
{
    if (!d || !hx::blob_header_ok(blob, B::kStateBytes, B::kTag)) return HX_EBLOB;
    hx::BlobReader r(static_cast<const uint8_t*>(blob) + hx::kBlobHeader, B::kStateBytes - hx::kBlobHeader);
    uint64_t sf, sps, symbol_len, acq_len, acq_reps, preamble_left, stat_n;
    double init_freq_rad, init_chip_phase, carrier_phase, carrier_freq, code_phase, code_rate;
    double lock_metric, snr_est, sum_abs_ratio, sum_re2, sum_im2;
    hx::cf32 early, prompt, late;
    // These start as copies, so a filter field that load does not fill keeps its current value.
    loop_filter_t cf = d->carrier_filter, kf = d->code_filter;
    r.skip(8);
    r.get(sf);
    r.get(sps);
    r.get(symbol_len);
    r.get(init_freq_rad);
    r.get(init_chip_phase);
    r.skip(8);
    r.get(acq_len);
    r.get(acq_reps);
    r.get(preamble_left);
    d->carrier_filter.load(r, cf);
    d->code_filter.load(r, kf);
    r.get(carrier_phase);
    r.get(carrier_freq);
    r.get(code_phase);
    r.get(code_rate);
    r.get(early);
    r.get(prompt);
    r.get(late);
    r.get(lock_metric);
    r.get(snr_est);
    r.get(sum_abs_ratio);
    r.get(sum_re2);
    r.get(sum_im2);
    r.get(stat_n);
    // The lengths must equal the object's because the blob holds no codes. acq_reps may differ and
    // is taken over. Without an acquisition code acq_reps must be 0, which forces preamble_left to
    // 0 and keeps the loop from using a null code.
    const bool ok = r.done() && sf == d->sf && sps == d->sps && symbol_len == d->symbol_len &&
                    acq_len == d->acq_len && (acq_len ? acq_reps >= 1 : acq_reps == 0) &&
                    preamble_left <= acq_reps && std::isfinite(init_freq_rad) && std::isfinite(init_chip_phase) &&
                    std::isfinite(carrier_phase) && std::isfinite(carrier_freq) && std::isfinite(code_phase) &&
                    std::isfinite(code_rate) && std::isfinite(cf.integ) && std::isfinite(kf.integ);
    if (!ok) return HX_EBLOB;
    d->init_freq_rad = init_freq_rad;
    d->init_chip_phase = init_chip_phase;
    d->acq_reps = acq_reps;
    d->preamble_left = preamble_left;
    d->carrier_filter = cf;
    d->code_filter = kf;
    // The blob may hold any finite phase, so it is brought back to the range the sample loop
    // keeps.
    d->carrier_phase = wrap_phase(carrier_phase);
    d->carrier_freq = carrier_freq;
    d->code_phase = code_phase;
    d->code_rate = code_rate;
    d->early = early;
    d->prompt = prompt;
    d->late = late;
    d->lock_metric = lock_metric;
    d->snr_est = snr_est;
    d->sum_abs_ratio = sum_abs_ratio;
    d->sum_re2 = sum_re2;
    d->sum_im2 = sum_im2;
    d->stat_n = stat_n;
    return HX_OK;
}
