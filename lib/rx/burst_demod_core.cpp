#pragma GCC optimize("no-trapping-math")  // see HX_VECTOR_KERNEL
#include "burst_demod_core.h"

#include <algorithm>

#include "dsp_fastmath.h"
#include "farrow_core.h"
#include "mpsk_map.h"
#include "ppe_core.h"

using hx::cf32;
using hx::cf64;

namespace {

struct PpeDeleter {
    void operator()(ppe_t* p) const { ppe_destroy(p); }
};
using PpePtr = std::unique_ptr<ppe_t, PpeDeleter>;

constexpr int kPreamblePasses = 4;
constexpr int kDelayPasses = 2;  // again at the chip delay, when it moved by kMoved samples or more
constexpr double kMoved = 1.0 / 16;

// Plain single-precision complex product (no special-casing of infinities).
inline cf32 cmul(cf32 a, cf32 b)
{
    return cf32(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

// Carrier wipe-off of interleaved samples: y[j] = x[j] exp(-2 pi i phi) with
// phi = f t + r t^2 / 2 cycles at t = t0 + j samples from the preamble start,
// reduced in double precision before the single-precision sine/cosine. The
// caller keeps |4 phi| below 2^50 (model_fits).
HX_VECTOR_KERNEL void wipe_block(const float* x, int32_t count, double f, double r, double t0, float* y)
{
    // An int32 counter converts to double in vector registers.
    for (int32_t j = 0; j < count; ++j) {
        double t = t0 + double(j);
        float c, s;
        hx::sincos_quarter_turns_small(4.0 * (f * t + 0.5 * r * t * t), &c, &s);
        float xr = x[2 * j], xi = x[2 * j + 1];
        y[2 * j] = xr * c + xi * s;
        y[2 * j + 1] = xi * c - xr * s;
    }
}

// True when the carrier model's phase stays a finite number of quarter turns
// below 2^50 over the first n samples (beyond, double precision no longer
// resolves it and the model is meaningless).
bool model_fits(double f, double r, size_t n)
{
    double t = double(n);
    double q = 4.0 * (std::fabs(f) * t + 0.5 * std::fabs(r) * t * t);
    return q < 1125899906842624.0;  // false for NaN too
}

void wipe(const cf32* x, size_t n, double f, double r, double t0, cf32* y)
{
    constexpr size_t kBlock = size_t(1) << 30;
    for (size_t m = 0; m < n; m += kBlock) {
        size_t count = std::min(kBlock, n - m);
        wipe_block(reinterpret_cast<const float*>(x + m), int32_t(count), f, r, t0 + double(m),
                   reinterpret_cast<float*>(y + m));
    }
}

// wipe() of the samples a .. a + count - 1 of x[0 .. n) (a may lie before
// the first sample or run past the last: those read as zero), sample a at
// t0 samples from the preamble start.
void wipe_padded(const cf32* x, size_t n, int64_t a, size_t count, double f, double r, double t0, cf32* y)
{
    size_t lead = 0;
    if (a < 0) {
        lead = std::min(count, size_t(-a));
        std::fill(y, y + lead, cf32{});
    }
    const int64_t b = a + int64_t(lead);
    size_t body = b < int64_t(n) ? std::min(count - lead, size_t(int64_t(n) - b)) : 0;
    if (body) wipe(x + b, body, f, r, t0 + double(lead), y + lead);
    std::fill(y + lead + body, y + count, cf32{});
}

// The chips a sample spanning chip positions u0 .. u0 + step overlaps: the
// first (floor(u0)) and the share of the sample in it; the rest of the sample
// lies in the next chip (step <= 1: at most one chip edge inside).
struct ChipShare {
    int64_t chip;
    double first;
};
inline ChipShare chip_share(double u0, double step)
{
    const double fl = std::floor(u0);
    return {hx::sat_cast<int64_t>(fl), std::clamp((fl + 1.0 - u0) / step, 0.0, 1.0)};
}

// The code value (+1 / -1 for chips 0 / 1, weighted by their shares) of a
// sample spanning chip positions u0 .. u0 + step of a code of L chips
// repeated without end from position 0.
inline float shared_chip_value(const uint8_t* code, uint64_t L, double u0, double step)
{
    const ChipShare sh = chip_share(u0, step);
    const uint64_t c = uint64_t(std::max<int64_t>(sh.chip, 0)) % L;
    const double v0 = (code[c] & 1) ? -1.0 : 1.0, v1 = (code[(c + 1) % L] & 1) ? -1.0 : 1.0;
    return float(sh.first * v0 + (1.0 - sh.first) * v1);
}

// Prefix sums of w[0 .. len) in double: pr[t] (pi[t]) is the sum of the real
// (imaginary) parts of w[0 .. t).
void prefix_sums(const cf32* w, size_t len, double* pr, double* pi)
{
    double a = 0, b = 0;
    pr[0] = pi[0] = 0;
    for (size_t t = 0; t < len; ++t) {
        a += double(w[t].real());
        b += double(w[t].imag());
        pr[t + 1] = a;
        pi[t + 1] = b;
    }
}

// Whole-lag correlations of chips j0 .. j1 - 1 (chip j covers samples
// j spc .. (j + 1) spc - 1 of a window whose prefix sums are pr, pi; chip value
// from code[j]): lag q reads the window q samples on. Adds into re, im.
template <int NL>
inline void chip_lag_sums(const double* pr, const double* pi, const uint8_t* code, uint64_t j0, uint64_t j1,
                          uint64_t spc, double* re, double* im)
{
    for (uint64_t j = j0; j < j1; ++j) {
        const uint64_t a = j * spc, b = a + spc;
        if (code[j] & 1) {
            for (int q = 0; q < NL; ++q) {
                re[q] -= pr[b + q] - pr[a + q];
                im[q] -= pi[b + q] - pi[a + q];
            }
        } else {
            for (int q = 0; q < NL; ++q) {
                re[q] += pr[b + q] - pr[a + q];
                im[q] += pi[b + q] - pi[a + q];
            }
        }
    }
}

// The fractional-delay interpolator: cubic Lagrange on four samples, the
// library's Farrow rule.
constexpr int32_t kFarrowCubic = 2;

// Lags of the preamble correlation kept for the timing search: a delay in
// [-kLagSpan + 1, kLagSpan - 1) interpolates from lags -kLagSpan .. kLagSpan.
constexpr int kLagSpan = 3;
constexpr int kLags = 2 * kLagSpan + 1;
constexpr int kDelaySteps = 16;  // timing grid: 1/16 sample (then a parabola)
constexpr int kCoarseSteps = 8;  // the coarse search's: 1/8 sample
// Lags kept per data symbol: a delay within one sample of the whole delay i0
// interpolates from lags i0 - kDataLagSpan .. i0 + kDataLagSpan.
constexpr int kDataLagSpan = 2;
constexpr int kDataLags = 2 * kDataLagSpan + 1;

// True when every component of the n interleaved samples is finite.
HX_VECTOR_KERNEL bool all_finite(const float* x, size_t n)
{
    int32_t bad = 0;
    for (size_t i = 0; i < 2 * n; ++i) bad |= std::fabs(x[i]) <= 3.40282347e38f ? 0 : 1;
    return bad == 0;
}

// Sum of y[i] times the sign (+1 or -1) of each sample, in double.
cf64 signed_sum(const cf32* y, const float* sign, size_t n)
{
    double re = 0, im = 0;
    for (size_t i = 0; i < n; ++i) {
        re += double(y[i].real() * sign[i]);
        im += double(y[i].imag() * sign[i]);
    }
    return cf64(re, im);
}

// The preamble: code, geometry, segment buffer and its estimator, replaced as
// one piece so that a failed replacement leaves the previous one in force.
struct Preamble {
    std::vector<uint8_t> code;
    uint64_t acq_sf = 0, reps = 0;
    uint64_t segs = 0;  // partial correlations per code period (capped at acq_sf)
    uint64_t chips_per_seg = 0;
    uint64_t period = 0;   // samples per code period: acq_sf * spc
    uint64_t samples = 0;  // acq_sf * reps * spc (rounded up)
    double pre_len = 0;    // acq_sf * reps * spc
    std::vector<float> sign;           // +1 / -1 per sample of one code period
    std::vector<uint64_t> seg_start;   // first sample of each segment in a period, then `period`
    hx::avec<cf32> work;               // one code period after wipe-off
    hx::avec<cf32> seg;                // reps * segs sums, handed to the estimator
    PpePtr est;
};

}  // namespace

struct burst_demod_s {
    // configuration
    std::vector<uint8_t> data_code;
    uint64_t spc = 0, frame_syms = 0, est_segments = 0;
    uint64_t sps = 0;  // samples per data symbol: spc * data_sf (rounded up)
    // Samples per chip as given; `whole` when a whole number (then spc). Any
    // other runs every chip assignment sample by sample (the code-Doppler
    // path), the whole-number tables unused.
    double spcd = 0, sps_d = 0;
    bool whole = true;
    double chip_rate = 0, carrier_hz = 0, max_rate = 0, fs = 0;

    std::unique_ptr<Preamble> pre;
    std::vector<float> sync;  // +1 for bit 0, -1 for bit 1

    // prior
    uint64_t start = 0;
    double f0 = 0;

    // results of the last burst
    uint64_t frame_offset = 0, n_symbols = 0;
    double est_freq_hz = 0, est_rate_hz = 0, est_snr_db = 0, est_n0 = 0, est_delay = 0;
    std::vector<float> llr;
    size_t n_llr = 0;

    // per-burst work buffers, grown as needed and kept
    std::vector<cf32> sym, sq;
    hx::avec<cf32> wide;  // the samples one interpolated block reads
    std::vector<double> prefix_re, prefix_im;  // their prefix sums
    bool grow_scratch(size_t len)
    {
        return (wide.size() >= len || hx::try_resize(wide, len)) &&
               (prefix_re.size() > len || (hx::try_resize(prefix_re, len + 1) && hx::try_resize(prefix_im, len + 1)));
    }
    std::vector<cf32> lags;     // preamble correlations: kLags per code period
    std::vector<cf32> seglags;  // and per estimator segment
    std::vector<cf32> dlags;  // data symbol correlations: kDataLags per symbol
    PpePtr refine_est;  // data-aided estimator, kept while its size fits
    uint64_t refine_len = 0;
    double refine_rate = -1;

    // reset: the five estimates; the LLRs of the last frame stay readable
    // until the next demod
    void clear_estimates()
    {
        frame_offset = n_symbols = 0;
        est_freq_hz = est_rate_hz = est_snr_db = est_n0 = est_delay = 0;
    }
    // a demod starts from nothing, so a failed one leaves no stale LLRs
    void clear_results()
    {
        clear_estimates();
        n_llr = 0;
    }

    void preamble_pass(const cf32* x, size_t n, double f, double r, double delay);
    bool preamble_estimate(const cf32* x, size_t n, double& f, double& r, double delay, int passes, size_t span);
    // code clock over the nominal chip rate at carrier frequency f (code Doppler)
    double code_h(double f) const { return carrier_hz > 0 ? 1.0 + f * fs / carrier_hz : 1.0; }
    bool interp_block(const cf32* x, size_t n, int64_t m, size_t count, double f, double r, double delay, cf32* y);
    bool preamble_lags(const cf32* x, size_t n, double f, double r);
    double noise_gain(float mu) const;
    double peak_delay(bool coarse, size_t L, int64_t i0, double lo, double hi, int steps, double fallback) const;
    size_t despread(const cf32* x, size_t n, uint64_t h0, double f, double r, int64_t i0, size_t k_max);
    void symbols_at(size_t L, int64_t i0, double delay, cf32* out) const;
    ppe_t* refine_estimator(uint64_t len, double rate);
    size_t demod(const cf32* x, size_t n, uint8_t* out, size_t capacity);
};

// One pass over the preamble at the chip delay `delay`: wipe the carrier
// model off (interpolating to the delay), strip the code and sum each
// segment of each code period.
void burst_demod_s::preamble_pass(const cf32* x, size_t n, double f, double r, double delay)
{
    Preamble& p = *pre;
    const double step = code_h(f) / spcd;
    for (uint64_t rep = 0; rep < p.reps; ++rep) {
        if (!interp_block(x, n, int64_t(rep * p.period), p.period, f, r, delay, p.work.data())) return;
        if (!whole)  // this period's chips, sample by sample
            for (uint64_t i = 0; i < p.period; ++i)
                p.sign[i] = shared_chip_value(p.code.data(), p.acq_sf, double(rep * p.period + i) * step, step);
        for (uint64_t k = 0; k < p.segs; ++k) {
            uint64_t a = p.seg_start[k], len = p.seg_start[k + 1] - a;
            cf64 v = signed_sum(p.work.data() + a, p.sign.data() + a, len);
            p.seg[rep * p.segs + k] = cf32(float(v.real()), float(v.imag()));
        }
    }
}

// The carrier-wiped signal at the instants start + m + i + delay (samples)
// for i = 0 .. count - 1, interpolated between samples by the Farrow rule; a
// whole-sample delay reads the samples themselves. Samples before `start` or
// past the last read as zero. False when the scratch buffer cannot grow.
bool burst_demod_s::interp_block(const cf32* x, size_t n, int64_t m, size_t count, double f, double r, double delay,
                                 cf32* y)
{
    const double fl = std::floor(delay);
    const int64_t i0 = int64_t(fl);
    const float mu = float(delay - fl);
    const cf32* xs = x + start;
    const size_t ns = n - start;
    if (mu == 0.0f) {
        wipe_padded(xs, ns, m + i0, count, f, r, double(m + i0), y);
        return true;
    }
    if (wide.size() < count + 3 && !hx::try_resize(wide, count + 3)) return false;
    wipe_padded(xs, ns, m + i0 - 1, count + 3, f, r, double(m + i0 - 1), wide.data());
    for (size_t i = 0; i < count; ++i) y[i] = farrow_interp(wide.data() + i, kFarrowCubic, mu);
    return true;
}

// Correlations of the preamble's estimator segments at whole lags -kLagSpan
// .. kLagSpan (kLags per segment, segments in order, into `seglags`) and of
// its code periods (their sums, into `lags`). With whole chips of spc
// samples the sums come from prefix sums; otherwise sample i of the preamble
// counts for the chips it overlaps on the code clock of `code_h`, each by its
// share.
bool burst_demod_s::preamble_lags(const cf32* x, size_t n, double f, double r)
{
    const Preamble& p = *pre;
    const uint64_t P = p.period;
    const double h = code_h(f), step = h / spcd;
    const cf32* xs = x + start;
    const size_t ns = n - start;
    if (!hx::try_resize(lags, size_t(p.reps) * kLags) || !hx::try_resize(seglags, size_t(p.seg.size()) * kLags) ||
        !grow_scratch(P + 2 * kLagSpan))
        return false;
    const bool chips = h == 1.0 && whole;  // every chip spc samples
    for (uint64_t rep = 0; rep < p.reps; ++rep) {
        const int64_t m0 = int64_t(rep * P);
        wipe_padded(xs, ns, m0 - kLagSpan, P + 2 * kLagSpan, f, r, double(m0 - kLagSpan), wide.data());
        if (chips) prefix_sums(wide.data(), P + 2 * kLagSpan, prefix_re.data(), prefix_im.data());
        double pre_re[kLags] = {}, pre_im[kLags] = {};
        for (uint64_t k = 0; k < p.segs; ++k) {
            double re[kLags] = {}, im[kLags] = {};
            if (chips) {  // sums of the chips' samples from the prefix sums
                const uint64_t j0 = k * p.chips_per_seg, j1 = k + 1 < p.segs ? j0 + p.chips_per_seg : p.acq_sf;
                chip_lag_sums<kLags>(prefix_re.data(), prefix_im.data(), p.code.data(), j0, j1, spc, re, im);
            } else
            for (uint64_t i = p.seg_start[k]; i < p.seg_start[k + 1]; ++i) {
                const float sg = shared_chip_value(p.code.data(), p.acq_sf, (double(m0) + double(i)) * step, step);
                for (int q = 0; q < kLags; ++q) {
                    re[q] += double(wide[i + q].real() * sg);
                    im[q] += double(wide[i + q].imag() * sg);
                }
            }
            for (int q = 0; q < kLags; ++q) {
                seglags[(rep * p.segs + k) * kLags + q] = cf32(float(re[q]), float(im[q]));
                pre_re[q] += re[q];
                pre_im[q] += im[q];
            }
        }
        for (int q = 0; q < kLags; ++q) lags[rep * kLags + q] = cf32(float(pre_re[q]), float(pre_im[q]));
    }
    return true;
}

// Noise gain of a correlation interpolated by the Farrow rule at mu, for
// white noise and a template of chips spc samples long: sum_jk g_j g_k
// A(j - k) with A the template's mean autocorrelation, max(0, 1 - |l| / spc)
// at lag l (g the rule's weights on its four samples).
double burst_demod_s::noise_gain(float mu) const
{
    double g[4];
    for (int j = 0; j < 4; ++j)
        g[j] = double(farrow_rule(j == 0 ? 1.0f : 0.0f, j == 1 ? 1.0f : 0.0f, j == 2 ? 1.0f : 0.0f,
                                  j == 3 ? 1.0f : 0.0f, kFarrowCubic, mu));
    double sum = 0;
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) sum += g[j] * g[k] * std::max(0.0, 1.0 - std::fabs(double(j - k)) / spcd);
    return sum;
}

// The chip delay (samples after `start`) at which the despread signal is
// strongest against its noise: the correlation at a fractional delay is the
// Farrow rule on the whole lags (the same as correlating the interpolated
// signal, interpolation being linear), and the energy of the terms over the
// interpolator's noise gain peaks where their signal-to-noise ratio does (the
// noise adds a constant). The terms: the preamble's segments
// (non-coherently, `coarse`: robust to a frequency error) or its code periods
// and L data symbols' lags around the whole delay i0. The search spans
// [lo, hi) on a grid of `steps` per sample; but for a coarse search, a
// parabola through the best point and its neighbours gives the delay.
// `fallback` when there is nothing to go by.
double burst_demod_s::peak_delay(bool coarse, size_t L, int64_t i0, double lo, double hi, int steps,
                                 double fallback) const
{
    const Preamble& p = *pre;
    const cf32* terms = coarse ? seglags.data() : lags.data();
    const size_t n_terms = coarse ? p.seg.size() : size_t(p.reps);
    auto metric = [&](int i) {
        const double d = double(i) / steps, fl = std::floor(d);
        const float mu = float(d - fl);
        double e = 0;
        const int pb = kLagSpan + int(fl) - 1;
        for (size_t t = 0; t < n_terms; ++t) {
            const cf32 v = farrow_interp(terms + t * kLags + pb, kFarrowCubic, mu);
            e += double(v.real()) * double(v.real()) + double(v.imag()) * double(v.imag());
        }
        const int64_t db = int64_t(fl) - i0 + kDataLagSpan - 1;
        for (size_t s = 0; s < L; ++s) {
            const cf32 v = farrow_interp(dlags.data() + s * kDataLags + db, kFarrowCubic, mu);
            e += double(v.real()) * double(v.real()) + double(v.imag()) * double(v.imag());
        }
        return e / noise_gain(mu);
    };
    const int a = int(std::lround(lo * steps)), b = int(std::lround(hi * steps)) - 1;
    int best = int(std::lround(std::clamp(fallback, lo, hi - 1.0 / steps) * steps));
    double e_best = metric(best);
    for (int i = a; i <= b; ++i) {
        const double e = metric(i);
        if (e > e_best) {
            e_best = e;
            best = i;
        }
    }
    if (!(e_best > 0)) return fallback;
    double off = 0.0;
    if (!coarse && best > a && best < b) {
        const double em = metric(best - 1), ep = metric(best + 1), den = em - 2.0 * e_best + ep;
        if (den < 0) off = std::clamp(0.5 * (em - ep) / den, -0.5, 0.5);
    }
    return (double(best) + off) / steps;
}

// Despreads the data section into at most k_max symbols, each as its
// correlations at the whole lags i0 - kDataLagSpan .. i0 + kDataLagSpan
// (kDataLags per symbol, into `dlags`); returns the count. Without code
// Doppler (h = 1) and at a whole spc a symbol is sps consecutive samples from
// h0 on; otherwise the chip clock runs h = 1 + f fs / carrier_hz times the
// nominal rate from the preamble start (h = 1 without code Doppler), and each
// sample counts for the chips it overlaps, each by its share.
size_t burst_demod_s::despread(const cf32* x, size_t n, uint64_t h0, double f, double r, int64_t i0, size_t k_max)
{
    const uint64_t data_sf = data_code.size();
    const cf32* xs = x + start;
    const size_t ns = n - start;
    size_t count = 0;
    if (!hx::try_resize(dlags, k_max * kDataLags) || !grow_scratch(sps + 2 * kDataLagSpan)) return 0;
    auto emit = [&](const double* re, const double* im) {
        for (int k = 0; k < kDataLags; ++k)
            dlags[count * kDataLags + k] = cf32(float(re[k]), float(im[k]));
        ++count;
    };
    const double h = code_h(f);
    if (h == 1.0 && whole) {
        for (uint64_t j = h0; count < k_max && n - j >= sps; j += sps) {
            const int64_t m = int64_t(j - start) + i0 - kDataLagSpan;
            wipe_padded(xs, ns, m, sps + 2 * kDataLagSpan, f, r, double(m), wide.data());
            prefix_sums(wide.data(), sps + 2 * kDataLagSpan, prefix_re.data(), prefix_im.data());
            double re[kDataLags] = {}, im[kDataLags] = {};
            chip_lag_sums<kDataLags>(prefix_re.data(), prefix_im.data(), data_code.data(), 0, data_sf, spc, re, im);
            emit(re, im);
        }
        return count;
    }
    // Sample m (counted from `start`) spans chips m h / spc .. (m + 1) h / spc,
    // of which the preamble takes the first acq_sf * reps; it counts for
    // each chip it overlaps by its share of the overlap (a whole sample at a
    // whole number of samples per chip without code Doppler), and positions
    // are computed afresh for every sample (no accumulated rounding).
    const double step = h / spcd;
    const double pre_chips = double(pre->acq_sf * pre->reps);
    const double sf = double(data_sf);
    const int64_t m_end = int64_t(ns);
    int64_t m = std::max<int64_t>(0, hx::sat_cast<int64_t>(std::floor(pre_chips / step)) - 1);
    double re[kDataLags] = {}, im[kDataLags] = {};
    auto sign = [&](int64_t c) { return (data_code[size_t(c)] & 1) ? -1.0 : 1.0; };
    while (m < m_end && count < k_max) {
        const size_t block = size_t(std::min<int64_t>(int64_t(sps), m_end - m));
        const int64_t a = m + i0 - kDataLagSpan;
        wipe_padded(xs, ns, a, block + 2 * kDataLagSpan, f, r, double(a), wide.data());
        for (size_t i = 0; i < block && count < k_max; ++i, ++m) {
            const double u0 = double(m) * step - pre_chips - double(count) * sf, u1 = u0 + step;
            if (u1 <= 0) continue;  // all preamble
            const ChipShare sh = chip_share(u0, step);
            double w_here = 0, w_next = 0;  // weights in this symbol and the next
            if (sh.chip >= 0) w_here += sh.first * sign(std::min<int64_t>(sh.chip, int64_t(data_sf) - 1));
            if (sh.first < 1.0) {
                if (sh.chip + 1 < int64_t(data_sf)) w_here += (1.0 - sh.first) * sign(sh.chip + 1);
                else w_next = (1.0 - sh.first) * sign(0);
            }
            for (int q = 0; q < kDataLags; ++q) {
                re[q] += w_here * double(wide[i + q].real());
                im[q] += w_here * double(wide[i + q].imag());
            }
            if (u1 >= sf) {
                emit(re, im);
                for (int q = 0; q < kDataLags; ++q) {
                    re[q] = w_next * double(wide[i + q].real());
                    im[q] = w_next * double(wide[i + q].imag());
                }
            }
        }
    }
    return count;
}

// The L symbols at the chip delay `delay` (within one sample of i0): the
// Farrow rule on each symbol's lags.
void burst_demod_s::symbols_at(size_t L, int64_t i0, double delay, cf32* out) const
{
    const double fl = std::floor(delay);
    const float mu = float(delay - fl);
    const int64_t db = int64_t(fl) - i0 + kDataLagSpan - 1;
    const float scale = float(1.0 / sps_d);
    for (size_t s = 0; s < L; ++s) {
        const cf32 v = farrow_interp(dlags.data() + s * kDataLags + db, kFarrowCubic, mu);
        out[s] = cf32(v.real() * scale, v.imag() * scale);
    }
}

// `passes` passes of the preamble estimator at the chip delay `delay`,
// refining f and r; false when the carrier model stops fitting the span.
bool burst_demod_s::preamble_estimate(const cf32* x, size_t n, double& f, double& r, double delay, int passes,
                                      size_t span)
{
    const Preamble& p = *pre;
    const double g = double(p.chips_per_seg) * spcd;
    for (int pass = 0; pass < passes; ++pass) {
        if (!model_fits(f, r, span)) return false;
        preamble_pass(x, n, f, r, delay);
        ppe_estimate_t e = ppe_estimate(p.est.get(), reinterpret_cast<const float*>(p.seg.data()), p.seg.size());
        f += e.freq_norm / g;
        // The rate stays inside the configured search span: a preamble too
        // short to resolve it would otherwise walk it past max_rate, out of
        // reach of the data-aided refinement.
        r = std::clamp(r + e.rate_norm / (g * g), -max_rate, max_rate);
        est_snr_db = e.snr_db;
    }
    return model_fits(f, r, span);
}

ppe_t* burst_demod_s::refine_estimator(uint64_t len, double rate)
{
    if (!refine_est || refine_len != len || refine_rate != rate) {
        refine_est.reset(ppe_create(len, rate));
        refine_len = refine_est ? len : 0;
        refine_rate = rate;
    }
    return refine_est.get();
}

size_t burst_demod_s::demod(const cf32* x, size_t n, uint8_t* out, size_t capacity)
{
    clear_results();
    if (!pre || sync.empty() || frame_syms == 0) return 0;
    const Preamble& p = *pre;
    uint64_t h0;
    if (!hx::add_ok(start, p.samples, &h0) || h0 >= n) return 0;
    // A NaN or infinite sample would poison every estimate: no frame.
    if (!all_finite(reinterpret_cast<const float*>(x + start), n - start)) return 0;

    // A coarse chip delay from the preamble's segments at the prior
    // frequency; frequency and rate from the preamble at that delay; the
    // delay from its code periods; the estimator again at that delay if it
    // moved.
    const size_t span = n - start;  // samples the carrier model is evaluated over
    double f = f0, r = 0, delay = 0;
    if (!model_fits(f, r, span) || !preamble_lags(x, n, f, r)) return 0;
    delay = peak_delay(true, 0, 0, 1.0 - kLagSpan, kLagSpan - 1.0, kCoarseSteps, 0.0);
    if (!preamble_estimate(x, n, f, r, delay, kPreamblePasses, span) || !preamble_lags(x, n, f, r)) return 0;
    const double coarse = delay;
    delay = peak_delay(false, 0, 0, 1.0 - kLagSpan, kLagSpan - 1.0, kDelaySteps, delay);
    const bool moved = std::fabs(delay - coarse) >= kMoved;
    if (moved && !preamble_estimate(x, n, f, r, delay, kDelayPasses, span)) return 0;
    est_freq_hz = f * fs;
    est_rate_hz = r * fs * fs;

    // The data section as correlations at whole lags around that delay; the
    // delay refined on preamble and data together (the preamble's
    // correlations at the latest preamble estimate: the data-aided
    // refinement below hardly changes their energy); the symbols at it.
    const int64_t i0 = std::clamp<int64_t>(std::lround(delay), 2 - kLagSpan, kLagSpan - 2);
    size_t k_max = (n - h0) / sps + 1;
    if (!hx::try_resize(sym, k_max)) return 0;
    auto timed = [&](bool fresh_lags) -> size_t {
        if (fresh_lags && !preamble_lags(x, n, f, r)) return 0;
        size_t count = despread(x, n, h0, f, r, i0, k_max);
        delay = peak_delay(false, count, i0, double(i0 - 1), double(i0 + 1), kDelaySteps,
                           std::clamp(delay, double(i0 - 1), double(i0)));
        symbols_at(count, i0, delay, sym.data());
        return count;
    };
    size_t L = timed(moved);
    est_delay = delay;

    // Data-aided refinement on the squared (sign-free) symbols.
    if (L >= 8 && hx::try_resize(sq, L)) {
        const double s = sps_d;
        double rate = max_rate > 0 ? std::min(2.0 * max_rate * s * s, 0.02) : 0.0;
        if (ppe_t* est = refine_estimator(L, rate)) {
            for (size_t i = 0; i < L; ++i) sq[i] = cmul(sym[i], sym[i]);
            ppe_estimate_t e = ppe_estimate(est, reinterpret_cast<const float*>(sq.data()), L);
            // The estimate refers to the first data symbol, whose centre lies
            // t_ref samples after the preamble start: its frequency there is
            // the model's f + r t_ref, so a rate correction moves f back by
            // dr t_ref.
            double dr = e.rate_norm / (2.0 * s * s);
            double t_ref = p.pre_len + 0.5 * (s - 1.0);
            double f2 = f + e.freq_norm / (2.0 * s) - dr * t_ref, r2 = r + dr;
            if (model_fits(f2, r2, span)) {
                f = f2;
                r = r2;
                L = timed(false);
                est_delay = delay;
                est_freq_hz = f * fs;
                est_rate_hz = r * fs * fs;
            }
        }
    }
    n_symbols = L;
    if (L < frame_syms || !hx::try_resize(llr, frame_syms)) return 0;

    // Frame sync: the offset whose correlation with the sync word is strongest
    // (the first on ties); its phase resolves carrier phase and sign.
    const size_t ns = sync.size();
    double best = -1.0;
    cf64 q_best{};
    size_t a_best = 0;
    bool found = false;
    for (size_t a = 0; a + frame_syms <= L; ++a) {
        cf64 q{};
        for (size_t k = 0; k < ns; ++k) q += double(sync[k]) * cf64(sym[a + k].real(), sym[a + k].imag());
        double q2 = std::norm(q);
        if (q2 > best) {
            best = q2;
            q_best = q;
            a_best = a;
            found = true;
        }
    }
    if (!found) return 0;  // nothing but NaN
    frame_offset = a_best;
    float theta = float(std::atan2(q_best.imag(), q_best.real()));
    const cf32 rot(std::cos(theta), std::sin(-theta));
    cf32* d = sym.data() + a_best;
    for (size_t k = 0; k < frame_syms; ++k) d[k] = cmul(d[k], rot);

    // Bits from the signs, then noise estimate, scaling and LLRs.
    size_t nb = std::min<size_t>(capacity, frame_syms);
    for (size_t k = 0; k < nb; ++k) out[k] = d[k].real() < 0.0f ? 1 : 0;
    double amp = 0, var = 0;
    for (size_t k = 0; k < frame_syms; ++k) {
        amp += std::fabs(double(d[k].real()));
        var += double(d[k].imag()) * double(d[k].imag());
    }
    amp /= double(frame_syms);
    var = 2.0 * var / double(frame_syms);
    if (amp > 0) {
        est_n0 = std::max(var / (amp * amp), 1e-12);
        const float inv = float(1.0 / amp);
        for (size_t k = 0; k < frame_syms; ++k) d[k] = cf32(d[k].real() * inv, d[k].imag() * inv);
    } else {
        est_n0 = var > 1e-12 ? var : 1e-12;
    }
    mpsk_soft_demap(reinterpret_cast<const float*>(d), frame_syms, llr.data(), frame_syms, 2, float(est_n0));
    n_llr = frame_syms;
    return nb;
}

// ---- C interface -------------------------------------------------------------------------

HX_EXPORT burst_demod_t* burst_demod_create(const uint8_t* data_code, uint64_t data_sf, uint64_t spc,
                                            uint64_t frame_syms, uint64_t est_segments, double chip_rate,
                                            double carrier_hz, double max_rate)
{
    if (spc == 0 || spc > 65536) return nullptr;
    return burst_demod_create_spc(data_code, data_sf, double(spc), frame_syms, est_segments, chip_rate, carrier_hz,
                                  max_rate);
}

HX_EXPORT burst_demod_t* burst_demod_create_spc(const uint8_t* data_code, uint64_t data_sf, double spc,
                                                uint64_t frame_syms, uint64_t est_segments, double chip_rate,
                                                double carrier_hz, double max_rate)
{
    if (!data_code || data_sf == 0 || !(spc >= 1.0 && spc <= 65536.0) || est_segments == 0 || !(chip_rate > 0) ||
        !std::isfinite(chip_rate) || !(max_rate >= 0) || !std::isfinite(max_rate))
        return nullptr;
    const bool whole = spc == std::floor(spc);
    const uint64_t spc_up = uint64_t(std::ceil(spc));
    const double sps_d = spc * double(data_sf);
    uint64_t sps;
    if (whole ? !hx::mul_ok(spc_up, data_sf, &sps) : !(sps_d < 0x1p40)) return nullptr;
    if (!whole) sps = uint64_t(std::ceil(sps_d));
    double fs = chip_rate * spc;
    if (!std::isfinite(fs)) return nullptr;
    return hx::guarded_create([&]() -> burst_demod_t* {
        auto d = std::make_unique<burst_demod_s>();
        d->data_code.assign(data_code, data_code + data_sf);
        d->spc = spc_up;
        d->spcd = spc;
        d->whole = whole;
        d->sps_d = whole ? double(sps) : sps_d;
        d->frame_syms = frame_syms;
        d->est_segments = est_segments;
        d->sps = sps;
        d->chip_rate = chip_rate;
        d->carrier_hz = carrier_hz;
        d->max_rate = max_rate;
        d->fs = fs;
        return d.release();
    });
}

HX_EXPORT void burst_demod_destroy(burst_demod_t* d) { delete d; }

HX_EXPORT void burst_demod_reset(burst_demod_t* d)
{
    if (d) d->clear_estimates();
}

HX_EXPORT int burst_demod_set_preamble(burst_demod_t* d, const uint8_t* acq_code, uint64_t acq_sf, uint64_t reps)
{
    if (!d || !acq_code || acq_sf == 0 || reps == 0) return HX_EINVAL;
    uint64_t segs = std::min(d->est_segments, acq_sf);
    uint64_t points, samples, period, seg_len;
    if (!hx::mul_ok(segs, reps, &points) || points < 4) return HX_EINVAL;
    if (d->whole) {
        if (!hx::mul_all(&samples, {acq_sf, reps, d->spc}) || !hx::mul_ok(acq_sf, d->spc, &period)) return HX_EINVAL;
        seg_len = acq_sf / segs * d->spc;
    } else {  // whole samples per period and segment, rounded; chips found sample by sample
        const double len = double(acq_sf) * double(reps) * d->spcd;
        if (!(len < 0x1p40)) return HX_EINVAL;
        samples = uint64_t(std::ceil(len));
        period = uint64_t(std::llround(double(acq_sf) * d->spcd));
        seg_len = uint64_t(std::llround(double(acq_sf / segs) * d->spcd));
    }
    double g = double(acq_sf / segs) * d->spcd;
    auto p = hx::guarded_create([&]() -> Preamble* {
        auto p = std::make_unique<Preamble>();
        p->code.assign(acq_code, acq_code + acq_sf);
        p->acq_sf = acq_sf;
        p->reps = reps;
        p->segs = segs;
        p->chips_per_seg = acq_sf / segs;
        p->samples = samples;
        p->pre_len = double(acq_sf) * double(reps) * d->spcd;
        p->period = period;
        p->sign.resize(p->period);
        for (uint64_t i = 0; i < p->period; ++i) p->sign[i] = (acq_code[(i / d->spc) % acq_sf] & 1) ? -1.0f : 1.0f;
        p->seg_start.resize(segs + 1);
        for (uint64_t k = 0; k < segs; ++k) p->seg_start[k] = std::min(k * seg_len, period);
        p->seg_start[segs] = p->period;  // the remainder chips join the last segment
        p->work.resize(p->period);
        p->seg.resize(points);
        p->est.reset(ppe_create(points, g * g * d->max_rate));
        return p->est ? p.release() : nullptr;
    });
    if (!p) return HX_EINVAL;
    d->pre.reset(p);
    return HX_OK;
}

HX_EXPORT int burst_demod_set_sync(burst_demod_t* d, const uint8_t* sync, uint64_t sync_len)
{
    if (!d || !sync || sync_len == 0 || sync_len > d->frame_syms) return HX_EINVAL;
    std::vector<float> s;
    if (!hx::try_resize(s, sync_len)) return HX_EINVAL;
    for (uint64_t k = 0; k < sync_len; ++k) s[k] = (sync[k] & 1) ? -1.0f : 1.0f;
    d->sync = std::move(s);
    return HX_OK;
}

HX_EXPORT void burst_demod_set_prior(burst_demod_t* d, uint64_t start, double f0_coarse)
{
    if (!d) return;
    d->start = start;
    d->f0 = f0_coarse;
}

HX_EXPORT size_t burst_demod_demod(burst_demod_t* d, const float* x, size_t n, uint8_t* out, size_t capacity)
{
    if (!d) return 0;
    if (!x) n = 0;
    return d->demod(reinterpret_cast<const cf32*>(x), n, out, capacity);
}

HX_EXPORT size_t burst_demod_demod_max_out(const burst_demod_t* d) { return d ? d->frame_syms : 0; }

HX_EXPORT size_t burst_demod_llrs(const burst_demod_t* d, int64_t, float* out, size_t capacity)
{
    if (!d || !out) return 0;
    size_t k = std::min(capacity, d->n_llr);
    std::copy(d->llr.begin(), d->llr.begin() + k, out);
    return k;
}

HX_EXPORT size_t burst_demod_llrs_max_out(const burst_demod_t* d, int64_t) { return d ? d->frame_syms : 0; }

HX_EXPORT uint64_t burst_demod_get_frame_offset(const burst_demod_t* d) { return d->frame_offset; }
HX_EXPORT uint64_t burst_demod_get_n_symbols(const burst_demod_t* d) { return d->n_symbols; }
HX_EXPORT double burst_demod_get_est_freq_hz(const burst_demod_t* d) { return d->est_freq_hz; }
HX_EXPORT double burst_demod_get_est_rate_hz(const burst_demod_t* d) { return d->est_rate_hz; }
HX_EXPORT double burst_demod_get_est_snr_db(const burst_demod_t* d) { return d->est_snr_db; }
HX_EXPORT double burst_demod_get_est_n0(const burst_demod_t* d) { return d->est_n0; }
HX_EXPORT double burst_demod_get_est_delay(const burst_demod_t* d) { return d->est_delay; }
HX_EXPORT uint64_t burst_demod_get_frame_syms(const burst_demod_t* d) { return d->frame_syms; }
HX_EXPORT uint64_t burst_demod_get_llr_count(const burst_demod_t* d) { return d->n_llr; }
