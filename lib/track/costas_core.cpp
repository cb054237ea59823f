// Stand-alone Costas carrier loop.
#include "costas_core.h"

#include "hx_isa.h"

#include <new>

void costas_t::reset() { costas_reseed(this); }

void costas_t::save(hx::BlobWriter& w) const
{
    w.put(lo.phase);
    w.put(lo.phase_inc);
    w.put(lo.norm_freq);
    lf.save(w);
    w.put(period_samples);
    w.put(init_norm_freq);
    w.put(bn);
    w.put(zeta);
    w.put(bn_fll);
    w.put(k_fll);
    w.put(prompt_acc);
    w.put(acc_count);
    w.put(prev_prompt);
    w.put(have_prev);
    w.zeros(4);
    w.put(lock_metric);
    ld.save(w);
    w.put(last_error);
    w.zeros(24);  // the telemetry binding is not state
}

// Everything up to last_error is restored, configuration included; the
// telemetry binding stays. A configuration no loop could hold (an invalid or
// inconsistent design, a partial period at or beyond the period, an increment
// that is not the frequency's) is refused.
bool costas_t::load(hx::BlobReader& r, costas_t& s) const
{
    r.get(s.lo.phase);
    r.get(s.lo.phase_inc);
    r.get(s.lo.norm_freq);
    lf.load(r, s.lf);
    r.get(s.period_samples);
    r.get(s.init_norm_freq);
    r.get(s.bn);
    r.get(s.zeta);
    r.get(s.bn_fll);
    r.get(s.k_fll);
    r.get(s.prompt_acc);
    r.get(s.acc_count);
    r.get(s.prev_prompt);
    r.get(s.have_prev);
    r.skip(4);
    r.get(s.lock_metric);
    ld.load(r, s.ld);
    r.get(s.last_error);
    r.skip(24);
    return r.require(s.period_samples >= 1 && s.acc_count < s.period_samples && s.have_prev <= 1 &&
                     s.lf.t_update == 1.0 && s.lf.bn == s.bn && s.lf.zeta == s.zeta &&
                     std::isfinite(s.init_norm_freq) && hx::finite_in(s.bn_fll, 0.0, HUGE_VAL) &&
                     s.k_fll == 4.0 * s.bn_fll && s.lo.phase_inc == lo_freq_to_inc_inline(s.lo.norm_freq));
}

namespace {

bool costas_args_ok(double bn, double zeta, double init_norm_freq, double bn_fll)
{
    double kp, ki;
    return loop_filter_gains(bn, zeta, 1.0, &kp, &ki) && std::isfinite(init_norm_freq) &&
           hx::finite_in(bn_fll, 0.0, HUGE_VAL);
}

}  // namespace

HX_EXPORT int costas_init(costas_t* c, uint64_t period_samples, double bn, double zeta, double init_norm_freq,
                          double bn_fll)
{
    if (!c || !costas_args_ok(bn, zeta, init_norm_freq, bn_fll)) return HX_EINVAL;
    c->period_samples = period_samples ? period_samples : 1;
    c->init_norm_freq = init_norm_freq;
    c->bn = bn;
    c->zeta = zeta;
    c->bn_fll = bn_fll;
    c->k_fll = 4.0 * bn_fll;
    loop_filter_design(&c->lf, bn, zeta, 1.0);
    lockdet_init(&c->ld, kCostasLockUp, kCostasLockDown, kCostasLockUpThresh, kCostasLockDownThresh);
    c->ld.reset();
    lo_init(&c->lo, init_norm_freq);
    costas_reseed(c);
    c->tlm = {};
    return HX_OK;
}

HX_EXPORT costas_t* costas_create(uint64_t period_samples, double bn, double zeta, double init_norm_freq,
                                  double bn_fll)
{
    if (!costas_args_ok(bn, zeta, init_norm_freq, bn_fll)) return nullptr;
    costas_t* c = new (std::nothrow) costas_t{};
    if (c) costas_init(c, period_samples, bn, zeta, init_norm_freq, bn_fll);
    return c;
}

HX_OBJECT_SHIMS(costas, costas_t)

HX_EXPORT int costas_set_norm_freq(costas_t* c, double f)
{
    if (!c || !std::isfinite(f)) return HX_EINVAL;
    c->init_norm_freq = f;
    costas_reseed(c);
    return HX_OK;
}

HX_GETTER(costas, costas_t, double, norm_freq, o->lo.norm_freq)
HX_GETTER(costas, costas_t, double, nco_freq,
          o->lo.norm_freq + o->lf.kp * o->last_error / (2.0 * std::numbers::pi * double(o->period_samples)))
HX_GETTER(costas, costas_t, double, bn, o->bn)
HX_GETTER(costas, costas_t, double, bn_fll, o->bn_fll)
HX_GETTER(costas, costas_t, double, lock_metric, o->lock_metric)
HX_GETTER(costas, costas_t, int32_t, locked, o->ld.locked)
HX_GETTER(costas, costas_t, double, last_error, o->last_error)

HX_EXPORT int costas_configure(costas_t* c, double bn, double zeta) { return loop_filter_retune(c, bn, zeta); }

HX_EXPORT int costas_set_bn(costas_t* c, double bn) { return c ? costas_configure(c, bn, c->zeta) : HX_EINVAL; }

HX_EXPORT int costas_set_bn_fll(costas_t* c, double x)
{
    if (!c || !hx::finite_in(x, 0.0, HUGE_VAL)) return HX_EINVAL;
    c->bn_fll = x;
    c->k_fll = 4.0 * x;
    return HX_OK;
}

HX_EXPORT void costas_configure_lock(costas_t* c, uint32_t n_up, uint32_t n_down, double up_thresh,
                                     double down_thresh)
{
    if (c) lockdet_configure(&c->ld, n_up, n_down, up_thresh, down_thresh);
}

HX_EXPORT int costas_set_telemetry(costas_t* c, hx_tlm_t* tlm, const char* prefix, int32_t decimation)
{
    static constexpr const char* kNames[4] = {"lock", "e", "freq", "locked"};
    return !c ? HX_EBLOB : c->tlm.attach(tlm, prefix, "car", kNames, decimation);
}

HX_EXPORT void costas_tlm_flush(costas_t* c)
{
    if (c) costas_flush_inline(c);
}

namespace {

// The per-sample loop, compiled twice: for the baseline and for AVX2 (where
// floor and the conversions are single instructions: the same values, fewer
// cycles on the loop's critical path), chosen by hx::isa().
[[gnu::always_inline]] inline size_t steps_body(costas_t* c, const hx::cf32* x, size_t n, hx::cf32* out,
                                               size_t capacity)
{
    const float* lut = hx::lo_lut();
    const uint64_t period = c->period_samples;
    uint32_t ph = c->lo.phase, inc = c->lo.phase_inc;
    float ar = c->prompt_acc.real(), ai = c->prompt_acc.imag();
    uint64_t cnt = c->acc_count;
    size_t written = 0;
    for (size_t i = 0; i < n; ++i) {
        const hx::cf32 y = lo_wipe(lut, ph, x[i]);
        ph += inc;
        ar += y.real();
        ai += y.imag();
        if (++cnt < period) continue;
        c->lo.phase = ph;
        costas_update_inline(c, {ar, ai});
        ph = c->lo.phase;
        inc = c->lo.phase_inc;
        if (written < capacity) {
            const float np = float(period);
            out[written++] = {ar / np, ai / np};
        }
        ar = ai = 0.0f;
        cnt = 0;
        costas_flush_inline(c);
    }
    c->lo.phase = ph;
    c->prompt_acc = {ar, ai};
    c->acc_count = cnt;
    return written;
}

size_t steps_baseline(costas_t* c, const hx::cf32* x, size_t n, hx::cf32* out, size_t capacity)
{
    return steps_body(c, x, n, out, capacity);
}

[[gnu::target("avx2")]] size_t steps_avx2(costas_t* c, const hx::cf32* x, size_t n, hx::cf32* out,
                                          size_t capacity)
{
    return steps_body(c, x, n, out, capacity);
}

}  // namespace

HX_EXPORT size_t costas_steps(costas_t* c, const hx::cf32* x, size_t n, hx::cf32* out, size_t capacity)
{
    if (!c || !x || !n) return 0;
    if (!out) capacity = 0;
    return hx::isa() >= hx::Isa::avx2 ? steps_avx2(c, x, n, out, capacity) : steps_baseline(c, x, n, out, capacity);
}

HX_EXPORT size_t costas_steps_max_out(const costas_t*) { return 0; }
