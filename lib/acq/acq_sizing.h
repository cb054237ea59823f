// Acquisition grid sizing from the link budget: window tiles, searched
// Doppler bins, per-cell false alarm, rotation range, the 256-point mean-Pd
// quadrature over grid straddle, the straddle loss, the look search, the
// burst depth search and the threshold commit.
#pragma once

#include "clib_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Link budget and code of one engine.
typedef struct acq_budget_s {
    uint64_t sf, spc, reps;      // reps: maximum coherent depth (1 in the continuous mode)
    int32_t burst;               // 1: burst mode, 0: continuous mode
    double chip_rate, cn0_dbhz, doppler_uncertainty, pfa, pd;
} acq_budget_t;

// Thresholds and predictions of a grid.
typedef struct acq_sizing_s {
    uint64_t depth, window_bins, n_noncoh, searched_bins;
    double doppler_res_hz, pfa_cell;
    float eta, eta_nc, threshold;
    double straddle_loss, pd_predicted;
    int32_t underpowered;
} acq_sizing_t;

// Largest coherent depth a burst engine accepts (bounds the depth search).
#define ACQ_MAX_REPS 4096
#define ACQ_N_NONCOH_SAFETY_CEILING 256

HX_EXPORT double acq_pfa_cell(double pfa, uint64_t cells);
HX_EXPORT uint64_t acq_window_tiles(double doppler_uncertainty, double span, int32_t burst);
HX_EXPORT uint64_t acq_searched_bins(uint64_t depth, uint64_t tiles, double doppler_uncertainty, double span);
HX_EXPORT double acq_rotation_range(uint64_t depth, uint64_t searched_bins, double doppler_uncertainty, double span);
HX_EXPORT double acq_mean_pd(double amp, uint64_t n_coh, uint64_t looks, double eta, uint64_t depth, double rotation,
                             uint64_t spc);
HX_EXPORT double acq_straddle_loss(uint64_t depth, uint64_t searched_bins, uint64_t spc, double doppler_uncertainty,
                                   double span);
HX_EXPORT uint64_t acq_ascend_n_noncoh(const acq_budget_t* b, uint64_t tiles);
// The whole sizing of a create: grid (depth, tiles, looks) and its commit.
// -1 when the budget is invalid or the grid would be too large.
HX_EXPORT int acq_plan_grid(const acq_budget_t* b, acq_sizing_t* out);
// The commit step for a given grid. -1 on an invalid budget or grid.
HX_EXPORT int acq_commit_thresholds(const acq_budget_t* b, uint64_t depth, uint64_t tiles, uint64_t n_noncoh,
                                    acq_sizing_t* out);

#ifdef __cplusplus
}

#include <array>
#include <complex>
#include <vector>

namespace hx {

// What the C/N0 estimate of a detection needs to know about its grid: how the
// signal's energy falls on the surface the noise level is estimated from.
struct AcqCn0Model {
    static constexpr int kTop = 16;
    double gain = 1.0;    // G: mean power gain of the peak cell (acq_power_gain)
    double energy = 0.0;  // S: the signal's energy over the reference cells, in units of its on-grid peak
    double cells = 1.0;   // C: reference cells of the noise level
    std::array<double, kTop> top{};  // the largest on-grid cell shares, the peak's (1) first
    int n_top = 0;
    bool self_noise = false;  // the noise level is the mean over cells the signal falls in
    // one look (a mean of magnitudes): y at rho = 10^(kLog0 + i kLogStep),
    // increasing (cut where the surface can show no more)
    static constexpr double kLog0 = -3.0, kLogStep = 1.0 / 32.0;
    std::vector<double> coherent_y;
};

// The model of a grid: reference `ref` (n samples), coherent depth, tiles,
// searched bins; `mean_noise` when the noise level is the mean over the whole
// surface (otherwise only G is used). False when a transform cannot be made.
bool acq_cn0_model(const acq_budget_t& b, const std::complex<float>* ref, uint64_t n, uint64_t depth, uint64_t tiles,
                   uint64_t searched_bins, bool mean_noise, AcqCn0Model* out);
// Coherent SNR of one look (rho, the signal's on-grid peak power over the
// noise's power in the cell) from y = z^2 / (2 looks), z being the detection's
// peak over the estimated per-component noise sigma.
double acq_cn0_rho(const AcqCn0Model& m, double y, uint64_t looks);

// Per-sample amplitude SNR of a budget: sqrt(10^(cn0/10) / fs).
double acq_amplitude(const acq_budget_t& b);
// Mean power gain of the signal's peak cell over the grid-straddle quadrature
// (the mean of the squared amplitude deratings of acq_mean_pd's 256 points:
// slow-time scalloping, with the peak taken over the rows zero-padded to half
// a bin, and carrier rotation) for a grid of coherent depth
// `depth` (1 with tiles) and `searched_bins`. The sample-offset derating is
// left out: rectangular chips sampled at spc samples per chip meet the
// reference at a whole-sample lag whatever their delay, so the peak cell has
// none (the detection sizing keeps it as a margin for band-limited input).
double acq_power_gain(const acq_budget_t& b, uint64_t depth, uint64_t searched_bins);
// Validates a budget (finite positive rates, probabilities inside (0, 1),
// sizes that fit every later computation); the native half-span in *span.
bool acq_budget_ok(const acq_budget_t& b, double* span);
}  // namespace hx
#endif
