#include "acq_cn0.h"

#include "fft_core.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLog0 = -3.0, kLogStep = 1.0 / 8.0;  // rho table: 10^-3 .. 10^9
constexpr int kTable = 12 * 8;
// share histogram: 8 bins per decade down to 10^-16 of the peak
constexpr int kBinsPerDecade = 8, kDecades = 16, kBins = kBinsPerDecade * kDecades;

// 1F1(-1/2; 1; -x) = e^(-x/2) ((1 + x) I0(x/2) + x I1(x/2)), x >= 0, with the
// modified Bessel functions by the polynomial approximations of Abramowitz
// and Stegun 9.8.1-9.8.4 (relative error below 2e-7), exponentially scaled
// above 3.75 so that nothing overflows.
double rician_mean_factor(double x)
{
    if (!(x > 1e-12)) return 1.0;
    if (x < 1e-2) return 1.0 + x * (0.5 - x / 16.0);  // the series, to x^3
    const double h = 0.5 * x;
    if (h <= 3.75) {
        double t = (h / 3.75) * (h / 3.75);
        double i0 = 1.0 + t * (3.5156229 + t * (3.0899424 + t * (1.2067492 + t * (0.2659732 + t * (0.0360768 +
                                                                                                  t * 0.0045813)))));
        double i1 = h * (0.5 + t * (0.87890594 + t * (0.51498869 + t * (0.15084934 + t * (0.02658733 +
                                                                                          t * (0.00301532 +
                                                                                               t * 0.00032411))))));
        return std::exp(-h) * ((1.0 + x) * i0 + x * i1);
    }
    double t = 3.75 / h;
    // I0(h) e^-h sqrt(h) and I1(h) e^-h sqrt(h)
    double i0 = 0.39894228 +
                t * (0.01328592 +
                     t * (0.00225319 +
                          t * (-0.00157565 +
                               t * (0.00916281 + t * (-0.02057706 + t * (0.02635537 + t * (-0.01647633 +
                                                                                           t * 0.00392377)))))));
    double i1 = 0.39894228 +
                t * (-0.03988024 +
                     t * (-0.00362018 +
                          t * (0.00163801 +
                               t * (-0.01031555 + t * (0.02282967 + t * (-0.02895312 + t * (0.01787654 +
                                                                                            t * -0.00420059)))))));
    return ((1.0 + x) * i0 + x * i1) / std::sqrt(h);
}

double rho_at(double i) { return std::pow(10.0, kLog0 + i * kLogStep); }

struct FftDel {
    void operator()(fft_t* f) const { fft_destroy(f); }
};

// The histogram bin of a share (-1 below the range).
int bin_of(double v)
{
    if (!(v > 0.0)) return -1;
    double b = std::floor(-std::log10(v) * kBinsPerDecade);
    if (b >= kBins) return -1;
    return std::max(0, int(b));
}

}  // namespace

namespace hx {

bool AcqCn0Model::build(const acq_budget_t& b, const std::complex<float>* ref, uint64_t n, uint64_t depth,
                        uint64_t tiles, uint64_t searched_bins, bool mean_noise)
{
    gain_ = acq_power_gain(b, tiles >= 2 ? 1 : depth, searched_bins);
    points_.clear();
    y_mag_.clear();
    y_pow_.clear();
    // Beyond this code length the signal's share of the noise level matters
    // only at SNRs per look far above any detection's: no model is built.
    self_noise_ = mean_noise && n <= kMaxModelLen;
    if (!self_noise_) return true;
    try {
        return build_points(b, ref, n, depth, tiles, searched_bins);
    } catch (...) {  // allocation
        points_.clear();
        y_mag_.clear();
        y_pow_.clear();
        return false;
    }
}

bool AcqCn0Model::build_points(const acq_budget_t& b, const std::complex<float>* ref, uint64_t n, uint64_t depth,
                               uint64_t tiles, uint64_t searched_bins)
{
    const bool tiled = tiles >= 2;
    const uint64_t zp = !tiled && depth >= 2 ? 2 : 1, rows = tiled ? tiles : depth * zp;
    cells_ = double(n) * double(rows);
    const double span = b.chip_rate / (2.0 * double(b.sf));
    const double rot = acq_rotation_range(tiled ? 1 : depth, searched_bins, b.doppler_uncertainty, span);

    std::unique_ptr<fft_t, FftDel> fwd(fft_create(n, -1, 0)), bwd(fft_create(n, 1, 0));
    if (!fwd || !bwd) return false;
    using cd = std::complex<double>;
    std::vector<cd> a(n), work_ft(n), ref_ft(n), corr(n);
    for (uint64_t k = 0; k < n; ++k) a[k] = cd(ref[k]);
    fft_execute_cf64(fwd.get(), reinterpret_cast<const double*>(a.data()), n,
                     reinterpret_cast<double*>(ref_ft.data()), n);
    double r0 = 0.0;
    for (uint64_t k = 0; k < n; ++k) r0 += std::norm(ref_ft[k]);  // n times the zero-lag correlation
    if (!(r0 > 0.0)) return false;

    // Lag shares of the peak power for a carrier rotating `nu` cycles per code
    // period: |correlation with the reference|^2 over the on-grid peak's.
    std::vector<double> lag(n);
    auto lag_shares = [&](double nu) {
        for (uint64_t k = 0; k < n; ++k)
            a[k] = cd(ref[k]) * std::polar(1.0, 2.0 * kPi * nu * double(k) / double(n));
        fft_execute_cf64(fwd.get(), reinterpret_cast<const double*>(a.data()), n,
                         reinterpret_cast<double*>(work_ft.data()), n);
        for (uint64_t k = 0; k < n; ++k) work_ft[k] *= std::conj(ref_ft[k]);
        fft_execute_cf64(bwd.get(), reinterpret_cast<const double*>(work_ft.data()), n,
                         reinterpret_cast<double*>(corr.data()), n);
        for (uint64_t k = 0; k < n; ++k) lag[k] = std::norm(corr[k]) / (r0 * r0);
    };
    // Rows: the slow-time response at an offset `delta` (in zero-padded rows)
    // from row 0; tiles: their own lag shares.
    std::vector<double> row(rows);
    auto slow_time = [&](double delta) {
        for (uint64_t r = 0; r < rows; ++r) {
            double x = (delta - double(r)) / double(rows);  // cycles per period
            double den = std::sin(kPi * x), num = std::sin(kPi * x * double(depth));
            row[r] = std::fabs(den) < 1e-15 ? 1.0 : (num * num) / (den * den * double(depth) * double(depth));
        }
    };

    // Quadrature: 4 rotations over [0, rot]; with a slow-time transform, 2
    // offsets over [0, 1/2] zero-padded row (the peak is the nearest row).
    const int n_rot = 4, n_off = !tiled && depth >= 2 ? 2 : 1;
    std::vector<double> lag_count(kBins), lag_sum(kBins);
    for (int j = 0; j < n_rot; ++j) {
        const double nu = (j + 0.5) * rot / n_rot;
        // tiles: tile t correlates the signal shifted by s whole cycles per
        // period; beyond |s| = 3 the shares are noise-like and the ones of
        // |s| = 4 stand for every further tile
        std::vector<std::vector<double>> tile_lags;  // s = -4 .. 4
        if (tiled) {
            for (int sh = -4; sh <= 4; ++sh) {
                lag_shares(nu + double(sh));
                tile_lags.push_back(lag);
            }
        } else {
            lag_shares(nu);
        }
        for (int i = 0; i < n_off; ++i) {
            Point p;
            p.count.assign(kBins, 0.0);
            p.sum.assign(kBins, 0.0);
            auto add = [&p](double v, double count) {
                p.energy += v * count;
                int bi = bin_of(v);
                if (bi >= 0) {
                    p.count[size_t(bi)] += count;
                    p.sum[size_t(bi)] += v * count;
                }
            };
            if (tiled) {
                std::vector<double> uses(9, 0.0);
                for (uint64_t t = 0; t < tiles; ++t)
                    uses[size_t(std::clamp<int64_t>(hx_fftfreq_index(t, tiles), -4, 4) + 4)] += 1.0;
                for (size_t k = 0; k < 9; ++k)
                    if (uses[k] > 0.0)
                        for (double v : tile_lags[k]) {
                            p.peak = std::max(p.peak, v);
                            add(v, uses[k]);
                        }
            } else {
                slow_time(n_off > 1 ? (i + 0.5) * 0.5 / n_off : 0.0);
                // rows x lags through the lags' histogram (bin means), so a
                // deep grid costs rows x bins, not rows x lags
                std::fill(lag_count.begin(), lag_count.end(), 0.0);
                std::fill(lag_sum.begin(), lag_sum.end(), 0.0);
                double lag_peak = 0.0, lag_energy = 0.0;
                for (double v : lag) {
                    lag_peak = std::max(lag_peak, v);
                    lag_energy += v;
                    int bi = bin_of(v);
                    if (bi >= 0) {
                        lag_count[size_t(bi)] += 1.0;
                        lag_sum[size_t(bi)] += v;
                    }
                }
                double row_peak = *std::max_element(row.begin(), row.end());
                p.peak = lag_peak * row_peak;
                for (double pr : row) {
                    p.energy += pr * lag_energy;
                    if (!(pr > 1e-16)) continue;
                    for (int bi = 0; bi < kBins; ++bi) {
                        if (lag_count[size_t(bi)] == 0.0) continue;
                        double v = pr * lag_sum[size_t(bi)] / lag_count[size_t(bi)];
                        int bo = bin_of(v);
                        if (bo < 0) continue;
                        p.count[size_t(bo)] += lag_count[size_t(bi)];
                        p.sum[size_t(bo)] += v * lag_count[size_t(bi)];
                    }
                }
            }
            points_.push_back(std::move(p));
        }
    }
    tabulate();
    return true;
}

// y over the quadrature at rho, for a noise level that is a mean of
// magnitudes or of powers: the mean of its logarithm, so that readings in dB
// average to the true C/N0 over the Doppler offsets.
double AcqCn0Model::y_mean(double rho, bool magnitudes) const
{
    double acc = 0.0;
    for (const Point& p : points_) {
        double inflation;
        if (magnitudes) {
            double s = 0.0;
            for (int bi = 0; bi < kBins; ++bi)
                if (p.count[size_t(bi)] > 0.0)
                    s += p.count[size_t(bi)] * (rician_mean_factor(rho * p.sum[size_t(bi)] / p.count[size_t(bi)]) - 1.0);
            double h = 1.0 + s / cells_;
            inflation = h * h;
        } else {
            inflation = 1.0 + rho * p.energy / cells_;
        }
        acc += std::log((1.0 + rho * p.peak) / inflation);
    }
    return std::exp(acc / double(points_.size()));
}

void AcqCn0Model::tabulate()
{
    for (int form = 0; form < 2; ++form) {
        std::vector<double>& t = form == 0 ? y_mag_ : y_pow_;
        for (int i = 0; i <= kTable; ++i) {
            double y = y_mean(rho_at(i), form == 0);
            if (!t.empty()) {
                // stop where y no longer grows by a quarter dB per dB of rho
                double grow = std::log((y - 1.0) / (t.back() - 1.0)) / std::log(rho_at(i) / rho_at(i - 1));
                if (!(y > t.back()) || !(grow >= 0.25)) break;
            }
            t.push_back(y);
        }
    }
}

double AcqCn0Model::rho(double y, uint64_t looks) const
{
    // a detection passes a gate well above the noise's share; the floor only
    // keeps a hand-pinned grid's estimate finite
    const double lo = 1e-3;
    if (!(y > 1.0 + lo)) return lo / gain_;
    if (!self_noise_ || points_.empty()) return (y - 1.0) / gain_;
    const std::vector<double>& t = looks >= 2 ? y_pow_ : y_mag_;
    if (t.size() < 2 || y <= t.front()) return (y - 1.0) / gain_;
    if (y >= t.back()) return rho_at(double(t.size() - 1));  // the most the surface can show
    size_t k = size_t(std::upper_bound(t.begin(), t.end(), y) - t.begin());  // t[k-1] <= y < t[k]
    double frac = (y - t[k - 1]) / (t[k] - t[k - 1]);
    return rho_at(double(k - 1) + frac);
}

}  // namespace hx
