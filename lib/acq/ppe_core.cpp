#pragma GCC optimize("no-trapping-math")  // see HX_VECTOR_KERNEL
#include "ppe_core.h"

#include "dsp_fastmath.h"
#include "dsp_helpers.h"
#include "hx_fftw.h"

#include <algorithm>

using hx::cf32;

namespace {

// Largest number of rate intervals (hypotheses - 1).
constexpr double kMaxIntervals = 8192.0;
// Window sidelobe level of the estimator's Kaiser window, dB.
constexpr double kSidelobeDb = 50.0;

struct PlanDeleter {
    void operator()(hx_fftw_plan_t* p) const { hx_fftw_destroy_plan(p); }
};

// Transform length: 4 x the smallest power of two >= max_len; false when it
// does not fit in 64 bits.
bool transform_length(uint64_t max_len, uint64_t* nfft)
{
    uint64_t p = 1;
    while (p < max_len) {
        if (p > UINT64_MAX / 2) return false;
        p <<= 1;
    }
    return hx::mul_ok(p, uint64_t(4), nfft);
}

// The zero-padded transform of length nfft = 4 M of a segment of n <= M
// samples is computed as four transforms of length M (one batched call):
// X[4 q + p] = DFT_M(y[m] W^(p m))[q], W = exp(-2 pi i / nfft), p = 0 .. 3.
// For the lengths used here that is about twice as fast as one long transform.

// y0[m] = wx[m] exp(-i pi r m^2) for m < count, with two_r = 2 r (the angle in
// quarter turns, 2 r m^2, formed and reduced in double precision), and
// yp[m] = y0[m] tw_p[m] for the three twiddled copies. y0 holds the phasors
// (cos, sin) in between.
template <bool kSmall>
inline void dechirp_loop(const float* __restrict wx, const float* __restrict tw, size_t tw_stride, int32_t count,
                         double base, double two_r, float* __restrict y, size_t y_stride)
{
    const float* __restrict t1 = tw;
    const float* __restrict t2 = tw + 2 * tw_stride;
    const float* __restrict t3 = tw + 4 * tw_stride;
    float* __restrict y1 = y + 2 * y_stride;
    float* __restrict y2 = y + 4 * y_stride;
    float* __restrict y3 = y + 6 * y_stride;
    // Two passes (phasors, then the products) keep each loop within the
    // vector registers.
    for (int32_t j = 0; j < count; ++j) {
        double md = base + double(j);
        float c, s;
        if constexpr (kSmall) hx::sincos_quarter_turns_small(two_r * (md * md), &c, &s);
        else hx::sincos_quarter_turns(two_r * (md * md), &c, &s);
        y[2 * j] = c;
        y[2 * j + 1] = s;
    }
    for (int32_t j = 0; j < count; ++j) {
        float c = y[2 * j], s = y[2 * j + 1];
        float wr = wx[2 * j], wi = wx[2 * j + 1];
        float re = wr * c + wi * s, im = wi * c - wr * s;
        y[2 * j] = re;
        y[2 * j + 1] = im;
        y1[2 * j] = re * t1[2 * j] - im * t1[2 * j + 1];
        y1[2 * j + 1] = re * t1[2 * j + 1] + im * t1[2 * j];
        y2[2 * j] = re * t2[2 * j] - im * t2[2 * j + 1];
        y2[2 * j + 1] = re * t2[2 * j + 1] + im * t2[2 * j];
        y3[2 * j] = re * t3[2 * j] - im * t3[2 * j + 1];
        y3[2 * j + 1] = re * t3[2 * j + 1] + im * t3[2 * j];
    }
}

HX_VECTOR_KERNEL void dechirp_block(const float* wx, const float* tw, size_t tw_stride, int32_t count, double base,
                                    double two_r, float* y, size_t y_stride)
{
    double last = base + double(count - 1);
    if (std::fabs(two_r) * (last * last) < 0x1p50)
        dechirp_loop<true>(wx, tw, tw_stride, count, base, two_r, y, y_stride);
    else
        dechirp_loop<false>(wx, tw, tw_stride, count, base, two_r, y, y_stride);
}

// Fills the four transform inputs (blocks of M samples in y) for rate r.
void dechirp(const float* wx, const float* tw, size_t tw_stride, size_t n, double two_r, float* y, size_t m_len)
{
    constexpr size_t kBlock = size_t(1) << 30;
    for (size_t m = 0; m < n; m += kBlock) {
        size_t count = std::min(kBlock, n - m);
        dechirp_block(wx + 2 * m, tw + 2 * m, tw_stride, int32_t(count), double(m), two_r, y + 2 * m, m_len);
    }
}

// dB magnitudes of `count` bins with the estimator's floor of 1e-20:
// 20 log10(max(|Y|, 1e-20)). The vectorised pass works on the power in single
// precision, 10 log10(|Y|^2); bins whose power leaves the normal float range
// (|Y| beyond about 1e-19 .. 1e19) are redone through double precision.
HX_VECTOR_KERNEL bool db_bins_fast(const float* spec_in, size_t count, float* out)
{
    int32_t outside = 0;
    for (size_t i = 0; i < count; ++i) {
        float re = spec_in[2 * i], im = spec_in[2 * i + 1];
        float pw = re * re + im * im;
        outside |= (pw >= 1.17549435e-38f && pw <= 3.4e38f) ? 0 : 1;
        out[i] = 0.5f * hx::db20_normal_f(pw);  // bins outside the range are redone below
    }
    return outside == 0;
}

void db_bins(const float* spec_in, size_t count, float* out)
{
    if (db_bins_fast(spec_in, count, out)) return;
    for (size_t i = 0; i < count; ++i) {
        double re = spec_in[2 * i], im = spec_in[2 * i + 1];
        double pw = re * re + im * im;
        if (pw >= 1.17549435e-38 && pw <= 3.4e38) continue;
        float mag = float(std::sqrt(pw));
        out[i] = hx::db20_f(mag < 1e-20f ? 1e-20f : mag);
    }
}

// Mean of n values, accumulated in double in independent lanes.
HX_VECTOR_KERNEL double mean_of(const float* v, size_t n)
{
    constexpr size_t kLanes = 8;
    double lane[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (size_t j = 0; j < kLanes; ++j) lane[j] += v[i + j];
    double sum = 0.0;
    for (; i < n; ++i) sum += v[i];
    for (double l : lane) sum += l;
    return sum / double(n);
}

// ---- peak search without a logarithm per bin ----------------------------------------
//
// The strongest peak of a hypothesis is the candidate with the largest
// parabola-refined dB level. With u, v the dB drops from a candidate s to its
// neighbours, the refinement adds (u - v)^2 / (8 (u + v)) <= max(u, v) / 8, so
// a candidate can reach a level L only if 9 s - min(neighbours) >= 8 L (dB).
// That test is run on the powers with a cheap, never-too-small bound of the
// logarithm (the float's bit pattern), against L = the dB level of the largest
// bin; only the few bins passing it get exact dB levels. The result is the same
// candidate and level the exhaustive search over all dB levels gives.

constexpr float kFltMin = 1.17549435e-38f;
constexpr float kFltMax = 3.40282347e38f;
constexpr int32_t kFlagBlock = 64;

// dB magnitude of a bin from its power (a normal float): 10 log10(|Y|^2),
// bit for bit the value db_bins_fast writes.
inline float bin_db(float pw) { return 0.5f * hx::db20_normal_f(pw); }

// Powers of the bins 4 q + p, q = q0 .. q0 + count - 1, p = 0 .. 3, of the
// four sub-spectra (blocks of m_len in z), written in bin order to pw; true
// when every power is a normal float.
HX_VECTOR_KERNEL bool power_bins(const float* __restrict z, size_t m_len, size_t q0, size_t count,
                                 float* __restrict pw, float* top)
{
    int32_t top_bits = 0;  // non-negative floats order as their bit patterns
    const float* __restrict z0 = z + 2 * q0;
    const float* __restrict z1 = z + 2 * (m_len + q0);
    const float* __restrict z2 = z + 2 * (2 * m_len + q0);
    const float* __restrict z3 = z + 2 * (3 * m_len + q0);
    int32_t outside = 0;
    for (size_t i = 0; i < count; ++i) {
        float v0 = z0[2 * i] * z0[2 * i] + z0[2 * i + 1] * z0[2 * i + 1];
        float v1 = z1[2 * i] * z1[2 * i] + z1[2 * i + 1] * z1[2 * i + 1];
        float v2 = z2[2 * i] * z2[2 * i] + z2[2 * i + 1] * z2[2 * i + 1];
        float v3 = z3[2 * i] * z3[2 * i] + z3[2 * i + 1] * z3[2 * i + 1];
        float lo = std::min(std::min(v0, v1), std::min(v2, v3)), hi = std::max(std::max(v0, v1), std::max(v2, v3));
        outside |= (lo >= kFltMin && hi <= kFltMax) ? 0 : 1;
        top_bits = std::max(top_bits, std::bit_cast<int32_t>(hi));
        pw[4 * i] = v0;
        pw[4 * i + 1] = v1;
        pw[4 * i + 2] = v2;
        pw[4 * i + 3] = v3;
    }
    *top = std::bit_cast<float>(top_bits);
    return outside == 0;
}

// Flags each block of kFlagBlock bins (bins 1 .. n-2, block b starting at
// 1 + b kFlagBlock) that holds a bin passing 9 A(p) - A(min neighbour) >= bound,
// A(x) being the bit pattern of the positive float x read as a number:
// 2^23 (log2 x + 127) - 2^23 e with 0 <= e <= 0.0861.
HX_VECTOR_KERNEL void flag_blocks(const float* pw, int32_t n, float bound, uint8_t* flags)
{
    int32_t blk = 0;
    for (int32_t start = 1; start + 1 < n; start += kFlagBlock, ++blk) {
        int32_t end = std::min(start + kFlagBlock, n - 1);
        int32_t any = 0;
        for (int32_t i = start; i < end; ++i) {
            float nb = std::min(pw[i - 1], pw[i + 1]);
            float lp = float(std::bit_cast<int32_t>(pw[i])), lnb = float(std::bit_cast<int32_t>(nb));
            any |= (9.0f * lp - lnb >= bound) ? 1 : 0;
        }
        flags[blk] = uint8_t(any);
    }
}

}  // namespace

struct ppe_s {
    uint64_t max_len = 0;
    uint64_t nfft = 0;
    double max_rate = 0.0;
    uint64_t n_rate = 1;
    double step = 0.0;
    std::unique_ptr<hx_fftw_plan_t, PlanDeleter> fft;  // 4 forward transforms of nfft / 4
    hx::avec<cf32> dechirped;  // 4 blocks of nfft / 4: the transform inputs, zero beyond the segment
    hx::avec<cf32> spectrum;   // 4 blocks of nfft / 4: the transform outputs
    hx::avec<cf32> twiddle;    // 3 blocks of max_len: W^(p m), p = 1 .. 3
    hx::avec<cf32> natural;    // nfft: the spectrum in bin order (exhaustive search only)
    hx::avec<float> magnitude;  // nfft, dB, FFT-shifted
    hx::avec<float> window;     // max_len
    hx::avec<cf32> windowed;    // max_len: window x input
    std::vector<double> level;  // n_rate, dB
    std::vector<double> freq;   // n_rate, cycles/sample

    hx::avec<float> power;      // nfft, |Y|^2, FFT-shifted
    std::vector<uint8_t> flags; // one per block of bins of the peak search

    static ppe_s* make(uint64_t max_len, double max_rate);
    ppe_estimate_t estimate(const cf32* x, size_t n);

private:
    double rate_of(size_t k) const { return double(k) * step - max_rate; }
    // Dechirps the windowed segment by rate r and transforms it into `spectrum`.
    void transform(const float* wx, size_t n, double r, float* y)
    {
        dechirp(wx, reinterpret_cast<const float*>(twiddle.data()), max_len, n, 2.0 * r, y, nfft / 4);
        hx_fftw_execute_1d_cf32(fft.get(), y, reinterpret_cast<float*>(spectrum.data()));
    }
    // dB magnitudes of the spectrum, FFT-shifted: index j is frequency (j - nfft/2) / nfft.
    void db_spectrum()
    {
        size_t m_len = nfft / 4;
        for (size_t q = 0; q < m_len; ++q)
            for (size_t p = 0; p < 4; ++p) natural[4 * q + p] = spectrum[p * m_len + q];
        const float* sp = reinterpret_cast<const float*>(natural.data());
        size_t half = nfft / 2;
        db_bins(sp + 2 * half, nfft - half, magnitude.data());
        db_bins(sp, half, magnitude.data() + (nfft - half));
    }
    bool fast_peak(double* f, double* lvl);
    void exhaustive_peak(double* f, double* lvl);
};

// The strongest peak of `spectrum` over all its dB levels (any input).
void ppe_s::exhaustive_peak(double* f, double* lvl)
{
    db_spectrum();
    const float* mag = magnitude.data();
    double half = double(nfft / 2);
    hx::Peak pk;
    if (hx::best_peak(mag, nfft, -1e30f, &pk)) {
        *f = (double(pk.index) - half + double(pk.delta)) / double(nfft);
        *lvl = pk.level;
    } else {  // no interior peak: the first largest bin, unrefined
        size_t j = hx::first_max_index(mag, nfft);
        *f = (double(j) - half) / double(nfft);
        *lvl = mag[j];
    }
}

// The same peak by the bound above, when every power is a normal float;
// false otherwise (nothing decided). The reference level is the dB level of
// the largest bin: the winner's refined level is at least that whenever the
// largest bin is a candidate, and when no flagged candidate reaches it the
// exhaustive search decides.
bool ppe_s::fast_peak(double* f, double* lvl)
{
    if (nfft > (uint64_t(1) << 30)) return false;
    const float* sp = reinterpret_cast<const float*>(spectrum.data());
    const size_t half = nfft / 2, m_len = nfft / 4;
    float* pw = power.data();
    // FFT-shifted: bins 2M .. 4M-1 (q >= M/2) first, then bins 0 .. 2M-1.
    float t0, t1;
    bool ok = power_bins(sp, m_len, m_len / 2, m_len - m_len / 2, pw, &t0);
    ok &= power_bins(sp, m_len, 0, m_len / 2, pw + 4 * (m_len - m_len / 2), &t1);
    if (!ok) return false;
    float ref = bin_db(std::max(t0, t1));

    // 9 log2 p - log2 min(neighbours) >= 8 ref / (10 log10 2), less the bit
    // pattern's log error (9 x 0.0861) and a rounding allowance.
    double need = 8.0 * double(ref) / 3.0102999566398120 + 1016.0 - 9.0 * 0.0861 - 0.01;
    flag_blocks(pw, int32_t(nfft), float(need * 8388608.0), flags.data());

    size_t best_i = 0;
    float best_l = -INFINITY, best_d = 0.0f;
    const size_t blocks = (nfft - 2 + kFlagBlock - 1) / kFlagBlock;
    for (size_t blk = 0; blk < blocks; ++blk) {
        if (!flags[blk]) continue;
        size_t start = 1 + blk * kFlagBlock, end = std::min<size_t>(start + kFlagBlock, nfft - 1);
        for (size_t i = start; i < end; ++i) {
            float sa = bin_db(pw[i - 1]), sv = bin_db(pw[i]), sb = bin_db(pw[i + 1]);
            if (!(sv > sa && sv >= sb)) continue;
            float d;
            float l = hx::refine_peak(sa, sv, sb, &d);
            if (l > best_l) best_l = l, best_i = i, best_d = d;
        }
    }
    if (!(best_l >= ref)) return false;
    *f = (double(best_i) - double(half) + double(best_d)) / double(nfft);
    *lvl = best_l;
    return true;
}

ppe_s* ppe_s::make(uint64_t max_len, double max_rate)
{
    // The largest angle of the search, 2 max_rate max_len^2 quarter turns, must
    // be a finite number (so are then the rate step and every hypothesis).
    if (max_len < 4 || !std::isfinite(max_rate) || max_rate < 0.0 ||
        !std::isfinite(2.0 * max_rate * double(max_len) * double(max_len)))
        return nullptr;
    uint64_t nfft;
    size_t bytes;
    if (!transform_length(max_len, &nfft) || !hx::mul_all(&bytes, {nfft, sizeof(cf32)}) ||
        !hx::mul_all(&bytes, {max_len, sizeof(cf32)}))
        return nullptr;

    // Rate grid. The interval count is compared with its cap in double, so a
    // huge 4 R L^2 is never converted to an integer.
    uint64_t n_rate = 1;
    double step = 0.0;
    if (max_rate > 0.0) {
        double c = 4.0 * max_rate * double(max_len) * double(max_len);
        double intervals = kMaxIntervals;
        if (c < kMaxIntervals) {
            uint64_t ci = uint64_t(c);
            intervals = ci <= 1 ? 2.0 : double((ci + 1) & ~uint64_t(1));
        }
        n_rate = uint64_t(intervals) + 1;
        step = 2.0 * max_rate / intervals;
    }

    return hx::guarded_create([&]() -> ppe_s* {
        auto p = std::make_unique<ppe_s>();
        p->max_len = max_len;
        p->nfft = nfft;
        p->max_rate = max_rate;
        p->n_rate = n_rate;
        p->step = step;
        p->fft.reset(hx_fftw_plan_batch_1d(nfft / 4, 4, -1));
        if (!p->fft) return nullptr;
        p->dechirped.resize(nfft);
        p->spectrum.resize(nfft);
        p->magnitude.resize(nfft);
        p->window.resize(max_len);
        p->windowed.resize(max_len);
        p->natural.resize(nfft);
        p->twiddle.resize(3 * max_len);
        for (size_t k = 1; k < 4; ++k)
            for (size_t m = 0; m < max_len; ++m) {
                double a = -2.0 * M_PI * double(k * m) / double(nfft);  // k m < nfft
                p->twiddle[(k - 1) * max_len + m] = cf32(float(std::cos(a)), float(std::sin(a)));
            }
        p->power.resize(nfft);
        p->flags.resize((nfft + kFlagBlock - 1) / kFlagBlock);
        p->level.resize(n_rate);
        p->freq.resize(n_rate);
        return p.release();
    });
}

ppe_estimate_t ppe_s::estimate(const cf32* x, size_t n)
{
    if (n < 4 || n > max_len) return {0.0, 0.0, 0.0};
    kaiser_window(window.data(), n, float(kaiser_beta_for_sidelobe(kSidelobeDb)));
    for (size_t m = 0; m < n; ++m) windowed[m] = window[m] * x[m];
    std::fill(dechirped.begin() + ptrdiff_t(n), dechirped.end(), cf32{});

    const float* wx = reinterpret_cast<const float*>(windowed.data());
    float* y = reinterpret_cast<float*>(dechirped.data());

    double best = -1e300;
    size_t b = 0;
    bool improved = false;
    for (size_t k = 0; k < n_rate; ++k) {
        transform(wx, n, rate_of(k), y);
        double f, lvl;
        if (!fast_peak(&f, &lvl)) exhaustive_peak(&f, &lvl);
        level[k] = lvl;
        freq[k] = f;
        if (lvl > best) {  // ties keep the earlier (more negative) rate
            best = lvl;
            b = k;
            improved = true;
        }
    }
    // snr_db of the winner: its level above the mean of all its dB
    // magnitudes, from the winner's spectrum made again.
    double snr = 0.0;
    if (improved) {
        transform(wx, n, rate_of(b), y);
        db_spectrum();
        snr = level[b] - mean_of(magnitude.data(), nfft);
    }

    double delta = 0.0;
    if (b > 0 && b + 1 < n_rate) {
        double v = level[b - 1], p = level[b], w = level[b + 1];
        double d = v + w - 2.0 * p;
        if (d != 0.0) delta = std::clamp(0.5 * (v - w) / d, -0.5, 0.5);
    }
    ppe_estimate_t e;
    e.rate_norm = n_rate == 1 ? 0.0 : (double(b) + delta) * step - max_rate;
    // The frequency is the one found under the best rate hypothesis; it is
    // deliberately not interpolated across hypotheses (the refinement above
    // moves only the rate). Callers rely on this: a tone f = 0.05, r = 1e-5
    // over 512 samples with max_rate 5e-5 reads 0.0501 (the frequency
    // seen through the residual rate of the nearest grid hypothesis).
    e.freq_norm = freq[b];
    e.snr_db = snr;
    return e;
}

HX_EXPORT ppe_t* ppe_create(uint64_t max_len, double max_rate) { return ppe_s::make(max_len, max_rate); }
HX_EXPORT void ppe_destroy(ppe_t* p) { delete p; }
HX_EXPORT void ppe_reset(ppe_t*) {}

HX_EXPORT ppe_estimate_t ppe_estimate(ppe_t* p, const float* x, size_t n)
{
    if (!p || (!x && n)) return {0.0, 0.0, 0.0};
    return p->estimate(reinterpret_cast<const cf32*>(x), n);
}

HX_EXPORT uint64_t ppe_get_max_len(const ppe_t* p) { return p ? p->max_len : 0; }
HX_EXPORT uint64_t ppe_get_nfft(const ppe_t* p) { return p ? p->nfft : 0; }
HX_EXPORT double ppe_get_max_rate(const ppe_t* p) { return p ? p->max_rate : 0.0; }
HX_EXPORT uint64_t ppe_get_n_rate(const ppe_t* p) { return p ? p->n_rate : 0; }
HX_EXPORT double ppe_get_rate_step(const ppe_t* p) { return p ? p->step : 0.0; }
