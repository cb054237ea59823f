#include "acq_sizing.h"

#include "detection_core.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
// Largest surface (cells, zero padding included) and ring a grid may need.
constexpr uint64_t kMaxCells = uint64_t(1) << 28;

double sinc(double x)
{
    if (x == 0.0) return 1.0;
    double px = kPi * x;
    return std::sin(px) / px;
}

// Mean of sinc over [0, x] by Simpson's rule with 64 intervals.
double mean_sinc(double x)
{
    const int n = 64;
    double h = x / n, s = sinc(0.0) + sinc(x);
    for (int i = 1; i < n; ++i) s += (i % 2 ? 4.0 : 2.0) * sinc(i * h);
    return s * h / 3.0 / x;
}

// The 256 points of the grid-straddle quadrature: f(amplitude, weight) for
// the amplitude `amp` derated by slow-time scalloping, carrier rotation
// within a segment and the sample offset of the code phase; the weights sum
// to 256.
// `scallop` is the largest Doppler offset from the nearest searched row, in
// slow-time bins (half a bin for the sizing). With `worst_offset` every point
// takes the worst sample offset, half a sample, instead of the quadrature
// over [0, 1/2]: the bound over the chip phase that a burst, whose one
// preamble has a single chip phase, needs.
template <class F>
void straddle_points(double amp, uint64_t depth, double rot, uint64_t spc, F&& f, bool sample_offset = true,
                     double scallop = 0.5, bool worst_offset = false)
{
    // Without a slow-time FFT the eight scalloping points coincide: the
    // 32 distinct points are evaluated once and weighted eight times.
    const int n_i = depth >= 2 ? 8 : 1;
    const double weight = depth >= 2 ? 1.0 : 8.0;
    for (int i = 0; i < n_i; ++i) {
        double s = depth >= 2 ? amp * sinc((i + 0.5) * scallop / 8.0) : amp;  // slow-time scalloping
        for (int j = 0; j < 8; ++j) {
            double q = s * sinc((j + 0.5) * rot / 8.0);  // carrier rotation within a segment
            for (int k = 0; k < 4; ++k) {  // sample offset
                const double off = worst_offset ? 0.5 : (k + 0.5) / 8.0;
                f(sample_offset ? q * (1.0 - off / double(spc)) : q, weight);
            }
        }
    }
}

// r of the rotation range: the uncertainty as a fraction of the native span.
double span_fraction(double u, double span) { return (u > 0.0 && u < span) ? u / span : 1.0; }

uint64_t code_bins(const acq_budget_t& b) { return b.sf * b.spc; }  // checked by acq_budget_ok

// Look ascent from the seed: the first look count whose quadrature mean Pd
// meets the target, 256 when none up to 255 does.
uint64_t ascend(double amp, uint64_t n_coh, uint64_t depth, uint64_t bins, uint64_t spc, double u, double span,
                double pd, double pfa_cell)
{
    double rot = acq_rotation_range(depth, bins, u, span);
    double loss = acq_straddle_loss(depth, bins, spc, u, span);
    int m0 = det_n_noncoh(amp * loss, int(n_coh), pd, pfa_cell, ACQ_N_NONCOH_SAFETY_CEILING);
    if (m0 < 0) return ACQ_N_NONCOH_SAFETY_CEILING;
    if (m0 > ACQ_N_NONCOH_SAFETY_CEILING - 1) return uint64_t(m0);
    for (int m = m0; m < ACQ_N_NONCOH_SAFETY_CEILING; ++m) {
        double eta = m == 1 ? det_threshold(pfa_cell) : det_threshold_noncoherent(pfa_cell, m);
        if (acq_mean_pd(amp, n_coh, uint64_t(m), eta, depth, rot, spc) >= pd) return uint64_t(m);
    }
    return ACQ_N_NONCOH_SAFETY_CEILING;
}

// Burst mode. A preamble of `reps` code periods starts anywhere relative to
// the dumps, and only the part of a dump that overlaps it holds signal. For a
// dump of D code periods (depth x looks, one period per look with tiles):
// when D <= reps/2 one dump always lies wholly inside the preamble; otherwise
// the best-placed dump still holds at least reps/2 contiguous periods of it,
// which at worst spread evenly over its looks. Either way that dump's
// detection statistic is at least that of a full dump whose amplitude is
// derated by min(1, reps/(2 D)) (the non-central chi-square depends only on
// the total signal energy of its looks, and for a given overlap the energy
// is least when spread evenly). The predicted Pd of a burst grid is that
// bound; the continuous mode has no preamble (factor 1).
double preamble_fraction(const acq_budget_t& b, uint64_t depth, uint64_t tiles, uint64_t looks)
{
    if (!b.burst) return 1.0;
    double dump = double(tiles >= 2 ? 1 : depth) * double(looks);
    return std::min(1.0, double(b.reps) / (2.0 * dump));
}

// Mean Pd over the grid-straddle quadrature; for a burst (`worst_offset`)
// at the worst chip phase.
double quadrature_pd(double amp, uint64_t n_coh, uint64_t looks, double eta, uint64_t depth, double rot,
                     uint64_t spc, bool worst_offset)
{
    if (n_coh > uint64_t(INT_MAX) || looks > uint64_t(INT_MAX) || looks < 1 || spc < 1) return NAN;
    double sum = 0.0;
    straddle_points(
        amp, depth, rot, spc,
        [&](double a, double weight) {
            sum += weight *
                   (looks == 1 ? det_pd(a, int(n_coh), eta) : det_pd_noncoherent(a, int(n_coh), int(looks), eta));
        },
        true, 0.5, worst_offset);
    return sum / 256.0;
}

// Predicted Pd of a burst grid, as the commit computes it.
double burst_grid_pd(const acq_budget_t& b, double span, uint64_t depth, uint64_t tiles, uint64_t looks)
{
    const uint64_t n = code_bins(b);
    const double u = b.doppler_uncertainty;
    uint64_t bins = acq_searched_bins(depth, tiles, u, span);
    double pfa_cell = acq_pfa_cell(b.pfa, n * bins);
    double eta = looks == 1 ? double(float(det_threshold(pfa_cell))) : det_threshold_noncoherent(pfa_cell, int(looks));
    double amp = hx::acq_amplitude(b) * preamble_fraction(b, depth, tiles, looks);
    return quadrature_pd(amp, n * depth, looks, eta, depth, acq_rotation_range(depth, bins, u, span), b.spc, true);
}

// Burst grid search, capped at what the preamble holds: dumps of at most
// ceil(reps/2) periods (longer ones only lose, see above). First the coherent
// depths with one look, then (for preambles up to 64 periods) depth x looks
// combinations; the first grid that meets `pd` is taken, otherwise the one
// with the largest predicted Pd (the engine is then under-powered).
void burst_search(const acq_budget_t& b, double span, uint64_t tiles, uint64_t* depth, uint64_t* looks)
{
    const uint64_t half = std::max<uint64_t>(1, (b.reps + 1) / 2);
    const uint64_t max_looks = ACQ_N_NONCOH_SAFETY_CEILING - 1;
    double best = -1.0;
    *depth = 1;
    *looks = 1;
    auto meets = [&](uint64_t d, uint64_t m) {
        double p = burst_grid_pd(b, span, d, tiles, m);
        if (p >= b.pd || p > best) {
            best = p;
            *depth = d;
            *looks = m;
        }
        return p >= b.pd;
    };
    if (tiles >= 2) {
        for (uint64_t m = 1; m <= std::min(half, max_looks); ++m)
            if (meets(1, m)) return;
        return;
    }
    for (uint64_t d = 1; d <= half; ++d)
        if (meets(d, 1)) return;
    if (b.reps > 64) return;
    for (uint64_t d = 1; d <= half; ++d)
        for (uint64_t m = 2; m <= std::min(half / d, max_looks); ++m)
            if (meets(d, m)) return;
}

}  // namespace

namespace hx {

double acq_amplitude(const acq_budget_t& b)
{
    return std::sqrt(std::pow(10.0, b.cn0_dbhz / 10.0) / (b.chip_rate * double(b.spc)));
}

double acq_power_gain(const acq_budget_t& b, uint64_t depth, uint64_t searched_bins)
{
    double span = b.chip_rate / (2.0 * double(b.sf)), sum = 0.0;
    double rot = acq_rotation_range(depth, searched_bins, b.doppler_uncertainty, span);
    // the peak is taken over the zero-padded rows: at most a quarter bin off
    straddle_points(
        1.0, depth, rot, b.spc, [&](double g, double weight) { sum += weight * g * g; }, false, 0.25);
    return sum / 256.0;
}

bool acq_budget_ok(const acq_budget_t& b, double* span)
{
    uint64_t n, cells;
    if (b.sf < 1 || b.spc < 1 || b.reps < 1 || (b.burst && b.reps > ACQ_MAX_REPS) || (!b.burst && b.reps != 1))
        return false;
    // the deepest grid: reps code periods, zero-padded to twice their length
    if (!mul_ok<uint64_t>(b.sf, b.spc, &n) || !mul_ok<uint64_t>(n, b.reps * 2, &cells) || cells > kMaxCells)
        return false;
    if (!(b.chip_rate > 0.0) || !std::isfinite(b.chip_rate * double(b.spc))) return false;
    if (!(b.cn0_dbhz > 0.0) || !std::isfinite(acq_amplitude(b))) return false;
    if (!finite_in(b.doppler_uncertainty, 0.0, HUGE_VAL)) return false;
    if (!(b.pfa > 0.0 && b.pfa < 1.0) || !(b.pd > 0.0 && b.pd < 1.0)) return false;
    *span = b.chip_rate / (2.0 * double(b.sf));
    return true;
}

}  // namespace hx

HX_EXPORT double acq_pfa_cell(double pfa, uint64_t cells)
{
    // 1 - (1 - pfa)^(1/cells) without the cancellation that rounds it to 0
    return -std::expm1(std::log1p(-pfa) / double(cells));
}

HX_EXPORT uint64_t acq_window_tiles(double u, double span, int32_t burst)
{
    if (!(u > 0.0) || (burst && !(u > span))) return 1;
    double k = std::ceil((u - span) / (2.0 * span) - 1e-9);
    if (!(k > 0.0)) return 1;
    return 2 * hx::sat_cast<uint64_t>(std::min(k, 1e18)) + 1;
}

HX_EXPORT uint64_t acq_searched_bins(uint64_t depth, uint64_t tiles, double u, double span)
{
    if (tiles >= 2) return tiles;
    if (u == 0.0 || u >= span) return depth;
    uint64_t half = hx::sat_cast<uint64_t>(std::ceil(0.5 * double(depth) * u / span));
    return std::min(depth, 2 * half + 1);
}

HX_EXPORT double acq_rotation_range(uint64_t depth, uint64_t bins, double u, double span)
{
    return 0.5 * std::min(span_fraction(u, span), double(bins) / double(depth));
}

HX_EXPORT double acq_mean_pd(double amp, uint64_t n_coh, uint64_t looks, double eta, uint64_t depth, double rot,
                             uint64_t spc)
{
    return quadrature_pd(amp, n_coh, looks, eta, depth, rot, spc, false);
}

HX_EXPORT double acq_straddle_loss(uint64_t depth, uint64_t bins, uint64_t spc, double u, double span)
{
    double s1 = depth >= 2 ? mean_sinc(0.5) : 1.0;
    double s2 = 1.0 - 0.25 / double(spc);
    double ratio = double(bins) / double(depth), lp;
    if (u > 0.0 && u < span) lp = 0.5 * std::min(u / span, ratio);
    else if (ratio > 1.0) lp = 0.5;
    else lp = 0.5 * ratio;
    double s3 = lp > 0.0 ? mean_sinc(lp) : 1.0;
    return s1 * s2 * s3;
}

HX_EXPORT uint64_t acq_ascend_n_noncoh(const acq_budget_t* b, uint64_t tiles)
{
    double span;
    uint64_t cells;
    if (!b || !hx::acq_budget_ok(*b, &span) || tiles < 1 || !hx::mul_ok(code_bins(*b), tiles, &cells)) return 0;
    double u = b->doppler_uncertainty;
    return ascend(hx::acq_amplitude(*b), code_bins(*b), 1, tiles, b->spc, u, span, b->pd,
                  acq_pfa_cell(b->pfa, cells));
}

HX_EXPORT int acq_commit_thresholds(const acq_budget_t* b, uint64_t depth, uint64_t tiles, uint64_t looks,
                                    acq_sizing_t* out)
{
    double span;
    if (!b || !out || !hx::acq_budget_ok(*b, &span) || depth < 1 || tiles < 1 || looks < 1 ||
        looks > ACQ_N_NONCOH_SAFETY_CEILING || (tiles >= 2 && depth != 1))
        return HX_EINVAL;
    uint64_t n = code_bins(*b), n_coh, cells;
    double u = b->doppler_uncertainty, amp = hx::acq_amplitude(*b);
    acq_sizing_t s{};
    s.depth = depth;
    s.window_bins = tiles;
    s.n_noncoh = looks;
    s.searched_bins = acq_searched_bins(depth, tiles, u, span);
    if (!hx::mul_ok(n, depth, &n_coh) || n_coh > uint64_t(INT_MAX) || !hx::mul_ok(n, s.searched_bins, &cells))
        return HX_EINVAL;
    s.doppler_res_hz = b->chip_rate / (double(b->sf) * double(depth));
    s.pfa_cell = acq_pfa_cell(b->pfa, cells);
    double rot = acq_rotation_range(depth, s.searched_bins, u, span);
    s.straddle_loss = acq_straddle_loss(depth, s.searched_bins, b->spc, u, span);
    s.eta = float(det_threshold(s.pfa_cell));
    amp *= preamble_fraction(*b, depth, tiles, looks);
    if (looks == 1) {
        s.threshold = float(0.7978846 * double(s.eta));
        s.pd_predicted = quadrature_pd(amp, n_coh, 1, double(s.eta), depth, rot, b->spc, b->burst);
    } else {
        double eta_nc = det_threshold_noncoherent(s.pfa_cell, int(looks));
        s.eta_nc = float(eta_nc);
        s.pd_predicted = quadrature_pd(amp, n_coh, looks, eta_nc, depth, rot, b->spc, b->burst);
    }
    s.underpowered = b->pd > s.pd_predicted;
    *out = s;
    return HX_OK;
}

HX_EXPORT int acq_plan_grid(const acq_budget_t* b, acq_sizing_t* out)
{
    double span;
    if (!b || !out || !hx::acq_budget_ok(*b, &span)) return HX_EINVAL;
    const uint64_t n = code_bins(*b);
    const double u = b->doppler_uncertainty, amp = hx::acq_amplitude(*b);
    uint64_t tiles = acq_window_tiles(u, span, b->burst), depth = 1, looks = 0, cells;
    if (!hx::mul_ok(n, tiles, &cells) || cells > kMaxCells) return HX_EINVAL;
    if (b->burst)
        burst_search(*b, span, tiles, &depth, &looks);
    else
        looks = ascend(amp, n, 1, tiles, b->spc, u, span, b->pd, acq_pfa_cell(b->pfa, cells));
    return acq_commit_thresholds(b, depth, tiles, looks, out);
}
