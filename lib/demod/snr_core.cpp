// Data-aided and M2M4 SNR estimators and their sliding-window series.
#include "snr_core.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Data-aided estimate over the n pairs at sym (interleaved) and bits.
double data_aided(const float* sym, const uint8_t* bits, size_t n)
{
    // Avoids dividing by zero below.
    if (n == 0) return kNaN;
    // the sign as a factor of +-1 (exact), so random bits cost no branches
    auto sign = [bits](size_t i) { return double(1 - 2 * int(bits[i] & 1u)); };
    // Removing the known sign folds both points onto +a: 1.1 with bit 0 and -0.9 with bit 1
    // average to a = 1.0.
    double a = 0.0;
    for (size_t i = 0; i < n; ++i) a += sign(i) * double(sym[2 * i]);
    a /= double(n);
    double v = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // The spread around a, plus all of the imaginary part, is noise. In the same example the
        // deviations are +0.1 and -0.1, so v = 0.01 and the result is 20 dB.
        const double re = double(sym[2 * i]), im = double(sym[2 * i + 1]);
        const double d = sign(i) * re - a;
        v += d * d + im * im;
    }
    v /= double(n);
    if (!(v > 0.0)) return kNaN;
    return 10.0 * std::log10(a * a / v);
}

// Splits the mean power m2 into signal s = sqrt(2 m2^2 - m4) and noise m2 - s. With m2 = 2 and m4
// = 7, s is 1, the noise is 1 and the result 0 dB.
double m2m4(const float* sym, size_t n)
{
    if (n == 0) return kNaN;
    double m2 = 0.0, m4 = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double re = double(sym[2 * i]), im = double(sym[2 * i + 1]);
        const double p = re * re + im * im;
        m2 += p;
        m4 += p * p;
    }
    m2 /= double(n);
    m4 /= double(n);
    if (m2 <= 0.0) return kNaN;
    const double d = 2.0 * m2 * m2 - m4;
    // A negative difference counts as no signal, which gives minus infinity dB.
    const double s = std::sqrt(d > 0.0 ? d : 0.0);
    if (s >= m2) return HUGE_VAL;
    return 10.0 * std::log10(s / (m2 - s));
}

// Window [lo, hi) of output j among n values, half-width h; j + h + 1
// saturates instead of wrapping.
inline void window_of(size_t j, uint64_t h, size_t n, size_t* lo, size_t* hi)
{
    *lo = j >= h ? size_t(j - h) : 0;
    // For j = 5, h = 2 and n = 7 the window is [3, 7): the end 8 is cut to n.
    uint64_t e;
    if (!hx::add_ok<uint64_t>(uint64_t(j), h, &e) || !hx::add_ok<uint64_t>(e, 1, &e)) e = UINT64_MAX;
    *hi = e < uint64_t(n) ? size_t(e) : n;
}

}  // namespace

HX_EXPORT double snr_data_aided_db(const float* sym, size_t n_sym, const uint8_t* bits, size_t n_bits)
{
    const size_t n = std::min(n_sym, n_bits);
    if (!sym || !bits) return kNaN;
    return data_aided(sym, bits, n);
}

HX_EXPORT double snr_m2m4_db(const float* sym, size_t n) { return sym ? m2m4(sym, n) : kNaN; }

HX_EXPORT void snr_data_aided_db_series(const float* sym, size_t n_sym, const uint8_t* bits, size_t n_bits,
                                        uint64_t window, double* out)
{
    if (!out || n_sym == 0) return;
    // A null input makes n zero, so the last loop fills the whole output with NaN.
    const size_t n = (sym && bits) ? std::min(n_sym, n_bits) : 0;
    // Windows of 4 and 5 both give h = 2, that is five symbols away from the edges.
    const uint64_t h = window / 2;
    for (size_t j = 0; j < n; ++j) {
        size_t lo, hi;
        window_of(j, h, n, &lo, &hi);
        out[j] = data_aided(sym + 2 * lo, bits + lo, hi - lo);
    }
    for (size_t j = n; j < n_sym; ++j) out[j] = kNaN;
}

HX_EXPORT void snr_m2m4_db_series(const float* sym, size_t n, uint64_t window, double* out)
{
    if (!out || n == 0) return;
    const uint64_t h = window / 2;
    for (size_t j = 0; j < n; ++j) {
        // The output is still written in full when there is no input.
        if (!sym) {
            out[j] = kNaN;
            continue;
        }
        size_t lo, hi;
        window_of(j, h, n, &lo, &hi);
        out[j] = m2m4(sym + 2 * lo, hi - lo);
    }
}
