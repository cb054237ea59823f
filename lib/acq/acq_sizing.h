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

namespace hx {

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
