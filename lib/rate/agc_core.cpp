#include "agc_core.h"

#include <cfloat>
#include <new>

using hx::cf32;

void agc_s::save(hx::BlobWriter& w) const
{
    w.put(ref_db);
    w.put(bw);
    w.put(alpha);
    w.put(block);
    w.put(clip_db);
    w.put(period);
    w.put(gain_db);
    w.put(pow_avg);
    w.put(gain_lin);
    w.put(count);
    w.put(clip_lin);
    w.zeros(4 + 16);  // reserved; the telemetry binding is not state
}

bool agc_s::load(hx::BlobReader& r, agc_s& s) const
{
    r.get(s.ref_db);
    r.get(s.bw);
    r.get(s.alpha);
    r.get(s.block);
    r.get(s.clip_db);
    r.get(s.period);
    r.get(s.gain_db);
    r.get(s.pow_avg);
    r.get(s.gain_lin);
    r.get(s.count);
    r.get(s.clip_lin);
    r.skip(4 + 16);
    // get_state never writes a non-finite gain or a NaN averaged power
    return r.require(std::isfinite(s.gain_db) && !std::isnan(s.pow_avg));
}

namespace {

// Rule 1 of the block AGC: a per-sample coefficient v compounded over m
// samples, 1 - (1 - v)^m, with v <= 0 giving 0 and v >= `one_at` giving 1;
// m = 1 leaves v as it is.
double compound(double v, double one_at, uint64_t m)
{
    if (m <= 1) return v;
    if (v <= 0.0) return 0.0;
    if (v >= one_at) return 1.0;
    return -std::expm1(double(m) * std::log1p(-v));
}

}  // namespace

// ---- C interface -------------------------------------------------------------------------

HX_OBJECT_SHIMS(agc, agc_t)

HX_EXPORT agc_t* agc_create(double ref_db, double bw, double alpha)
{
    agc_s* a = new (std::nothrow) agc_s{};
    if (!a) return nullptr;
    a->ref_db = ref_db;
    a->bw = bw;
    a->alpha = alpha;
    a->reset();
    return a;
}

HX_EXPORT void agc_steps(agc_t* a, const float* in_f, float* out_f, size_t n)
{
    if (!a || !in_f || !out_f || n == 0) return;
    const cf32* in = reinterpret_cast<const cf32*>(in_f);
    cf32* out = reinterpret_cast<cf32*>(out_f);
    const uint64_t N = a->block ? a->block : 1;
    const double a_full = compound(a->alpha, 1.0, N), k_full = compound(4.0 * a->bw, 1.0, N);
    const float clip = hx::fast_db_to_amp_f(a->clip_db);
    double g0 = a->gain_lin;
    for (size_t done = 0; done < n;) {
        const size_t L = size_t(std::min<uint64_t>(N, n - done));
        const bool full = L == N;
        const double av = full ? a_full : compound(a->alpha, 1.0, L);
        const double kv = full ? k_full : compound(4.0 * a->bw, 1.0, L);
        const double inv = 1.0 / double(L);
        const double g1 = hx::fast_db_to_amp(a->gain_db);
        const double step = (g1 - g0) * inv;
        float S = 0.0f;
        bool silent = true;
        for (size_t i = 0; i < L; ++i) {
            silent = silent && hx::agc_silent(in[done + i]);
            const float g = float(g0 + double(i + 1) * step);
            const cf32 y(in[done + i].real() * g, in[done + i].imag() * g);
            S += y.real() * y.real() + y.imag() * y.imag();
            out[done + i] = cf32(hx::agc_clip(y.real(), clip), hx::agc_clip(y.imag(), clip));
        }
        g0 = g1;
        done += L;
        if (silent) continue;  // no measurement: averaged power and gain held
        double E = double(S) * inv;
        if (!(E >= 0.0 && E <= hx::kPowerMax)) E = E < 0.0 ? 0.0 : hx::kPowerMax;
        if (av < 1.0) E = a->pow_avg + (E - a->pow_avg) * av;
        const double level = a->update(E, kv);
        a->pow_avg = E;
        a->emit(level);
    }
    a->gain_lin = g0;
}

HX_EXPORT uint64_t agc_settling_samples(double bw, double alpha, double step_db, double tol_db)
{
    if (!(bw > 0.0 && alpha > 0.0 && alpha <= 1.0 && tol_db > 0.0)) return 0;
    if (!std::isfinite(step_db)) return 0;
    if (std::fabs(step_db) <= tol_db) return 1;
    agc_s a{};
    a.bw = bw;
    a.alpha = alpha;
    a.reset();
    const float amp = float(std::pow(10.0, -step_db / 20.0));
    const cf32 s(amp * 0.8f, amp * 0.6f);
    const uint64_t limit = hx::sat_cast<uint64_t>(std::floor(16.0 / bw));
    if (limit == UINT64_MAX) return 0;  // limit + 1 samples would not be countable
    for (uint64_t i = 0; i <= limit; ++i) {
        const double g = a.gain_db, p = a.pow_avg;
        agc_step(&a, s);
        if (std::fabs(a.gain_db - step_db) <= tol_db) return i + 1;
        // A step that leaves the state as it was (the gain held at its limit,
        // the average settled) repeats for ever: it cannot settle.
        if (a.gain_db == g && a.pow_avg == p) return 0;
    }
    return 0;
}

HX_EXPORT uint64_t settling_samples(double bw, double alpha, double step_db, double tol_db)
{
    return agc_settling_samples(bw, alpha, step_db, tol_db);
}

HX_EXPORT int agc_set_telemetry(agc_t* a, hx_tlm_t* tlm, const char* prefix, int32_t decim)
{
    if (!a) return HX_EINVAL;
    static const char* const kNames[2] = {"gain_db", "level_db"};
    return a->tlm.attach(tlm, prefix, "agc", kNames, decim > 0 ? uint32_t(decim) : 0u);
}

HX_EXPORT double agc_get_applied_gain_db(const agc_t* a)
{
    if (!a) return 0.0;
    double g = a->gain_lin;
    if (!(g >= DBL_MIN)) g = DBL_MIN;  // zero, negative or NaN
    if (g > DBL_MAX) g = DBL_MAX;
    return 20.0 * std::log10(g);
}
