// C/N0 from a detection of the acquisition engine.
//
// z is the detection's peak over the estimated per-component noise sigma (the
// coherent statistic times sqrt(pi/2), or the non-coherent statistic). At the
// signal's cell z^2 (in noise units) is a non-central chi-square with 2M
// degrees of freedom and non-centrality 2 M g^2 rho, rho being the on-grid
// peak power of one look over the cell's noise power and g^2 the share of it
// the peak cell keeps (carrier rotation within a code period, slow-time
// scalloping), so y = z^2 / (2M) has the mean (1 + g^2 rho) / H, where H is
// the factor by which the signal inflates the noise level: the level is the
// mean over every cell of the surface, and the signal's correlation (its main
// lobe and its sidelobes, which a Doppler offset spreads further) falls on
// those cells too. With the cells' shares v of the on-grid peak power, H is
// 1 + rho sum(v) / C for a mean of powers (M >= 2), and h^2 with
// h = 1 + sum(L(rho v) - 1) / C for a mean of magnitudes (M = 1), L(x) being
// the Rician mean 1F1(-1/2; 1; -x). The model averages log y over a quadrature
// of the Doppler offset (rotation within a period, offset from the nearest
// zero-padded row), with the cells' shares computed for each point, so that
// readings in dB average to the truth, and the estimate inverts it for rho.
//
// Where the signal's own share dominates the noise level the statistic stops
// growing with rho; readings are capped where y grows by less than a quarter
// of a dB per dB of rho (above that the estimate is a lower bound).
#pragma once

#include "acq_sizing.h"

#include <complex>
#include <vector>

namespace hx {

class AcqCn0Model {
public:
    // The model of a grid: the engine's reference (n samples), coherent depth,
    // tiles and searched bins; `mean_noise` when the noise level is the mean
    // over the whole surface (noise mode "mean"); otherwise only the peak's
    // mean share is taken out. False when a transform cannot be made.
    bool build(const acq_budget_t& b, const std::complex<float>* ref, uint64_t n, uint64_t depth, uint64_t tiles,
               uint64_t searched_bins, bool mean_noise);
    // Coherent SNR of one look from y = z^2 / (2 looks).
    double rho(double y, uint64_t looks) const;

private:
    // Cells of the surface for one quadrature point, as a histogram of their
    // shares of the on-grid peak power: count and summed share per bin.
    struct Point {
        double peak = 0.0, energy = 0.0;
        std::vector<double> count, sum;
    };
    static constexpr uint64_t kMaxModelLen = uint64_t(1) << 16;  // samples per code period
    bool build_points(const acq_budget_t& b, const std::complex<float>* ref, uint64_t n, uint64_t depth,
                      uint64_t tiles, uint64_t searched_bins);
    double y_mean(double rho, bool magnitudes) const;
    void tabulate();

    double gain_ = 1.0;  // mean share of the peak cell (no self-noise model)
    double cells_ = 1.0;
    bool self_noise_ = false;
    std::vector<Point> points_;
    std::vector<double> y_mag_, y_pow_;  // y at rho = 10^(kLog0 + i kLogStep), capped
};

}  // namespace hx
