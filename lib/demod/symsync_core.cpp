// Symbol synchroniser and the detectors' theoretical S-curve.
#include "symsync_core.h"

#include "detection_core.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

namespace {

constexpr double kTwo32 = 4294967296.0;

// trunc(2^32 / sps) when it is a usable increment (2 <= sps < 2^32), else 0.
uint32_t nominal_inc_of(uint64_t sps)
{
    // sps 1 would need 2^32, which does not fit 32 bits. For sps 4 the increment is 2^30, so four
    // inputs carry the accumulator once round.
    if (sps < 2 || sps >= (uint64_t(1) << 32)) return 0;
    return uint32_t((uint64_t(1) << 32) / sps);
}

// Increment for the rate factor r: nominal_inc r, r kept within [2/3, 2].
inline uint32_t inc_of(uint32_t nominal, double r)
{
    // For sps 2 the factor 2 would ask for 2^32, one more than 32 bits hold, hence the saturating
    // cast.
    r = std::clamp(r, 2.0 / 3.0, 2.0);
    return std::max<uint32_t>(1, hx::sat_cast<uint32_t>(double(nominal) * r));  // never a stalled 0
}

}  // namespace

// Returns the running state to its start and keeps the configuration and the telemetry binding.
// The increment and rate estimate are taken from nominal_inc and sps, so those must be set first.
void symsync_s::reset()
{
    r.lf.integ = 0.0;
    r.acc = 0;
    r.inc = r.nominal_inc;
    r.primed = 0;
    r.prev = r.mid = {};
    r.error = 0.0;
    r.lock_acc = 0.0;
    r.lock_count = 0;
    // Starting at 1 keeps the first errors from being divided by almost nothing.
    r.pow_avg_sym = 1.0;
    r.lock_stat = 0.0;
    r.sps_est = double(r.sps);
    r.ld.reset();
    for (auto& v : r.interp.line) v = {};
}

// The whole image is restored, configuration included, so everything the
// per-sample path relies on is checked: a loop design this build computes
// the same gains for and that matches the stored bn and zeta, an sps whose
// increment exists and matches, an increment within the loop's range, a
// lock window of at least 1 and a valid lock detector.
bool symsync_s::load(hx::BlobReader& rd, symsync_rec& s) const
{
    rd.get(s);
    rd.skip(32);
    double kp, ki;
    const uint32_t nom = nominal_inc_of(s.sps);
    // inc_of clamps its factor, so 0.0 and 2.0 yield the smallest and largest increments the loop
    // itself can produce. The recomputed gains are compared exactly, not within a tolerance.
    return rd.require(nom != 0 && s.nominal_inc == nom && s.inc >= inc_of(nom, 0.0) && s.inc <= inc_of(nom, 2.0) &&
                      loop_filter_gains(s.lf.bn, s.lf.zeta, s.lf.t_update, &kp, &ki) && kp == s.lf.kp &&
                      ki == s.lf.ki && s.lf.t_update == 1.0 && s.lf.bn == s.bn && s.lf.zeta == s.zeta &&
                      s.primed <= 1 && s.lock_window >= 1 && s.ld.n_up >= 1 && s.ld.n_down >= 1 &&
                      s.ld.locked <= 1);
}

HX_EXPORT int symsync_init(symsync_t* s, uint64_t sps, int32_t mode, int32_t ted, double bn, double zeta)
{
    const uint32_t nom = nominal_inc_of(sps);
    loop_filter_t lf{};
    // All arguments are tested before the object is touched, so a failed init leaves it unchanged.
    if (!s || nom == 0 || loop_filter_design(&lf, bn, zeta, 1.0) != HX_OK) return HX_EINVAL;
    s->r = symsync_rec{};
    s->r.bn = bn;
    s->r.zeta = zeta;
    s->r.sps = sps;
    s->r.nominal_inc = nom;
    s->r.ted = ted;
    s->r.interp.mode = mode;
    s->r.lf = lf;
    // A minimal valid lock setup goes in first, because the result of symsync_configure_lock is
    // not looked at and that call changes nothing when it refuses.
    s->r.lock_window = 1;
    lockdet_init(&s->r.ld, 1, 1, 0.0, 0.0);
    symsync_configure_lock(s, 0.35, 10.0, 0.001, 0.9);
    // Last, because it derives the increment and the rate estimate from the record filled above.
    s->reset();
    return HX_OK;
}

HX_EXPORT symsync_t* symsync_create(uint64_t sps, int32_t mode, int32_t ted, double bn, double zeta)
{
    symsync_t* s = new (std::nothrow) symsync_t{};
    // A refused configuration and a failed allocation both come back as null.
    if (s && symsync_init(s, sps, mode, ted, bn, zeta) != HX_OK) {
        delete s;
        return nullptr;
    }
    return s;
}

HX_OBJECT_SHIMS(symsync, symsync_t)

HX_EXPORT int symsync_configure(symsync_t* s, double bn, double zeta)
{
    if (!s || loop_filter_design(&s->r.lf, bn, zeta, 1.0) != HX_OK) return HX_EINVAL;
    // Stored beside the filter's own copies; load refuses a blob in which the two differ.
    s->r.bn = bn;
    s->r.zeta = zeta;
    return HX_OK;
}

HX_EXPORT int symsync_set_bn(symsync_t* s, double bn) { return s ? symsync_configure(s, bn, s->r.zeta) : HX_EINVAL; }

HX_GETTER(symsync, symsync_t, double, bn, o->r.bn)
HX_GETTER(symsync, symsync_t, double, timing_error, o->r.error)
HX_GETTER(symsync, symsync_t, double, rate, o->r.sps_est)
HX_GETTER(symsync, symsync_t, double, lock_stat, o->r.lock_stat)
HX_GETTER(symsync, symsync_t, int32_t, locked, o->r.ld.locked)

HX_EXPORT void symsync_configure_lock_raw(symsync_t* s, uint64_t lock_window, uint32_t n_up, uint32_t n_down,
                                          double up_thresh, double down_thresh)
{
    if (!s) return;
    // A partly filled window is discarded, as its sum belongs to the old settings.
    s->r.lock_acc = 0.0;
    s->r.lock_count = 0;
    s->r.lock_window = std::max<uint64_t>(1, lock_window);
    lockdet_configure(&s->r.ld, n_up, n_down, up_thresh, down_thresh);
}

HX_EXPORT int symsync_configure_lock(symsync_t* s, double beta, double snr_db, double pfa, double pd)
{
    // Written as a negated test so that NaN is refused as well.
    if (!s || !(pfa > 0.0 && pfa < 1.0 && pd > 0.0 && pd < 1.0 && pfa < pd)) return HX_EBLOB;
    // Expected mean of the lock statistic, growing with excess bandwidth and SNR. The defaults,
    // beta 0.35 and 10 dB, give 0.47 * (1 - exp(-2.75)), about 0.44.
    const double m = (0.26 + 0.6 * beta) * (1.0 - std::exp(-0.275 * std::pow(10.0, snr_db / 10.0)));
    const int n = det_dwell_gauss(m, 1.343, pd, pfa);
    if (n <= 0) return HX_EBLOB;
    const double t = det_threshold_gauss(m, pd, pfa);
    // The dwell becomes the window length. One threshold serves both directions, and the counts of
    // 1 up and 8 down make lock quick to gain and slow to lose.
    symsync_configure_lock_raw(s, uint64_t(n), 1, 8, t, t);
    return HX_OK;
}

HX_EXPORT size_t symsync_steps(symsync_t* s, const float* in, size_t n, float* out, size_t cap)
{
    if (!s || !in || !n) return 0;
    if (!out) cap = 0;
    symsync_rec& r = s->r;
    const hx::cf32* x = reinterpret_cast<const hx::cf32*>(in);
    hx::cf32* y_out = reinterpret_cast<hx::cf32*>(out);
    size_t written = 0;
    // The phase is kept in a local during the block and written back at the end, so a block may
    // stop anywhere within a symbol and the next call carries on.
    uint32_t acc = r.acc;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t a1 = acc + r.inc;
        // One turn of the 32-bit phase is one symbol, and a sum smaller than its operand means the
        // turn was completed during this input.
        const bool wrapped = a1 < acc;
        // The sample enters the line before either interpolation, since both instants lie in the
        // interval that ends at it.
        farrow_push(r.interp.line, x[i]);
        if (!wrapped) {
            if (acc < 0x80000000u && a1 >= 0x80000000u) {
                // The overshoot past half a turn, as a share of the step, tells how long ago the
                // crossing was. With inc 0x40000000 and a1 0xB0000000 the overshoot is 0.75 of a
                // step, so mu is 0.25.
                const double mu = 1.0 - double(a1 - 0x80000000u) / double(r.inc);
                r.mid = farrow_interp(r.interp.line, r.interp.mode, float(mu));
            }
            acc = a1;
            continue;
        }
        acc = a1;
        // Same rule at the wrap, where a1 itself is the overshoot.
        const hx::cf32 y = farrow_interp(r.interp.line, r.interp.mode, float(1.0 - double(a1) / double(r.inc)));
        // The detector needs a previous symbol, so the first one only fills prev and is not
        // output.
        if (!r.primed) {
            r.primed = 1;
            r.prev = y;
            continue;
        }
        const double e0 = double(symsync_ted_inline(r.ted, y, r.prev, r.mid));
        const float pf = y.real() * y.real() + y.imag() * y.imag();
        const double P = double(pf);
        // A running mean that moves 1 percent per symbol; a non-finite power is skipped because it
        // would never decay out again.
        if (std::isfinite(P)) r.pow_avg_sym += 0.01 * (P - r.pow_avg_sym);
        // Dividing by the power makes the loop gain independent of signal level, and the small
        // term keeps silence from dividing by zero.
        double err = e0 / (r.pow_avg_sym + 1e-6);
        if (!std::isfinite(err)) err = 0.0;
        r.error = err;
        // the integrator stays within the increment's range (anti-windup), so
        // an outlier cannot park the loop at a limit for good
        r.lf.integ = std::clamp(r.lf.integ + r.lf.ki * err, 2.0 / 3.0 - 1.0, 1.0);
        const double rate = 1.0 + r.lf.kp * err + r.lf.integ;
        // Takes effect from the next input sample.
        r.inc = inc_of(r.nominal_inc, rate);
        const double sps = double(r.sps), q = sps / rate;
        // Limits the estimate to 0.5 to 1.5 times sps, 2 to 6 for sps 4; the negated test also
        // sends NaN to the lower limit.
        const double S = !(q >= 0.5 * sps) ? 0.5 * sps : std::min(1.5 * sps, q);
        r.sps_est += 0.02 * (S - r.sps_est);
        const float mf = r.mid.real() * r.mid.real() + r.mid.imag() * r.mid.imag();
        symsync_lock_look(P, double(mf), &r.lock_acc, &r.lock_count, r.lock_window, &r.lock_stat, &r.ld);
        r.prev = y;
        // Past the capacity a symbol is lost to the caller, but the loop has already used it and
        // keeps tracking.
        if (written < cap) y_out[written++] = y;
        if (s->tlm.attached()) {
            s->tlm.emit(0, float(r.error));
            s->tlm.emit(1, float(double(r.inc) / double(r.nominal_inc) - 1.0));
            s->tlm.emit(2, float(r.sps_est));
            s->tlm.emit(3, float(r.lock_stat));
            s->tlm.emit(4, float(r.ld.locked));
        }
    }
    r.acc = acc;
    return written;
}

HX_EXPORT size_t symsync_steps_max_out(const symsync_t*) { return 0; }

HX_EXPORT int symsync_set_telemetry(symsync_t* s, hx_tlm_t* tlm, const char* prefix, int32_t decim)
{
    // Listed in the order of the emit indices 0 to 4 in symsync_steps.
    static constexpr const char* kNames[5] = {"e", "freq", "rate", "lock", "locked"};
    return !s ? HX_EBLOB : s->tlm.attach(tlm, prefix, "sync", kNames, decim);
}

namespace {

// The pulse after matched filtering at x symbols: triangle (shape 0) or
// raised cosine.
double s_pulse(int32_t shape, double beta, double x)
{
    if (shape == 0) return std::fabs(x) < 1.0 ? 1.0 - std::fabs(x) : 0.0;
    // The limit at the centre, where the formula below would be 0 / 0.
    if (std::fabs(x) < 1e-9) return 1.0;
    // At |x| = 1 / (2 beta) the cosine and the denominator both vanish, so the limit is returned:
    // for beta 1 that is 0.5 at x = 0.5.
    if (beta > 0.0 && std::fabs(std::fabs(x) - 1.0 / (2.0 * beta)) < 1e-9)
        return (beta / 2.0) * std::sin(std::numbers::pi / (2.0 * beta));
    const double px = std::numbers::pi * x;
    return std::sin(px) / px * std::cos(std::numbers::pi * beta * x) / (1.0 - 4.0 * beta * beta * x * x);
}

}  // namespace

HX_EXPORT double symsync_s_curve(int32_t ted, int32_t shape, int64_t span, double beta, double tau)
{
    // This detector compares the pulse half a symbol either side of the instant. For the triangle
    // at tau 0.1 that is 0.6 - 0.4 = 0.2.
    if (ted == 1) return s_pulse(shape, beta, tau - 0.5) - s_pulse(shape, beta, tau + 0.5);
    // terms beyond 2^20 symbols lie far below double precision of the sum
    if (span > (int64_t(1) << 20)) span = int64_t(1) << 20;
    // Two extra symbols on each side cover the pulse's tails: span 8 sums i from -10 to 10. The
    // cap above also keeps this addition from overflowing.
    const int64_t k = span + 2;
    if (k < 0) return 0.0;
    double sum = 0.0;
    for (int64_t i = -k; i <= k; ++i) {
        const double di = double(i);
        // One data symbol's share: its change between two neighbouring symbol instants times its
        // value midway between them.
        sum += (s_pulse(shape, beta, tau - di) - s_pulse(shape, beta, tau - di - 1.0)) *
               s_pulse(shape, beta, tau - di - 0.5);
    }
    return sum;
}

HX_EXPORT double symsync_ted_slope(int32_t ted, int32_t shape, int64_t span, double beta)
{
    // A central difference over 2e-4 symbols, so dividing by the width is multiplying by 5000. For
    // the triangle with ted 1 the curve is 2 tau near zero, which gives 2. The sign is dropped.
    return std::fabs(symsync_s_curve(ted, shape, span, beta, 1e-4) - symsync_s_curve(ted, shape, span, beta, -1e-4)) *
           5000.0;
}
