// Delay-locked code loop: keeps a local copy of the spreading code aligned
// with the received (carrier-wiped) chips. Every sample is correlated with
// four trapezoid replicas of the code: early and late `spacing` chips either
// side of the prompt, the prompt, and a noise reference a whole number of
// chips away that moves every period. Once per code period (or per segment
// when the period is split into `segments` partial correlations) the loop
// measures the early/late power imbalance, runs a type-II loop filter that
// steers the code rate, emits prompts and feeds a constant-false-alarm lock
// statistic into the lock detector.
//
// The record is embedded by value in the despreader (set up with dll_init,
// one segment, borrowed code), whose kernel runs dll_corr_t::step() on its own
// carrier-wiped samples and dll_update_single(), dll_lock_look_inline() and
// dll_draw_epoch() once per period: the same arithmetic as dll_steps.
//
// Chips are bytes whose low bit is the chip (0 is +1, 1 is -1). Code
// positions are chips; the phase word holds the position as a fraction of the
// period (2^32 is one period).
//
// Loop dynamics. The two updates parameterise the filter differently:
//  - one segment: the integrator is a fractional rate correction and the
//    proportional path adds kp e chips over the next period, so the loop's
//    integral gain is L ki chips per period per chip of error, its effective
//    damping far below `zeta`. As the rate chosen from one period's error
//    acts from the next period on, the loop is stable only for bn below about
//    1.5 / L (0.0015 at L = 1023, 0.011 at L = 127, 0.043 at L = 31), and even
//    at its best (bn near 0.7 / L) a disturbance decays by 1/e only over about
//    1.8 L periods. The despreader's bn 0.005 suits codes of up to about 200
//    chips.
//  - several segments: both paths act as a rate correction of u / sps chips
//    per period (u = kp e + integ), a much gentler loop, independent of L
//    and stable for bn up to about 0.5 (sps 1 or 2) or 1 (sps 4); the
//    receivers' bn 0.002 converges slowly but surely.
#pragma once

#include "hx_tlm_probes.h"
#include "lo_core.h"
#include "lockdet_core.h"
#include "loop_filter_core.h"

struct dll_t {
    loop_filter_t lf;  // designed with (bn, zeta, 1)
    uint32_t code_phase_word;
    uint32_t code_phase_inc;
    const uint8_t* code;  // code_len chips: an owned copy or borrowed
    uint64_t code_len;    // L >= 1
    uint64_t sps;         // >= 1
    double inv_period;        // 1 / (sps L)
    double inv_period_sq;     // inv_period^2
    double inv_period_chips;  // 1 / (sps L^2)
    double spacing;           // early/late offset, chips, in [0, L)
    double code_phase;        // chips, at the last sample boundary
    double code_rate;         // chips per nominal chip, as reported
    double rate_aid;          // fractional rate aid
    double init_chip;
    double bn, zeta;
    hx::cf32 early_acc, prompt_acc, late_acc;
    double last_error;  // in [-1, 1]
    uint64_t segments;  // >= 1
    double chips_per_seg;
    double samples_per_seg;
    uint64_t seg_index;
    // Segment arrays (segments >= 2 only, else null): one block of 7 x segments.
    hx::cf32 *seg_prompt, *seg_early, *seg_late, *seg_prefix;
    hx::cf32 *prev_suffix, *prev_early, *prev_late;
    uint32_t have_prev_period;
    hx::cf32 noise_acc;
    double lock_epoch;   // whole chips between prompt and noise reference
    double epoch_guard;  // spacing + 2
    uint32_t rng_state;
    double noise_est;
    double alpha;
    double power_sum;
    uint64_t look_count;
    uint64_t n_looks;  // >= 1
    double lock_stat;
    uint64_t total_looks;
    lockdet_t ld;
    uint32_t owns_code;
    hx::TlmProbes<4> tlm;  // e, rate, lock, locked (borrowed ring)
    // Prompt scale of the several-segment path. By default each period's
    // partial correlations are divided by that period's window magnitude S.
    // With scale_init > 0 they are divided by a steady scale instead, which
    // starts at scale_init (1: mean correlation per sample) and, with
    // scale_alpha > 0, follows a running average of S; with scale_init 0 and
    // scale_alpha > 0 the average starts at the first finite S > 0. Either way
    // noise on S does not become gain noise on the prompts. Stored in the
    // image's padding, so a blob without them reads as the default.
    double scale_alpha;
    double scale_init;
    double scale_avg;  // the steady scale; 0: none yet
    // The code NCO's rate below the phase word's resolution: the phase word
    // advances by code_phase_inc + inc_frac 2^-32 per sample, phase_frac
    // holding the fraction. Without it the rate would be rounded to a whole
    // increment, up to 0.5 / code_phase_inc off (0.24 ppm at 2046 samples a
    // period: a code Doppler the loop itself would have to learn and follow
    // whenever the rate changes). Stored in the image's padding; zeros (an
    // older blob) mean whole increments.
    uint32_t phase_frac;
    uint32_t inc_frac;

    static constexpr hx::BlobTag kTag{{'D', 'L', 'L', ' '}, 7};
    // The record's image: its fields in order at their natural widths come to
    // 428 bytes, then the three prompt-scale values (24 bytes) and the two
    // NCO fractions (8 bytes), and the image is zero-padded to 464.
    static constexpr size_t kImageFields = 460, kImageBytes = 464;
    static constexpr size_t kArrayBlob = 6;  // arrays stored in the blob
    static constexpr size_t kArrays = 7;     // arrays allocated

    size_t state_bytes() const { return hx::kBlobHeader + kImageBytes + (segments >= 2 ? 48 * segments : 0); }
    void save(hx::BlobWriter& w) const;
    int restore(const void* blob);
};

// Longest code: positions in chips and twice the code length stay exact in
// double precision.
constexpr uint64_t kDllMaxCodeLen = uint64_t(1) << 50;
// Largest segment count whose blob size fits the header's 32-bit size field.
constexpr uint64_t kDllMaxSegments = (0xFFFFFFFFull - hx::kBlobHeader - dll_t::kImageBytes) / 48;

// Chip value +1 / -1 of chip k.
static inline double dll_chip(const uint8_t* code, uint64_t k) { return 1.0 - 2.0 * double(code[k] & 1u); }

// Trapezoid replica at code position p (chips, 0 <= p <= L): u = (2p - 0.5)
// modulo 2L, a = floor(u), chips k = a / 2 and k2 = (a + 1) / 2 (0 past the
// end), f = u - a, value (1 - f) s(k) + f s(k2), rounded to single precision.
// The wrap is applied to the integer a, so the index never leaves the code
// whatever p is (a NaN or out-of-range p reads the last half chip); for
// positions on the phase word's grid (and p +- a spacing with few fraction
// bits) every step is exact in double.
static inline float dll_replica(const uint8_t* code, uint64_t L, double p)
{
    const double top = 2.0 * double(L) - 0.5;
    double u = 2.0 * p - 0.5;
    if (!(u <= top)) u = top;  // NaN too
    uint64_t a;
    double f;
    if (u < 0.0) {
        a = 2 * L - 1;
        f = u + 1.0;
    } else {
        a = uint64_t(hx::sat_cast<int64_t>(u));
        if (a > 2 * L - 1) a = 2 * L - 1;
        f = u - double(a);
    }
    const uint64_t k = a >> 1, k2 = a + 1 >= 2 * L ? 0 : (a + 1) >> 1;
    return float((1.0 - f) * dll_chip(code, k) + f * dll_chip(code, k2));
}

// Replica at a code position held on the phase word's grid: q is the
// position in units of 2^-32 chip (q < L 2^32, L < 2^21). Integer arithmetic
// gives exactly what dll_replica() computes in double for such positions:
// u = 2p - 0.5 in units of 2^-32 is U = 2q - 2^31 (a negative U wraps to the
// last half chip), a = U >> 32, f = (U mod 2^32) 2^-32, and where the two
// chips agree the value is the chip itself, else s(k) (1 - 2f) rounded once
// (a zero at mid-edge is +0, as the double-precision sum gives).
static inline float dll_replica_fixed(const uint8_t* code, uint64_t L, uint64_t q)
{
    const int64_t U = int64_t(2 * q) - (int64_t(1) << 31);
    uint64_t a, frac;
    if (U < 0) {
        a = 2 * L - 1;
        frac = uint64_t(U + (int64_t(1) << 32));
    } else {
        a = uint64_t(U) >> 32;
        frac = uint64_t(U) & 0xFFFFFFFFu;
    }
    const uint64_t k2 = a + 1 >= 2 * L ? 0 : (a + 1) >> 1;
    const unsigned c = code[a >> 1] & 1u, c2 = code[k2] & 1u;
    const float s = c ? -1.0f : 1.0f;
    if (c == c2) return s;
    return s * float(double(int64_t(0x100000000) - int64_t(2 * frac)) * 0x1p-32) + 0.0f;
}

// Per-sample correlation kernel: a working copy of what the per-sample path
// reads and writes, loaded from the record at a period (or call) start and
// stored back before any update.
//
// When every replica position lies on the phase word's grid (code shorter
// than 2^21 chips, spacing a multiple of 2^-32 chip; the noise lag is whole
// chips) the positions are kept as integers and the replicas come from
// dll_replica_fixed(), bit-identical to the double-precision path and much
// cheaper.
struct dll_corr_t {
    const uint8_t* code;
    uint64_t L;
    double Ld, spacing, epoch;
    uint32_t word, inc, frac, inc_frac;
    hx::cf32 e, p, l, n;
    bool fixed;
    uint64_t q_len, q_spacing, q_epoch;  // L, spacing and epoch in units of 2^-32 chip

    void load(const dll_t* d)
    {
        code = d->code;
        L = d->code_len;
        Ld = double(d->code_len);
        spacing = d->spacing;
        epoch = d->lock_epoch;
        word = d->code_phase_word;
        inc = d->code_phase_inc;
        frac = d->phase_frac;
        inc_frac = d->inc_frac;
        e = d->early_acc;
        p = d->prompt_acc;
        l = d->late_acc;
        n = d->noise_acc;
        const double qs = spacing * 0x1p32;
        fixed = L < (uint64_t(1) << 21) && qs == std::floor(qs) && epoch == std::floor(epoch) && epoch < Ld;
        if (fixed) {
            q_len = L << 32;
            q_spacing = uint64_t(qs);
            q_epoch = uint64_t(epoch) << 32;
        }
    }
    void store(dll_t* d) const
    {
        d->code_phase_word = word;
        d->phase_frac = frac;
        d->code_phase = double(word) * Ld * 0x1p-32;
        d->early_acc = e;
        d->prompt_acc = p;
        d->late_acc = l;
        d->noise_acc = n;
    }
    // Correlates x with the four replicas at the sample's mid position and
    // advances the code phase; true when the code period ended on this
    // sample (the phase word wrapped).
    bool step(hx::cf32 x)
    {
        float re, rp, rl, rn;
        if (fixed) {
            const uint64_t qm = uint64_t(uint32_t(word + (inc >> 1))) * L;
            uint64_t qe = qm + q_spacing;
            if (qe >= q_len) qe -= q_len;
            const uint64_t ql = qm >= q_spacing ? qm - q_spacing : qm + q_len - q_spacing;
            uint64_t qn = qm + q_epoch;
            if (qn >= q_len) qn -= q_len;
            re = dll_replica_fixed(code, L, qe);
            rp = dll_replica_fixed(code, L, qm);
            rl = dll_replica_fixed(code, L, ql);
            rn = dll_replica_fixed(code, L, qn);
        } else {
            const double pm = double(uint32_t(word + (inc >> 1))) * Ld * 0x1p-32;
            double pe = pm + spacing;
            if (pe >= Ld) pe -= Ld;
            double pl = pm - spacing;
            if (pl < 0.0) pl += Ld;
            double pn = pm + epoch;
            if (pn >= Ld) pn -= Ld;
            re = dll_replica(code, L, pe);
            rp = dll_replica(code, L, pm);
            rl = dll_replica(code, L, pl);
            rn = dll_replica(code, L, pn);
        }
        const float xr = x.real(), xi = x.imag();
        e += hx::cf32(re * xr, re * xi);
        p += hx::cf32(rp * xr, rp * xi);
        l += hx::cf32(rl * xr, rl * xi);
        n += hx::cf32(rn * xr, rn * xi);
        const uint32_t old = word;
        const uint64_t f = uint64_t(frac) + inc_frac;
        frac = uint32_t(f);
        word += inc + uint32_t(f >> 32);
        return word < old;
    }
};

// The code NCO's rate r (periods per sample): the whole phase-word increment
// and its fraction in units of 2^-32 increment. Outside [0, 1) (or NaN) the
// oscillator's own conversion, without a fraction.
static inline void dll_set_rate_inline(dll_t* d, double r)
{
    if (!(r >= 0.0 && r < 1.0)) {
        d->code_phase_inc = lo_freq_to_inc_inline(r);
        d->inc_frac = 0;
        return;
    }
    const double x = r * 0x1p32, h = std::floor(x);
    d->code_phase_inc = uint32_t(h);
    d->inc_frac = uint32_t(std::min((x - h) * 0x1p32, 4294967295.0));
}

// Single-precision magnitude.
static inline float dll_mag(hx::cf32 v) { return std::sqrt(v.real() * v.real() + v.imag() * v.imag()); }

// Discriminator clamped to [-1, 1]; a NaN (from non-finite input) counts as
// 0, so the loop state stays finite.
static inline double dll_clamp_error(double e)
{
    if (!(e == e)) return 0.0;
    return e < -1.0 ? -1.0 : e > 1.0 ? 1.0 : e;
}

// Loop update of one segment per period on the record's early, prompt and
// late sums.
static inline void dll_update_single(dll_t* d)
{
    const double mE = dll_mag(d->early_acc), mL = dll_mag(d->late_acc), mP = dll_mag(d->prompt_acc);
    const double e = dll_clamp_error((mE * mE - mL * mL) * 0.5 / (mP * mP + 1e-12));
    d->last_error = e;
    d->lf.integ = d->lf.ki * e + d->lf.integ;
    d->code_rate = 1.0 + d->lf.integ;
    const double r = (1.0 + d->rate_aid + d->lf.integ) * d->inv_period + d->lf.kp * e * d->inv_period_chips;
    dll_set_rate_inline(d, r);
}

// Loop update of several segments per period on the window's early and late
// sums and its magnitude s.
static inline void dll_update_multi(dll_t* d, hx::cf32 ew, hx::cf32 lw, double s)
{
    const double mE = dll_mag(ew), mL = dll_mag(lw);
    const double norm = double(d->sps) * double(d->code_len) * s;
    const double e = dll_clamp_error((mE * mE - mL * mL) * 0.5 / (norm * norm + 1e-12));
    d->last_error = e;
    d->lf.integ = d->lf.ki * e + d->lf.integ;
    const double u = d->lf.kp * e + d->lf.integ;
    d->code_rate = 1.0 + u * d->inv_period;
    dll_set_rate_inline(d, (1.0 + d->rate_aid) * d->inv_period + u * d->inv_period_sq);
}

// One lock look on a normalised prompt P and noise-reference value N.
static inline void dll_look(dll_t* d, hx::cf32 P, hx::cf32 N)
{
    d->total_looks += 1;
    d->power_sum += double(P.real()) * P.real() + double(P.imag()) * P.imag();
    d->look_count += 1;
    const double inv = 1.0 / double(d->total_looks);
    const double a = d->alpha > inv ? d->alpha : inv;
    d->noise_est += a * ((double(N.real()) * N.real() + double(N.imag()) * N.imag()) - d->noise_est);
    if (d->look_count >= d->n_looks) {
        const double ne = std::isnan(d->noise_est) || d->noise_est > 1e-12 ? d->noise_est : 1e-12;
        d->lock_stat = std::sqrt(2.0 * d->power_sum / ne);
        lockdet_step_inline(&d->ld, d->lock_stat);
        d->power_sum = 0.0;
        d->look_count = 0;
    }
}

// One look on prompt_acc and noise_acc times the single-precision 1/n; the
// noise-reference sum is cleared.
static inline void dll_lock_look_inline(dll_t* d, double n)
{
    const float g = 1.0f / float(n);
    dll_look(d, d->prompt_acc * g, d->noise_acc * g);
    d->noise_acc = 0.0f;
}

// Whole-chip guard of the noise reference: floor(epoch_guard + 0.999).
static inline uint64_t dll_guard_chips(const dll_t* d)
{
    return hx::sat_cast<uint64_t>(std::floor(d->epoch_guard + 0.999));
}

// Draws the next noise-reference lag: g + (xorshift mod (L - 2g)) when
// 2g < L, else 0.
static inline void dll_draw_epoch(dll_t* d)
{
    const uint64_t g = dll_guard_chips(d), L = d->code_len;
    if (g <= (L - 1) / 2) {
        uint32_t x = d->rng_state;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        d->rng_state = x;
        d->lock_epoch = double(g + uint64_t(x) % (L - 2 * g));
    } else {
        d->lock_epoch = 0.0;
    }
}

// Emits error, rate, lock statistic and decision once (attached loops only).
static inline void dll_flush_inline(const dll_t* d)
{
    if (!d->tlm.attached()) return;
    d->tlm.emit(0, float(d->last_error));
    d->tlm.emit(1, float(d->code_rate));
    d->tlm.emit(2, float(d->lock_stat));
    d->tlm.emit(3, d->ld.locked ? 1.0f : 0.0f);
}

// Null for a null code, code_len 0 or beyond kDllMaxCodeLen, segments 0 or
// beyond kDllMaxSegments, an invalid loop design, spacing outside
// [0, code_len) or a non-finite init_chip, and on allocation failure; sps 0
// is taken as 1.
HX_EXPORT dll_t* dll_create(const uint8_t* code, uint64_t code_len, uint64_t sps, uint64_t segments, double init_chip,
                            double bn, double zeta, double spacing);
// In-place set-up with a borrowed code and one segment: HX_EINVAL (record
// untouched) for the values dll_create refuses.
HX_EXPORT int dll_init(dll_t* d, const uint8_t* code, uint64_t code_len, uint64_t sps, double init_chip, double bn,
                       double zeta, double spacing);
HX_EXPORT void dll_destroy(dll_t* d);
HX_EXPORT void dll_reset(dll_t* d);
// Redesign, integrator kept; HX_EINVAL (design kept) for invalid values.
HX_EXPORT int dll_configure(dll_t* d, double bn, double zeta);
HX_EXPORT double dll_get_bn(const dll_t* d);
HX_EXPORT int dll_set_bn(dll_t* d, double bn);
// HX_EINVAL (aid kept) for a non-finite value.
HX_EXPORT int dll_set_rate_aid(dll_t* d, double rate_aid);
HX_EXPORT double dll_get_code_phase(const dll_t* d);
HX_EXPORT double dll_get_code_rate(const dll_t* d);
HX_EXPORT double dll_get_last_error(const dll_t* d);
HX_EXPORT uint64_t dll_get_segments(const dll_t* d);
HX_EXPORT int32_t dll_get_locked(const dll_t* d);
HX_EXPORT double dll_get_lock_stat(const dll_t* d);
HX_EXPORT double dll_get_noise_est(const dll_t* d);
// CFAR lock configuration from a false-alarm rate: -4 (nothing changed)
// unless 0 < pfa < 1 and n_looks fits an int.
HX_EXPORT int dll_configure_lock(dll_t* d, uint64_t n_looks, double pfa, double ref_snr_db);
// Direct lock configuration: HX_EINVAL (nothing changed) unless alpha is in [0, 1].
HX_EXPORT int dll_configure_lock_raw(dll_t* d, uint64_t n_looks, uint32_t n_up, uint32_t n_down, double up_thresh,
                                     double down_thresh, double alpha);
HX_EXPORT void dll_lock_look(dll_t* d, double n);
HX_EXPORT void dll_lock_epoch(dll_t* d);
HX_EXPORT uint64_t dll_lookback_segments(uint64_t n, double loss_db);
// Probes "<prefix>.e", ".rate", ".lock", ".locked" (prefix "code" when null);
// failures as for the carrier loop.
HX_EXPORT int dll_set_telemetry(dll_t* d, hx_tlm_t* tlm, const char* prefix, int32_t decimation);
HX_EXPORT void dll_tlm_flush(dll_t* d);
HX_EXPORT size_t dll_steps(dll_t* d, const hx::cf32* x, size_t n, hx::cf32* out, size_t capacity);
// Bound on the prompts of one dll_steps call over n samples: 0 (never more
// than the samples) with one segment; with M segments a sample can end a
// period and close all M, so M n.
HX_EXPORT size_t dll_steps_max_out(const dll_t* d, size_t n);
// Prompt scale of the several-segment path (see dll_t::scale_alpha): alpha
// and init both 0 restore the per-period scale. HX_EINVAL (nothing changed)
// unless alpha is in [0, 1] and init is finite and >= 0; the steady scale
// restarts from init. Used by the tracking receivers, not exported.
int dll_set_prompt_scale(dll_t* d, double alpha, double init);
HX_EXPORT size_t dll_state_bytes(const dll_t* d);
HX_EXPORT void dll_get_state(const dll_t* d, void* dst);
HX_EXPORT int dll_set_state(dll_t* d, const void* blob);
