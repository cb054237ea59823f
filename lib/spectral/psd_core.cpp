/*
 * Turns a stream of samples into averaged or held power spectra and measures them. accumulate
 * windows each whole segment into in_, fold_segment transforms it, squares the bins into spec_ and
 * hands them to trace_. The readouts scale the trace's raw values on each call, so no normalised
 * spectrum outlives a call as valid state. They share the window sums s1_ and s2_ that make
 * computes: s1_ squared scales the level of a single bin, N_ times s2_ scales power summed over
 * bins. The C functions at the end wrap the class and add null checks.
 */
#pragma GCC optimize("no-trapping-math")  // see HX_VECTOR_KERNEL
#include "psd_core.h"

#include "dsp_fastmath.h"
#include "dsp_helpers.h"
#include "hx_ring.h"

#include <algorithm>

using hx::cf32;

namespace {

HX_VECTOR_KERNEL void window_complex(const cf32* __restrict x, const float* __restrict w, cf32* __restrict d, size_t n)
{
    for (size_t j = 0; j < n; ++j) d[j] = cf32(x[j].real() * w[j], x[j].imag() * w[j]);
}

// The imaginary part is set to 0 so that real input goes through the same complex transform as
// complex input.
HX_VECTOR_KERNEL void window_real(const float* __restrict x, const float* __restrict w, cf32* __restrict d, size_t n)
{
    for (size_t j = 0; j < n; ++j) d[j] = cf32(x[j] * w[j], 0.0f);
}

HX_VECTOR_KERNEL void power(const cf32* __restrict X, float* __restrict s, size_t n)
{
    for (size_t k = 0; k < n; ++k) s[k] = X[k].real() * X[k].real() + X[k].imag() * X[k].imag();
}

// An empty band reads the same as zero power, since 10 log10(1e-20) = -200.
constexpr double kEmptyBand = -200.0;
constexpr double kPowerFloor = 1e-20;

// The floor keeps log10 away from 0, so a zero bin reads -200 dB and not minus infinity. A NaN
// passes through, because std::max returns its first argument when the comparison is false.
inline double db10(double v) { return 10.0 * std::log10(std::max(v, kPowerFloor)); }
}  // namespace

std::unique_ptr<psd_s> psd_s::make(uint64_t seg_len, int32_t window, uint64_t pad, int32_t bits, int32_t mode,
                                   double fs, float kaiser_beta, double full_scale, double alpha)
{
    if (seg_len < 2 || window < 0 || window > 2 || bits < 0 || mode < 0 || mode > 3) return nullptr;
    if (!std::isfinite(fs) || !(fs > 0.0)) return nullptr;
    // 16 bits give F = 2^15 = 32768. A very large bit count makes ldexp return infinity, which the
    // next check turns down.
    double F = bits > 0 ? std::ldexp(1.0, bits - 1) : full_scale;
    if (!std::isfinite(F) || !(F > 0.0)) return nullptr;
    // N is assigned inside the condition, once the product is known not to overflow. With seg_len
    // 1000 and pad 2, span is 2000 and N is 2048.
    uint64_t span, N;
    if (!hx::mul_ok<uint64_t>(seg_len, std::max<uint64_t>(pad, 1), &span) || !(N = hx::next_pow2(span)) ||
        N > hx::kMaxTraceLen || N > uint64_t(SIZE_MAX) / 16)
        return nullptr;
    return hx::guarded_create([&]() -> std::unique_ptr<psd_s> {
        auto p = std::make_unique<psd_s>();
        p->L_ = size_t(seg_len);
        p->N_ = size_t(N);
        p->fs_ = fs;
        p->F_ = F;
        p->win_.resize(p->L_);
        if (window == PSD_WINDOW_HANN) hann_window(p->win_.data(), p->L_);
        else if (window == PSD_WINDOW_KAISER) kaiser_window(p->win_.data(), p->L_, kaiser_beta);
        else blackman_harris_window(p->win_.data(), p->L_);
        // Both sums run in double over the float window that is really applied. A 4-point Hann
        // window is 0, 0.75, 0.75, 0, so s1 = 1.5 and s2 = 1.125.
        double s1 = 0.0, s2 = 0.0;
        for (float w : p->win_) {
            s1 += w;
            s2 += double(w) * w;
        }
        // A window that sums to zero (Hann of two points) or is not finite
        // (Kaiser with a NaN or huge beta) has no normalisation.
        if (!std::isfinite(s1) || !(s1 > 0.0) || !std::isfinite(s2) || !(s2 > 0.0)) return nullptr;
        p->s1_ = s1;
        p->s2_ = s2;
        p->in_.resize(p->N_);  // the zero padding stays zero: the plan preserves its input
        p->out_.resize(p->N_);
        p->spec_.resize(p->N_);
        p->db_.resize(p->N_);
        p->pw_.resize(p->N_);
        // The plan is made for the same two buffers that fold_segment passes to run, so they must
        // have their final size here and must not be resized later.
        if (!p->fft_.plan_rows(p->N_, 1, 1, p->N_, -1, p->in_.data(), p->out_.data())) return nullptr;
        p->trace_ = acc_trace_s::make(N, mode, alpha);
        if (!p->trace_) return nullptr;
        return p;
    });
}

void psd_s::fold_segment()
{
    fft_.run(in_.data(), out_.data());
    // |X[k]|^2 to index (k + N/2) mod N
    const size_t h = N_ / 2;
    // Bins 0 to N/2 - 1 go to the upper half and the rest to the lower half. For N = 8, X[0] lands
    // in spec_[4], X[4] in spec_[0] and X[5] in spec_[1].
    power(out_.data(), spec_.data() + h, N_ - h);
    power(out_.data() + (N_ - h), spec_.data(), h);
    trace_->fold(spec_.data());
}

size_t psd_s::accumulate(const float* x, size_t n, bool real)
{
    if (!x) return 0;
    const size_t segs = n / L_;
    for (size_t s = 0; s < segs; ++s) {
        // n and L_ count samples. A complex sample is two floats, so the cast has to come before
        // the segment offset is added.
        if (real) window_real(x + s * L_, win_.data(), in_.data(), L_);
        else window_complex(reinterpret_cast<const cf32*>(x) + s * L_, win_.data(), in_.data(), L_);
        fold_segment();
    }
    return segs;
}

// Dividing by s1 squared undoes the window's gain for a tone: a complex tone of amplitude A
// centred on a bin gives |X| = A s1 and reads A squared.
size_t psd_s::power_twosided(float* out, size_t cap) const
{
    if (empty()) return 0;
    const double s1sq = s1_ * s1_;
    const double* P = trace_->values();
    size_t k = std::min(N_, cap);
    for (size_t j = 0; j < k; ++j) out[j] = float(P[j] / s1sq);
    return k;
}

// Adds the bins at +k and -k. Zero frequency and Nyquist have no partner and are copied alone: for
// N = 8, out[1] = P[5] + P[3] and out[4] = P[0], five values in all.
size_t psd_s::power_onesided(float* out, size_t cap) const
{
    if (empty() || cap == 0) return 0;
    const double s1sq = s1_ * s1_;
    const double* P = trace_->values();
    const size_t h = N_ / 2;
    out[0] = float(P[h] / s1sq);
    size_t top = std::min(cap, h);
    for (size_t k = 1; k < top; ++k) out[k] = float((P[h + k] + P[h - k]) / s1sq);
    if (cap > h) out[h] = float(P[0] / s1sq);
    return std::min(cap, h + 1);
}

size_t psd_s::psd_db(float* out, size_t cap) const
{
    if (empty()) return 0;
    const double scale = s1_ * F_ * s1_ * F_;
    const double* P = trace_->values();
    size_t k = std::min(N_, cap);
    for (size_t j = 0; j < k; ++j) out[j] = float(db10(P[j] / scale));
    return k;
}

size_t psd_s::psd_dbhz(float* out, size_t cap) const
{
    size_t k = psd_db(out, cap);
    // fs s2 / s1^2 is the window's noise bandwidth in Hz. The 4-point Hann window at fs = 48000
    // gives 24000 Hz, so 43.8 dB is subtracted. This happens after the floor, so a zero bin reads
    // -200 minus that offset.
    const float off = float(10.0 * std::log10(fs_ * s2_ / (s1_ * s1_)));
    for (size_t j = 0; j < k; ++j) out[j] -= off;
    return k;
}

// Leaves db_ as it was when the trace is empty, so callers test empty() first. They also refill
// db_ each time, because the median works in place.
void psd_s::fill_db() { psd_db(db_.data(), N_); }

bool psd_s::band_indices(double f1, double f2, size_t* lo, size_t* hi) const
{
    if (std::isnan(f1) || std::isnan(f2)) return false;
    if (f1 > f2) std::swap(f1, f2);
    const double N = double(N_), mid = double(N_ / 2);
    // Edges round to the nearest bin: with fs = 8000 and N = 1024, 1000 Hz gives 128 + 512 = 640.
    // A band partly outside is clipped, and the limits are tested before the casts because
    // converting an out-of-range double to size_t is undefined.
    double klo = std::round(f1 * N / fs_ + mid), khi = std::round(f2 * N / fs_ + mid);
    if (khi < 0.0 || klo >= N) return false;
    *hi = khi >= N - 1.0 ? N_ - 1 : size_t(khi);
    *lo = klo <= 0.0 ? 0 : size_t(klo);
    return *lo <= *hi;
}

double psd_s::band_sum(size_t lo, size_t hi) const
{
    const double* P = trace_->values();
    // By Parseval the squared bins of a segment sum to N times its windowed energy. With this
    // divisor a full-scale complex tone sums to 1 over all bins, however far the window spreads
    // it.
    const double scale = F_ * F_ * double(N_) * s2_;
    double sum = 0.0;
    for (size_t j = lo; j <= hi; ++j) sum += P[j] / scale;
    return sum;
}

size_t psd_s::band_power(const double* bands, size_t n_values, float* out, size_t cap) const
{
    if (empty() || !bands) return 0;
    // Edges come in pairs and an odd last value is ignored: 5 values make 2 bands.
    size_t k = std::min(cap, n_values / 2);
    for (size_t b = 0; b < k; ++b) {
        size_t lo, hi;
        out[b] = band_indices(bands[2 * b], bands[2 * b + 1], &lo, &hi) ? float(db10(band_sum(lo, hi)))
                                                                         : float(kEmptyBand);
    }
    return k;
}

double psd_s::total_band_power(const double* bands, size_t n_values) const
{
    if (empty() || !bands || n_values < 2) return kEmptyBand;
    // Linear powers are added and converted once, so two bands of 0.25 each read about -3 dB. Bins
    // shared by overlapping bands count twice.
    double sum = 0.0;
    for (size_t b = 0; b < n_values / 2; ++b) {
        size_t lo, hi;
        if (band_indices(bands[2 * b], bands[2 * b + 1], &lo, &hi)) sum += band_sum(lo, hi);
    }
    return db10(sum);
}

double psd_s::occupied_bw(double fraction)
{
    if (empty()) return 0.0;
    const double s1sq = s1_ * s1_;
    const double* P = trace_->values();
    for (size_t j = 0; j < N_; ++j) pw_[j] = P[j] / s1sq;
    return obw_from_power(pw_.data(), N_, fs_, fraction);
}

double psd_s::noise_floor()
{
    if (empty()) return 0.0;
    fill_db();
    return hx::median_inplace(db_.data(), N_);
}

double psd_s::snr(double f1, double f2)
{
    size_t lo, hi;
    if (empty() || !band_indices(f1, f2, &lo, &hi)) return 0.0;
    fill_db();
    // The peak is searched before the median call, which may reorder db_. With a plain > a NaN in
    // db_[lo] would stay the maximum, since nothing compares greater than NaN.
    float top = db_[lo];
    for (size_t j = lo + 1; j <= hi; ++j)
        if (hx::greater_nan_last(db_[j], top)) top = db_[j];
    return double(top) - hx::median_inplace(db_.data(), N_);
}

double psd_s::sfdr(float threshold)
{
    if (empty()) return 0.0;
    fill_db();
    hx::Peak pk[hx::kMaxStrongest];
    // With fewer than two peaks there is no second level to compare with, and the result is 0 as
    // for an empty trace.
    if (hx::strongest_peaks(db_.data(), N_, hx::kMaxStrongest, threshold, pk) < 2) return 0.0;
    return double(pk[0].level) - double(pk[1].level);
}

// Stores the trace alone; window, sizes and scaling are not in the blob and stay those given to
// make.
void psd_s::save(hx::BlobWriter& w) const
{
    size_t n = trace_->state_bytes();
    w.child(n, [&](uint8_t* p) { hx::save_state(*trace_, p); });
}

bool psd_s::load(hx::BlobReader& r, State& s) const
{
    size_t n = trace_->state_bytes();
    // The child must carry the trace's own header and length, and its body must be used up
    // exactly, or the load fails.
    const uint8_t* c = r.child(n);
    if (!c || !hx::blob_header_ok(c, n, acc_trace_s::kTag)) return false;
    hx::BlobReader rr(c + hx::kBlobHeader, n - hx::kBlobHeader);
    return trace_->load(rr, s) && rr.done();
}

// ---- C interface -------------------------------------------------------------------------

HX_OBJECT_SHIMS(psd, psd_t)

HX_EXPORT psd_t* psd_create(uint64_t seg_len, int32_t window, uint64_t pad, int32_t bits, int32_t mode, double fs,
                            float kaiser_beta, double full_scale, double alpha)
{
    return psd_s::make(seg_len, window, pad, bits, mode, fs, kaiser_beta, full_scale, alpha).release();
}

HX_EXPORT size_t psd_accumulate(psd_t* p, const float* x, size_t n) { return p ? p->accumulate(x, n, false) : 0; }
HX_EXPORT size_t psd_accumulate_real(psd_t* p, const float* x, size_t n) { return p ? p->accumulate(x, n, true) : 0; }

// bound is pasted as text and evaluated with the function's own p in scope. The prefix is added to
// the full method name, so psd_db is exported as psd_psd_db.
#define HX_PSD_SPECTRUM(name, bound)                                                   \
    HX_EXPORT size_t psd_##name(psd_t* p, float* out, size_t cap)                      \
    {                                                                                  \
        return p && out ? p->name(out, cap) : 0;                                       \
    }                                                                                  \
    HX_EXPORT size_t psd_##name##_max_out(const psd_t* p) { return p ? (bound) : 0; }

HX_PSD_SPECTRUM(power_twosided, p->n_fft())
HX_PSD_SPECTRUM(power_onesided, p->n_fft() / 2 + 1)
HX_PSD_SPECTRUM(psd_db, p->n_fft())
HX_PSD_SPECTRUM(psd_dbhz, p->n_fft())

HX_EXPORT size_t psd_band_power(psd_t* p, const double* bands, size_t n_values, float* out, size_t cap)
{
    return p && out ? p->band_power(bands, n_values, out, cap) : 0;
}
// The number of bands written depends on n_values and cap of the call, which are not known here.
HX_EXPORT size_t psd_band_power_max_out(const psd_t*) { return 0; }
HX_EXPORT double psd_total_band_power(psd_t* p, const double* bands, size_t n_values)
{
    return p ? p->total_band_power(bands, n_values) : kEmptyBand;
}
HX_EXPORT double psd_occupied_bw(psd_t* p, double fraction) { return p ? p->occupied_bw(fraction) : 0.0; }
HX_EXPORT double psd_noise_floor(psd_t* p) { return p ? p->noise_floor() : 0.0; }
HX_EXPORT double psd_snr(psd_t* p, double f1, double f2) { return p ? p->snr(f1, f2) : 0.0; }
HX_EXPORT double psd_sfdr(psd_t* p, float threshold) { return p ? p->sfdr(threshold) : 0.0; }

HX_GETTER(psd, psd_t, uint64_t, seg_len, o->seg_len())
HX_GETTER(psd, psd_t, uint64_t, n_fft, o->n_fft())
HX_GETTER(psd, psd_t, uint64_t, frames, o->frames())
HX_GETTER(psd, psd_t, double, enbw, o->enbw())
HX_GETTER(psd, psd_t, double, full_scale, o->full_scale())
