#include "ppe_core.h"

#include "dsp_fastmath.h"
#include "dsp_helpers.h"
#include "fft_core.h"

#include <algorithm>

using hx::cf32;

namespace {

// Largest number of rate intervals (hypotheses - 1).
constexpr double kMaxIntervals = 8192.0;
// Window sidelobe level of the estimator's Kaiser window, dB.
constexpr double kSidelobeDb = 50.0;

struct FftDeleter {
    void operator()(fft_t* f) const { fft_destroy(f); }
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

// y[m] = wx[m] exp(-i pi r m^2) for m < n, with two_r = 2 r: the angle in
// quarter turns, 2 r m^2, is formed and reduced in double precision.
void dechirp(const float* wx, size_t n, double two_r, float* y)
{
    for (size_t m = 0; m < n; ++m) {
        double md = double(m);
        float c, s;
        hx::sincos_quarter_turns(two_r * (md * md), &c, &s);
        float wr = wx[2 * m], wi = wx[2 * m + 1];
        y[2 * m] = wr * c + wi * s;
        y[2 * m + 1] = wi * c - wr * s;
    }
}

// dB magnitudes of `count` bins (floor 1e-20), returning their sum.
double db_bins(const float* spec_in, size_t count, float* out)
{
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        double re = spec_in[2 * i], im = spec_in[2 * i + 1];
        float mag = float(std::sqrt(re * re + im * im));
        float v = hx::db20_f(mag < 1e-20f ? 1e-20f : mag);
        out[i] = v;
        sum += v;
    }
    return sum;
}

}  // namespace

struct ppe_s {
    uint64_t max_len = 0;
    uint64_t nfft = 0;
    double max_rate = 0.0;
    uint64_t n_rate = 1;
    double step = 0.0;
    std::unique_ptr<fft_t, FftDeleter> fft;
    hx::avec<cf32> dechirped;  // nfft, zero beyond the segment
    hx::avec<cf32> spectrum;   // nfft
    hx::avec<float> magnitude;  // nfft, dB, FFT-shifted
    hx::avec<float> window;     // max_len
    hx::avec<cf32> windowed;    // max_len: window x input
    std::vector<double> level;  // n_rate, dB
    std::vector<double> freq;   // n_rate, cycles/sample

    static ppe_s* make(uint64_t max_len, double max_rate);
    ppe_estimate_t estimate(const cf32* x, size_t n);
};

ppe_s* ppe_s::make(uint64_t max_len, double max_rate)
{
    if (max_len < 4 || !std::isfinite(max_rate) || max_rate < 0.0) return nullptr;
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
        p->fft.reset(fft_create(nfft, -1, 0));
        if (!p->fft) return nullptr;
        p->dechirped.resize(nfft);
        p->spectrum.resize(nfft);
        p->magnitude.resize(nfft);
        p->window.resize(max_len);
        p->windowed.resize(max_len);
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

    const size_t half = nfft / 2;
    const float* wx = reinterpret_cast<const float*>(windowed.data());
    float* y = reinterpret_cast<float*>(dechirped.data());
    const float* spec_out = reinterpret_cast<const float*>(spectrum.data());
    float* mag = magnitude.data();

    double best = -1e300, snr = 0.0;
    size_t b = 0;
    for (size_t k = 0; k < n_rate; ++k) {
        double r = double(k) * step - max_rate;
        dechirp(wx, n, 2.0 * r, y);
        fft_execute_cf32(fft.get(), y, nfft, reinterpret_cast<float*>(spectrum.data()), nfft);
        // dB magnitudes written FFT-shifted: index j holds frequency (j - nfft/2) / nfft.
        double sum = db_bins(spec_out + 2 * half, nfft - half, mag);
        sum += db_bins(spec_out, half, mag + (nfft - half));

        hx::Peak pk;
        double f, lvl;
        if (hx::best_peak(mag, nfft, -1e30f, &pk)) {
            f = (double(pk.index) - double(half) + double(pk.delta)) / double(nfft);
            lvl = pk.level;
        } else {
            size_t j = hx::first_max_index(mag, nfft);
            f = (double(j) - double(half)) / double(nfft);
            lvl = mag[j];
        }
        level[k] = lvl;
        freq[k] = f;
        if (lvl > best) {  // ties keep the earlier (more negative) rate
            best = lvl;
            b = k;
            snr = lvl - sum / double(nfft);
        }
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
    // over 512 samples with max_rate 5e-5 reads 0.0501 (the mid-segment
    // frequency left by the nearest grid rate), not an interpolated value.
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

HX_EXPORT uint64_t ppe_get_max_len(const ppe_t* p) { return p->max_len; }
HX_EXPORT uint64_t ppe_get_nfft(const ppe_t* p) { return p->nfft; }
HX_EXPORT double ppe_get_max_rate(const ppe_t* p) { return p->max_rate; }
HX_EXPORT uint64_t ppe_get_n_rate(const ppe_t* p) { return p->n_rate; }
HX_EXPORT double ppe_get_rate_step(const ppe_t* p) { return p->step; }
