// Docstrings of the detection module's functions; each starts with the
// signature line the interpreter turns into __text_signature__.
#pragma once

// The examples can be checked by hand, because a = 0 leaves only the k = 0 term, Q(M, b^2/2). For
// M = 1 and b = 1 that is exp(-0.5) = 0.60653, and for M = 2 and b = 2 it is exp(-2) (1 + 2) =
// 0.40601. The parameter names repeat those in the HX_KW tables of detection_ext.cpp. Parsing uses
// only those tables, so renaming a parameter means changing both places.
#define HX_DOC_MARCUM_Q \
    "marcum_q(m, a, b)\n--\n\n" \
    "Marcum Q function Q_M(a, b) for integer M >= 1.\n\n" \
    "Q_M(a, b) = sum_k exp(-a^2/2) (a^2/2)^k / k! * Q(M + k, b^2/2), with Q the regularised\n" \
    "upper incomplete gamma function: the probability that the envelope of M non-coherently\n" \
    "summed looks with non-centrality a exceeds b.\n\n" \
    "Parameters\n----------\nm : int\n    Order (number of looks), >= 1.\na : float\n    Non-centrality.\n" \
    "b : float\n    Threshold.\n\nReturns\n-------\nfloat\n    Q_M(a, b); 1.0 for b <= 0, 0.0 for b = inf, NaN for NaN input.\n\n" \
    "Examples\n--------\n>>> round(marcum_q(m=1, a=0.0, b=1.0), 5)\n0.60653\n" \
    ">>> round(marcum_q(m=2, a=0.0, b=2.0), 5)\n0.40601\n"

// For pfa = 1e-6, ln pfa is -13.8155, and the root of 27.631 is 5.2565. A pfa of 1 gives 0, since
// noise exceeds 0 with certainty. A pfa of 0 gives inf, and one above 1 makes the root's argument
// negative, hence NaN.
#define HX_DOC_DET_THRESHOLD \
    "det_threshold(pfa)\n--\n\n" \
    "Threshold eta for a given false-alarm probability.\n\n" \
    "eta = sqrt(-2 ln pfa): the Rayleigh noise envelope (unit noise) exceeds eta with\n" \
    "probability pfa.\n\n" \
    "Parameters\n----------\npfa : float\n    False-alarm probability per test, in (0, 1].\n\n" \
    "Returns\n-------\nfloat\n    eta (NaN or inf outside the domain).\n\n" \
    "Examples\n--------\n>>> round(det_threshold(pfa=1e-6), 4)\n5.2565\n"

// In the example the non-centrality is sqrt(16) * 1.613 = 6.452 against a threshold of 5.2565. The
// SNR is an amplitude and stands outside the root, whereas det_pd_power takes a power and has it
// inside.
#define HX_DOC_DET_PD \
    "det_pd(snr, dwell, threshold)\n--\n\n" \
    "Detection probability for given per-sample amplitude SNR and dwell.\n\n" \
    "Pd = Q_1(sqrt(2 dwell) snr, threshold), the Rice envelope of a coherent sum of dwell\n" \
    "samples against an envelope threshold normalised to unit noise.\n\n" \
    "Parameters\n----------\nsnr : float\n    Per-sample amplitude SNR (linear).\ndwell : int\n" \
    "    Coherent integration length in samples.\nthreshold : float\n    Envelope threshold, e.g. det_threshold(pfa).\n\n" \
    "Returns\n-------\nfloat\n    Detection probability.\n\n" \
    "Examples\n--------\n>>> round(det_pd(1.613, 8, det_threshold(1e-6)), 1)\n0.9\n"

// The example follows from the one for det_pd. A Pd of 0.9 at this pfa needs sqrt(2 dwell) * snr
// of about 6.452, so snr = 0.5 needs (6.452 / 0.5)^2 / 2 = 83.3 samples, and the next whole dwell
// is 84. The threshold does not depend on the dwell, so one value serves the whole search.
#define HX_DOC_DET_DWELL \
    "det_dwell(snr, pd_min, pfa, max_dwell)\n--\n\n" \
    "Minimum dwell such that Pd >= pd_min for the given SNR and Pfa.\n\n" \
    "Smallest dwell in [1, max_dwell] with det_pd(snr, dwell, det_threshold(pfa)) >= pd_min\n" \
    "(Pd grows with the dwell).\n\n" \
    "Parameters\n----------\nsnr : float\n    Per-sample amplitude SNR.\npd_min : float\n    Target detection probability.\n" \
    "pfa : float\n    False-alarm probability.\nmax_dwell : int\n    Largest dwell considered.\n\n" \
    "Returns\n-------\nint\n    The dwell, or -1 when max_dwell is not enough.\n\n" \
    "Examples\n--------\n>>> det_dwell(snr=0.5, pd_min=0.9, pfa=1e-6, max_dwell=256)\n84\n"

// The inverse of det_pd in its first argument: the 1.613 found here is what the det_pd example
// uses to reach 0.9. The doubling finds an upper end without a preset limit, and 64 halvings
// shrink the bracket by 2^64, more than the 53 bits a double resolves.
#define HX_DOC_DET_SNR \
    "det_snr(dwell, pd_min, pfa)\n--\n\n" \
    "Minimum per-sample amplitude SNR achieving Pd >= pd_min.\n\n" \
    "Solves det_pd(snr, dwell, det_threshold(pfa)) = pd_min for snr by a doubling bracket and\n" \
    "64 bisection steps.\n\n" \
    "Parameters\n----------\ndwell : int\n    Coherent integration length.\npd_min : float\n    Target detection probability.\n" \
    "pfa : float\n    False-alarm probability.\n\n" \
    "Returns\n-------\nfloat\n    The SNR; inf when no SNR reaches the target (pd_min > 1, dwell <= 0,\n" \
    "    pfa outside (0, 1]), NaN for NaN input.\n\n" \
    "Examples\n--------\n>>> round(det_snr(8, 0.9, 1e-6), 3)\n1.613\n"

// To check the example, take x = 5.111^2 / 2 = 13.06. For four looks Q_4(0, eta) is exp(-x) (1 + x
// + x^2/2 + x^3/6), about 2.13e-6 * 470.7 = 0.001, the requested pfa. The value is higher than the
// single-look 3.717 for the same pfa because the noise of four looks adds up.
#define HX_DOC_DET_THRESHOLD_NONCOHERENT \
    "det_threshold_noncoherent(pfa, n_noncoh)\n--\n\n" \
    "CFAR threshold eta_nc for a non-coherent detector of n_noncoh looks.\n\n" \
    "eta_nc solves Q_n(0, eta_nc) = pfa with n = n_noncoh (the envelope of the sum of n noise\n" \
    "looks); for n_noncoh < 2 it is det_threshold(pfa).\n\n" \
    "Parameters\n----------\npfa : float\n    False-alarm probability.\nn_noncoh : int\n    Number of non-coherent looks.\n\n" \
    "Returns\n-------\nfloat\n    eta_nc.\n\n" \
    "Examples\n--------\n>>> round(det_threshold_noncoherent(1e-3, 4), 3)\n5.111\n"

// The example is negative because p = 0.99 lies above the median. A result of 0.0 stands both for
// p = 0.5 and for a p out of range, so a caller that must tell them apart has to check p itself.
#define HX_DOC_DET_Q_INV \
    "det_q_inv(p)\n--\n\n" \
    "Upper-tail quantile of the standard normal: the eta with Q(eta) = p.\n\n" \
    "Q(eta) = erfc(eta / sqrt(2)) / 2; positive below the median, 0 at p = 0.5.\n\n" \
    "Parameters\n----------\np : float\n    Tail probability, strictly inside (0, 1).\n\n" \
    "Returns\n-------\nfloat\n    eta; 0.0 when p is not strictly inside (0, 1).\n\n" \
    "Examples\n--------\n>>> round(det_q_inv(p=0.99), 4)\n-2.3263\n"

// In the first example Qinv(1e-5) is 4.2649 and Qinv(0.99) is -2.3263, a distance of 6.5912.
// Divided by the mean 0.4 and squared this is 271.5, and times the variance 0.5 it is 135.8,
// rounded up to 136. The second example fails on its zero mean, which would put a zero under the
// fraction.
#define HX_DOC_DET_DWELL_GAUSS \
    "det_dwell_gauss(mean, var, pd, pfa)\n--\n\n" \
    "Looks a Gaussian statistic must average to separate H1 from H0.\n\n" \
    "n = ceil(var ((Qinv(pfa) - Qinv(pd)) / mean)^2), at least 1, saturating at 2147483647.\n\n" \
    "Parameters\n----------\nmean : float\n    Mean of the statistic under H1 (0 under H0), > 0.\n" \
    "var : float\n    Per-look variance, > 0.\npd : float\n    Target detection probability.\npfa : float\n" \
    "    False-alarm probability, below pd.\n\n" \
    "Returns\n-------\nint\n    Looks needed, or -1 for an invalid input.\n\n" \
    "Examples\n--------\n>>> det_dwell_gauss(mean=0.4, var=0.5, pd=0.99, pfa=1e-5)\n136\n" \
    ">>> det_dwell_gauss(mean=0.0, var=0.5, pd=0.99, pfa=1e-5)\n-1\n"

// With the quantiles of the det_dwell_gauss example this is 0.4 * 4.2649 / 6.5912 = 0.2588. The
// variance is no parameter because the look count already absorbs it: the averaged statistic has a
// deviation of mean / (Qinv(pfa) - Qinv(pd)), and the threshold lies Qinv(pfa) such deviations
// above zero.
#define HX_DOC_DET_THRESHOLD_GAUSS \
    "det_threshold_gauss(mean, pd, pfa)\n--\n\n" \
    "Declare threshold for a Gaussian statistic sized by det_dwell_gauss.\n\n" \
    "threshold = mean Qinv(pfa) / (Qinv(pfa) - Qinv(pd)).\n\n" \
    "Parameters\n----------\nmean : float\n    Mean under H1, > 0.\npd : float\n    Target detection probability.\n" \
    "pfa : float\n    False-alarm probability, below pd.\n\n" \
    "Returns\n-------\nfloat\n    The threshold, or 0.0 for an invalid input.\n\n" \
    "Examples\n--------\n>>> round(det_threshold_gauss(0.4, 0.99, 1e-5), 4)\n0.2588\n"

// Going from 0 dB to 10 dB means s_in = 1 and s_out = 10, so alpha = 2 / 11 = 0.182. An average
// with that alpha keeps alpha / (2 - alpha) = 0.1 of the noise variance of independent samples,
// which is the tenfold gain asked for.
#define HX_DOC_DET_EMA_ALPHA \
    "det_ema_alpha(snr_in_db, snr_out_db)\n--\n\n" \
    "EMA coefficient for a target estimator SNR (DC level in noise).\n\n" \
    "With s_in = 10^(snr_in_db/10) and s_out = 10^(snr_out_db/10): alpha = 2 s_in / (s_in + s_out),\n" \
    "or 1.0 when s_in >= s_out.\n\n" \
    "Parameters\n----------\nsnr_in_db : float\n    SNR of one input sample in dB.\nsnr_out_db : float\n    Target SNR of the average in dB.\n\n" \
    "Returns\n-------\nfloat\n    alpha in (0, 1].\n\n" \
    "Examples\n--------\n>>> det_ema_alpha(0.0, 0.0)\n1.0\n"

// Two looks at 1e-3 multiply to 1e-6, which presumes independent looks. A budget of 1e-7 gives a
// ratio of 2.33 and therefore 3 looks. In the second example a single look already meets the
// budget.
#define HX_DOC_DET_VERIFY_COUNT \
    "det_verify_count(p_look, p_target)\n--\n\n" \
    "Verify count: consecutive looks needed to compound to a budget.\n\n" \
    "n = ceil(ln p_target / ln p_look), at least 1; 1 when p_look <= p_target or p_look <= 0;\n" \
    "2147483647 when the budget cannot be met (p_look >= 1, p_target <= 0 or NaN).\n\n" \
    "Parameters\n----------\np_look : float\n    False-alarm probability of one look.\np_target : float\n    Budget for the whole run.\n\n" \
    "Returns\n-------\nint\n    The verify count.\n\n" \
    "Examples\n--------\n>>> det_verify_count(1e-3, 1e-6)\n2\n>>> det_verify_count(1e-3, 0.5)\n1\n"

// For p = 0.5 and n = 2, p^n is 0.25 and E = 0.75 / (0.25 * 0.5) = 6. At p = 1 the formula would
// be 0 / 0, so that case is answered directly with n.
#define HX_DOC_DET_VERIFY_DELAY \
    "det_verify_delay(p_look, n)\n--\n\n" \
    "Expected looks until a run of n consecutive successes completes.\n\n" \
    "E = (1 - p^n) / (p^n (1 - p)) for success probability p = p_look; n for p >= 1, inf for p <= 0;\n" \
    "n is taken as at least 1.\n\n" \
    "Parameters\n----------\np_look : float\n    Success probability of one look.\nn : int\n    Run length.\n\n" \
    "Returns\n-------\nfloat\n    Expected number of looks.\n\n" \
    "Examples\n--------\n>>> det_verify_delay(1.0, 8)\n8.0\n>>> det_verify_delay(0.5, 2)\n6.0\n"

// With n = 2 the beta function I_y(1, 1) is simply y, so y = 1e-3 and g = 1 / y - 1 = 999, as in
// the example.
#define HX_DOC_DET_THRESHOLD_F \
    "det_threshold_f(pfa, n)\n--\n\n" \
    "Upper quantile of F(n, n): the exact H0 law of a ratio test whose noise reference is\n" \
    "estimated from as many samples as the signal sum.\n\n" \
    "g with P(F > g) = pfa, found by bisection of I_y(n/2, n/2) = pfa with y = 1/(1 + g)\n" \
    "(regularised incomplete beta function).\n\n" \
    "Parameters\n----------\npfa : float\n    False-alarm probability, inside (0, 1).\nn : int\n    Degrees of freedom of both sums, >= 1.\n\n" \
    "Returns\n-------\nfloat\n    g, or 0.0 for an invalid input.\n\n" \
    "Examples\n--------\n>>> round(det_threshold_f(1e-3, 2), 1)\n999.0\n"

// The example has a non-centrality of sqrt(128) * 0.3 = 3.39, well below the threshold 5.111,
// hence the low Pd. The threshold must be computed for the same n_noncoh, because the order of Q
// changes with it. With n_noncoh = 1 the formula is that of det_pd.
#define HX_DOC_DET_PD_NONCOHERENT \
    "det_pd_noncoherent(snr, n_coh, n_noncoh, threshold)\n--\n\n" \
    "Detection probability for n_noncoh non-coherent looks.\n\n" \
    "Pd = Q_n(sqrt(2 n_coh n_noncoh) snr, threshold) with n = n_noncoh.\n\n" \
    "Parameters\n----------\nsnr : float\n    Per-sample amplitude SNR.\nn_coh : int\n    Coherent length of one look.\n" \
    "n_noncoh : int\n    Number of looks summed.\nthreshold : float\n    Threshold, e.g. det_threshold_noncoherent(pfa, n_noncoh).\n\n" \
    "Returns\n-------\nfloat\n    Detection probability.\n\n" \
    "Examples\n--------\n>>> round(det_pd_noncoherent(0.3, 16, 4, det_threshold_noncoherent(1e-3, 4)), 2)\n0.19\n"

// Here the threshold changes with each n tried, unlike in det_dwell. The example stops at one
// look: sqrt(32) * 2 = 11.3 is far above the single-look threshold of 3.717.
#define HX_DOC_DET_N_NONCOH \
    "det_n_noncoh(snr, n_coh, pd_min, pfa, max_n_noncoh)\n--\n\n" \
    "Minimum non-coherent looks achieving Pd >= pd_min at fixed n_coh.\n\n" \
    "Smallest n in [1, max_n_noncoh] with det_pd_noncoherent(snr, n_coh, n,\n" \
    "det_threshold_noncoherent(pfa, n)) >= pd_min.\n\n" \
    "Parameters\n----------\nsnr : float\n    Per-sample amplitude SNR.\nn_coh : int\n    Coherent length of one look.\n" \
    "pd_min : float\n    Target detection probability.\npfa : float\n    False-alarm probability.\nmax_n_noncoh : int\n    Largest look count considered.\n\n" \
    "Returns\n-------\nint\n    The look count, or -1 when max_n_noncoh looks (or max_n_noncoh < 1) are not enough.\n\n" \
    "Examples\n--------\n>>> det_n_noncoh(2.0, 16, 0.9, 1e-3, 64)\n1\n"

// This is half the square of det_threshold for the same pfa: 5.2565^2 / 2 = 13.816. Power and
// envelope thresholds are therefore not interchangeable.
#define HX_DOC_DET_THRESHOLD_POWER \
    "det_threshold_power(pfa)\n--\n\n" \
    "Power threshold p from Pfa for the power detector.\n\n" \
    "p = -ln pfa: the exponential noise power (unit mean) exceeds p with probability pfa.\n\n" \
    "Parameters\n----------\npfa : float\n    False-alarm probability.\n\n" \
    "Returns\n-------\nfloat\n    p.\n\n" \
    "Examples\n--------\n>>> round(det_threshold_power(1e-6), 3)\n13.816\n"

// Both arguments reduce to those of det_pd: sqrt(16 * 2.6017) = 6.452 and sqrt(2 * 13.816) =
// 5.2565, so the two detectors give the same Pd for matching inputs.
#define HX_DOC_DET_PD_POWER \
    "det_pd_power(snr_power, dwell, power_threshold)\n--\n\n" \
    "Detection probability for the power detector.\n\n" \
    "Pd = Q_1(sqrt(2 dwell snr_power), sqrt(2 power_threshold)).\n\n" \
    "Parameters\n----------\nsnr_power : float\n    Per-sample power SNR (linear).\ndwell : int\n    Coherent length.\n" \
    "power_threshold : float\n    Power threshold, e.g. det_threshold_power(pfa).\n\n" \
    "Returns\n-------\nfloat\n    Detection probability.\n\n" \
    "Examples\n--------\n>>> round(det_pd_power(2.6017, 8, det_threshold_power(1e-6)), 2)\n0.9\n"

// The example mirrors the one for det_dwell: a power SNR of 0.25 is an amplitude SNR of 0.5, and
// both need 84 samples.
#define HX_DOC_DET_DWELL_POWER \
    "det_dwell_power(snr_power, pd_min, pfa, max_dwell)\n--\n\n" \
    "Minimum dwell such that Pd >= pd_min for the power detector.\n\n" \
    "Smallest dwell in [1, max_dwell] with det_pd_power(snr_power, dwell, det_threshold_power(pfa))\n" \
    ">= pd_min.\n\n" \
    "Parameters\n----------\nsnr_power : float\n    Per-sample power SNR.\npd_min : float\n    Target detection probability.\n" \
    "pfa : float\n    False-alarm probability.\nmax_dwell : int\n    Largest dwell considered.\n\n" \
    "Returns\n-------\nint\n    The dwell, or -1.\n\n" \
    "Examples\n--------\n>>> det_dwell_power(0.25, 0.9, 1e-6, 256)\n84\n"

// Squaring turns the amplitude 1.613 of the det_snr example into the power 2.6017, and it keeps
// inf and NaN as they are.
#define HX_DOC_DET_SNR_POWER \
    "det_snr_power(dwell, pd_min, pfa)\n--\n\n" \
    "Minimum per-sample power SNR achieving Pd >= pd_min.\n\n" \
    "The square of det_snr(dwell, pd_min, pfa).\n\n" \
    "Parameters\n----------\ndwell : int\n    Coherent length.\npd_min : float\n    Target detection probability.\n" \
    "pfa : float\n    False-alarm probability.\n\n" \
    "Returns\n-------\nfloat\n    The power SNR (inf when unreachable, NaN for NaN input).\n\n" \
    "Examples\n--------\n>>> round(det_snr_power(8, 0.9, 1e-6), 4)\n2.6017\n"
