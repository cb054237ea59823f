#include "RateConverter_core.h"

#include <charconv>
#include <cstdio>

using hx::cf32;
using u128 = unsigned __int128;
using Stage = RateConverter_s::Stage;
using Build = RateConverter_s::Build;

namespace {

// ---- planning -------------------------------------------------------------------------------

struct StagePlan {
    int32_t kind;
    uint32_t R;
    double rate;
};

struct Plan {
    int n = 0;
    StagePlan s[3];
    void add(int32_t kind, uint32_t R, double rate) { s[n++] = {kind, R, rate}; }
};

bool valid_rate(double rate) { return std::isfinite(rate) && rate > 0.0; }

Plan make_plan(double rate, bool matched)
{
    Plan p;
    const double D = 1.0 / rate;
    if (rate >= 1.0 || D < 2.0) {
        p.add(RateConverter_s::kResamp, 0, rate);
        return p;
    }
    const double e = std::log2(D);
    const double h = std::round(e);  // halves away from zero
    if (std::fabs(e - h) < 1e-9) {
        if (h == 1.0) {
            p.add(RateConverter_s::kHalfband, 0, 0.5);
            if (matched) p.add(RateConverter_s::kResamp, 0, 2.0 * rate);
        } else if (h == 2.0) {
            p.add(RateConverter_s::kHalfband, 0, 0.5);
            p.add(RateConverter_s::kHalfband, 0, 0.5);
            if (matched) p.add(RateConverter_s::kResamp, 0, 4.0 * rate);
        } else {
            const uint32_t R = h > 11.0 ? 2048u : (1u << int(h));
            p.add(RateConverter_s::kCic, R, 0.0);
            if (matched || h > 11.0) p.add(RateConverter_s::kResamp, 0, double(R) * rate);
        }
        return p;
    }
    if (D >= 8.0) {
        const double l = std::floor(e);
        const double r_lo = l > 10.0 ? 2048.0 : std::ldexp(1.0, int(l));
        const double r_hi = l > 10.0 ? 2048.0 : std::ldexp(1.0, int(l) + 1);
        const double R = std::fabs(std::log2(r_lo * rate)) <= std::fabs(std::log2(r_hi * rate)) ? r_lo : r_hi;
        p.add(RateConverter_s::kCic, uint32_t(R), 0.0);
        if (matched || std::fabs(R * rate - 1.0) > 1e-6) p.add(RateConverter_s::kResamp, 0, R * rate);
        return p;
    }
    p.add(RateConverter_s::kResamp, 0, rate);
    return p;
}

// ---- the matched bank -----------------------------------------------------------------------

// The symbol pulse at tau symbols from its centre.
double pulse_value(int32_t pulse, double beta, double tau)
{
    if (pulse == RateConverter_s::kIandD) return (tau >= -0.5 && tau < 0.5) ? 1.0 : 0.0;
    constexpr double pi = 3.14159265358979323846;
    if (std::fabs(tau) < 1e-9) return 1.0 + beta * 0.27323954473516276;  // 1 - b + 4 b / pi
    if (beta > 0.0 && std::fabs(std::fabs(tau) - 1.0 / (4.0 * beta)) < 1e-9) {
        const double a = pi / (4.0 * beta);
        return (beta / std::sqrt(2.0)) * (1.6366197723675815 * std::sin(a) + 0.3633802276324186 * std::cos(a));
    }
    return (std::sin(pi * tau * (1.0 - beta)) + 4.0 * beta * tau * std::cos(pi * tau * (1.0 + beta))) /
           (pi * tau * (1.0 - 16.0 * beta * beta * tau * tau));
}

// The final resampler of a matched converter with stage rate S, the
// compensator c (null: none); fills the bank figures of `b`. Null when a size
// does not fit or an allocation fails.
std::unique_ptr<resamp_s> matched_resampler(const RateConverter_s& rc, double S, const double* c, Build& b)
{
    const double h = rc.sps / S;
    const double m = rc.pulse == RateConverter_s::kIandD ? 0.5 : double(rc.span);
    const double o = rc.pulse == RateConverter_s::kIandD ? 1.0 : 2.0 * double(rc.span);
    const double td = std::ceil((o + 1.0 / h) * h);
    // the resampler takes at most 2^27 taps per row
    if (!(h > 0.0) || !(td >= 0.0 && td <= double((uint64_t(1) << 27) - 7))) return nullptr;
    const uint64_t t = uint64_t(td), pts = t + 1, T = c ? t + 7 : t + 1, P = rc.bank_phases;
    size_t bytes;
    if (P > (uint64_t(1) << 32) || !hx::mul_all(&bytes, {size_t(P), size_t(T), sizeof(float)})) return nullptr;
    std::vector<float> bank;
    if (!hx::try_resize(bank, bytes / sizeof(float))) return nullptr;
    const double Ph = double(P) * h;
    for (uint64_t j = 0; j < P; ++j) {
        float* row = bank.data() + j * T;
        for (uint64_t k = 0; k < pts; ++k) {
            const double v = pulse_value(rc.pulse, rc.beta, m - double(j) / Ph - double(k) / h);
            if (!c) row[k] = float(v);
            else
                for (int i = 0; i < 7; ++i) row[k + i] += float(v * c[i]);
        }
    }
    double norm = 0.0;
    for (uint64_t k = 0; k < pts; ++k) {
        const double v = pulse_value(rc.pulse, rc.beta, m - double(k) / h);
        norm += rc.pulse == RateConverter_s::kRrc ? v * v : (v != 0.0 ? 1.0 : 0.0);
    }
    b.bank_sps = h;
    b.bank_norm = norm;
    b.agc_ref_db = 0.0;
    if (norm > 0.0) {
        const float s = float(1.0 / norm);
        for (float& v : bank) v *= s;
        b.agc_ref_db = 10.0 * std::log10(norm / h);
    }
    return std::unique_ptr<resamp_s>(resamp_create_custom(P, T, bank.data(), S));
}

// Builds the stages of the converter's form for `rate` into b; false (b
// partly built, to be discarded) on failure.
bool build(const RateConverter_s& rc, double rate, Build& b)
{
    const Plan p = make_plan(rate, rc.matched());
    for (int i = 0; i < p.n; ++i) {
        Stage& s = b.st[i];
        s.kind = p.s[i].kind;
        s.R = p.s[i].R;
        s.rate = p.s[i].rate;
        b.n = i + 1;
        switch (s.kind) {
        case RateConverter_s::kHalfband:
            s.hb.reset(hbdecim_create(19, hx::HX_HB_FIR));
            if (!s.hb) return false;
            break;
        case RateConverter_s::kCic:
            s.cic.reset(cic_create(s.R));
            if (!s.cic) return false;
            if (rc.comp && !rc.matched()) {
                double c[7];
                ciccompmf(c, 4, s.R, 7);
                float cf[7];
                for (int k = 0; k < 7; ++k) cf[k] = float(c[k]);
                s.fir.reset(fir_create_real(cf, 7));
                if (!s.fir) return false;
            }
            break;
        default:
            if (rc.matched() && i == p.n - 1) {
                double c[7];
                bool has_c = false;
                for (int k = 0; k < i && rc.comp; ++k)
                    if (b.st[k].kind == RateConverter_s::kCic) {
                        ciccompmf(c, 4, b.st[k].R, 7);
                        has_c = true;
                    }
                s.rs = matched_resampler(rc, s.rate, has_c ? c : nullptr, b);
            } else {
                s.rs.reset(resamp_create(s.rate));
            }
            if (!s.rs) return false;
        }
    }
    return true;
}

// A fresh AGC for the bank of b from the stored settings, attached to the
// stored telemetry; null when the settings do not allow one or it fails.
std::unique_ptr<agc_s> make_agc(const RateConverter_s& rc, const Build& b, double bn, double alpha)
{
    if (!(bn > 0.0 && std::isfinite(bn) && alpha > 0.0 && alpha <= 1.0 && b.bank_sps > 0.0)) return nullptr;
    std::unique_ptr<agc_s> a(agc_create(b.agc_ref_db, bn / b.bank_sps, alpha));
    if (!a) return nullptr;
    a->period = 8;
    if (rc.tlm && agc_set_telemetry(a.get(), rc.tlm, rc.tlm_prefix, rc.tlm_decim) != HX_OK) return nullptr;
    return a;
}

// Outputs a CIC decimating by R with `phase` inputs since its last output
// gives for n more inputs.
size_t cic_count(const cic_s& c, size_t n)
{
    const uint32_t ph = c.st.dec_phase;
    const size_t first = ph >= c.R ? 1 : size_t(c.R - ph);  // the input completing the next output
    return n >= first ? 1 + (n - first) / c.R : 0;
}

size_t sat_size(u128 v) { return v > u128(SIZE_MAX) ? SIZE_MAX : size_t(v); }

// Outputs of a stage over n inputs in fixed-rate processing, capacity unlimited.
size_t stage_count(const Stage& s, size_t n)
{
    switch (s.kind) {
    case RateConverter_s::kHalfband: return s.hb->max_out(n);
    case RateConverter_s::kCic: return cic_count(*s.cic, n);
    default: return resamp_execute_max_out(s.rs.get(), n);
    }
}

// Fixed-rate block through one stage.
size_t run_stage(Stage& s, const cf32* in, size_t n, cf32* out, size_t cap)
{
    switch (s.kind) {
    case RateConverter_s::kHalfband: return s.hb->execute(in, n, out, cap);
    case RateConverter_s::kCic: {
        const size_t w = s.cic->decimate(in, n, out, cap);
        if (s.fir && w) s.fir->execute(out, w, out);
        return w;
    }
    default: return s.rs->execute(in, n, out, cap);
    }
}

// One sample through a stage that is not a timing-controlled resampler: true
// and *y when it yields an output.
bool push_stage(Stage& s, cf32 x, cf32* y)
{
    switch (s.kind) {
    case RateConverter_s::kHalfband: return s.hb->execute(&x, 1, y, 1) == 1;
    case RateConverter_s::kCic: {
        bool clip = false;
        const bool got = s.cic->push(x, y, clip);
        if (clip) s.cic->st.clipped = 1;
        if (got && s.fir) s.fir->execute(y, 1, y);
        return got;
    }
    default: return s.rs->execute(&x, 1, y, 1) == 1;
    }
}

// Locale-independent "%g".
void fmt_g(char* out, size_t size, double v)
{
    char num[40];
    auto r = std::to_chars(num, num + sizeof num - 1, v, std::chars_format::general, 6);
    *r.ptr = '\0';
    std::snprintf(out, size, "%s", num);
}

void label(const RateConverter_s& rc, int32_t i, char* buf, size_t size)
{
    const Stage& s = rc.b.st[i];
    char num[40];
    switch (s.kind) {
    case RateConverter_s::kHalfband: std::snprintf(buf, size, "HalfbandDecimator"); break;
    case RateConverter_s::kCic: std::snprintf(buf, size, s.fir ? "CIC(%u)+FIR" : "CIC(%u)", unsigned(s.R)); break;
    case RateConverter_s::kResamp:
        fmt_g(num, sizeof num, s.rate);
        if (rc.matched() && i == rc.b.n - 1)
            std::snprintf(buf, size, "Resampler(%s,%s)", num, rc.pulse == RateConverter_s::kRrc ? "rrc" : "iandd");
        else
            std::snprintf(buf, size, "Resampler(%s)", num);
        break;
    default: std::snprintf(buf, size, "Unknown");
    }
}

RateConverter_t* finish_create(std::unique_ptr<RateConverter_s> rc, double rate)
{
    rc->rate = rate;
    if (!build(*rc, rate, rc->b)) return nullptr;
    rc->narrow_pulse = rc->pulse == RateConverter_s::kIandD && rc->sps < 4.0;
    return rc.release();
}

// Every child of the converter whose blob the converter's nests, in blob
// order (stage objects are reached through their owners, so fn gets them
// mutable).
template <class F>
void for_each_child(const RateConverter_s& rc, F&& fn)
{
    for (int i = 0; i < rc.b.n; ++i) {
        const Stage& s = rc.b.st[i];
        switch (s.kind) {
        case RateConverter_s::kHalfband: fn(*s.hb); break;
        case RateConverter_s::kCic:
            fn(*s.cic);
            if (s.fir) fn(*s.fir);
            break;
        default: fn(*s.rs);
        }
    }
    if (rc.agc) fn(*rc.agc);
}

}  // namespace

// ---- the object --------------------------------------------------------------------------------

size_t RateConverter_s::state_bytes() const
{
    size_t n = hx::kBlobHeader;
    for_each_child(*this, [&](auto& c) { n += c.state_bytes(); });
    return n;
}

void RateConverter_s::save(void* dst) const
{
    const size_t S = state_bytes();
    hx::BlobWriter w(dst, S);
    w.header(kTag, S);
    for_each_child(*this, [&](auto& c) { w.child(c.state_bytes(), [&](uint8_t* p) { hx::save_state(c, p); }); });
}

int RateConverter_s::restore(const void* blob)
{
    const size_t S = state_bytes();
    if (!hx::blob_header_ok(blob, S, kTag)) return HX_EBLOB;
    // Walk the children by this converter's own sizes; check every one first.
    const uint8_t* p = static_cast<const uint8_t*>(blob) + hx::kBlobHeader;
    bool ok = true;
    for_each_child(*this, [&](auto& c) {
        ok = ok && hx::check_state(c, p);
        p += c.state_bytes();
    });
    if (!ok) return HX_EBLOB;
    p = static_cast<const uint8_t*>(blob) + hx::kBlobHeader;
    int rc = HX_OK;
    for_each_child(*this, [&](auto& c) {
        if (hx::restore_state(c, p) != HX_OK) rc = HX_EBLOB;  // checked above: cannot fail
        p += c.state_bytes();
    });
    return rc;
}

void RateConverter_s::reset()
{
    for (int i = 0; i < b.n; ++i) {
        Stage& s = b.st[i];
        if (s.hb) s.hb->reset();
        if (s.cic) s.cic->reset();
        if (s.fir) s.fir->reset();
        if (s.rs) s.rs->reset();
    }
    if (agc) agc->reset();
}

size_t RateConverter_s::reaching_final(size_t n) const
{
    for (int i = 0; i + 1 < b.n; ++i) n = stage_count(b.st[i], n);
    return n;
}

const cf32* RateConverter_s::run_front(const cf32* in, size_t n, size_t* m)
{
    if (b.n > 1 && n > scratch_cap) {  // n <= kChunk
        if (!hx::try_resize(scratch_a, n) || !hx::try_resize(scratch_b, n)) {
            scratch_a = {};
            scratch_b = {};
            scratch_cap = 0;
            return nullptr;
        }
        scratch_cap = n;
    }
    const cf32* src = in;
    for (int i = 0; i + 1 < b.n; ++i) {
        cf32* dst = (i % 2 == 0 ? scratch_a : scratch_b).data();
        n = run_stage(b.st[i], src, n, dst, scratch_cap);
        src = dst;
    }
    *m = n;
    return src;
}

size_t RateConverter_s::process(const cf32* in, size_t n, cf32* out, size_t cap, bool ctrl, double u)
{
    if (b.n == 0) return 0;
    resamp_s* r = ctrl ? final_resampler() : nullptr;  // timing control, else the final stage's block form
    agc_s* a = agc.get();
    size_t w = 0;
    // With room for every output the whole block is taken, including the
    // inputs after its last output (a call that yields nothing still feeds the
    // filters); only a short capacity stops at the output that fills it.
    const bool room = cap >= (ctrl ? RateConverter_execute_ctrl_max_out(this, n, u) : RateConverter_execute_max_out(this, n));
    // The block goes through in chunks, so the scratch stays small and in
    // cache; every stage streams, so the chunking does not show in the output.
    for (size_t done = 0; done < n && (room || w < cap);) {
        const size_t k = std::min(kChunk, n - done);
        size_t m;
        const cf32* src = run_front(in + done, k, &m);
        if (!src) break;
        done += k;
        if (!r) {
            w += run_stage(b.st[b.n - 1], src, m, out + w, cap - w);
            continue;
        }
        for (size_t i = 0; i < m && (room || w < cap); ++i) {
            const cf32 x = a ? agc_step(a, src[i]) : src[i];
            w += r->ctrl_push(out + w, cap - w, x, u);
        }
    }
    return w;
}

size_t RateConverter_s::push(cf32* out, size_t cap, cf32* tap, int32_t* tap_flag, cf32 x, double u)
{
    if (tap_flag) *tap_flag = 0;
    if (b.n == 0) return 0;
    for (int i = 0; i + 1 < b.n; ++i) {
        cf32 y;
        if (!push_stage(b.st[i], x, &y)) return 0;
        x = y;
    }
    if (resamp_s* r = final_resampler()) {
        if (agc) x = agc_step(agc.get(), x);
        if (tap) *tap = x;
        if (tap_flag) *tap_flag = 1;
        return r->ctrl_push(out, cap, x, u);  // cap 0: the sample is kept as owed
    }
    if (tap) *tap = x;
    if (tap_flag) *tap_flag = 1;
    // A CIC or half-band stage yields at most one output per sample; with no
    // room for it that output is lost (the sample itself is consumed).
    cf32 y;
    if (!push_stage(b.st[b.n - 1], x, &y) || cap == 0) return 0;
    out[0] = y;
    return 1;
}

// ---- C interface -------------------------------------------------------------------------------

HX_EXPORT RateConverter_t* RateConverter_create(int32_t comp, double rate)
{
    if (!valid_rate(rate)) return nullptr;
    return hx::guarded_create([&]() -> RateConverter_t* {
        auto rc = std::make_unique<RateConverter_s>();
        rc->comp = comp;
        return finish_create(std::move(rc), rate);
    });
}

HX_EXPORT RateConverter_t* RateConverter_create_matched(int32_t comp, uint32_t pulse, uint64_t span,
                                                        uint64_t bank_phases, double rate, double beta, double sps)
{
    if (!valid_rate(rate) || !hx::finite_in(beta, 0.0, 1.0) || !(std::isfinite(sps) && sps > 0.0) || span == 0 ||
        bank_phases < 2 || (bank_phases & (bank_phases - 1)) != 0 || bank_phases > (uint64_t(1) << 32) || pulse >= 2)
        return nullptr;
    return hx::guarded_create([&]() -> RateConverter_t* {
        auto rc = std::make_unique<RateConverter_s>();
        rc->comp = comp;
        rc->pulse = int32_t(pulse);
        rc->span = span;
        rc->bank_phases = bank_phases;
        rc->beta = beta;
        rc->sps = sps;
        return finish_create(std::move(rc), rate);
    });
}

HX_EXPORT void RateConverter_destroy(RateConverter_t* rc) { delete rc; }

HX_EXPORT void RateConverter_reset(RateConverter_t* rc)
{
    if (rc) rc->reset();
}

HX_EXPORT int RateConverter_set_rate(RateConverter_t* rc, double rate)
{
    if (!rc || !valid_rate(rate)) return HX_EINVAL;
    try {
        auto nb = std::make_unique<Build>();
        if (!build(*rc, rate, *nb)) return HX_EINVAL;
        // An existing AGC is replaced by one for the new bank; settings that
        // do not allow one leave none.
        std::unique_ptr<agc_s> na;
        if (rc->agc) {
            na = make_agc(*rc, *nb, rc->agc_bn, rc->agc_alpha);
            const bool allowed = rc->agc_bn > 0.0 && rc->agc_alpha > 0.0 && rc->agc_alpha <= 1.0 && nb->bank_sps > 0.0;
            if (!na && allowed) return HX_EINVAL;
        }
        rc->b = std::move(*nb);
        rc->agc = std::move(na);
        rc->rate = rate;
        return HX_OK;
    } catch (...) {
        return HX_EINVAL;
    }
}

HX_EXPORT int RateConverter_enable_agc(RateConverter_t* rc, double agc_bn, double agc_alpha)
{
    if (!rc || !rc->matched() || !(std::isfinite(agc_bn) && agc_bn > 0.0) || !(agc_alpha > 0.0 && agc_alpha <= 1.0))
        return HX_EBLOB;
    std::unique_ptr<agc_s> a = make_agc(*rc, rc->b, agc_bn, agc_alpha);
    if (!a) return HX_EBLOB;
    rc->agc = std::move(a);
    rc->agc_bn = agc_bn;
    rc->agc_alpha = agc_alpha;
    return HX_OK;
}

HX_EXPORT int RateConverter_set_telemetry(RateConverter_t* rc, hx_tlm_t* tlm, const char* prefix, int32_t decim)
{
    if (!rc) return HX_EBLOB;
    if (!tlm) {
        rc->tlm = nullptr;
        if (rc->agc) agc_set_telemetry(rc->agc.get(), nullptr, nullptr, 0);
        return HX_OK;
    }
    const char* p = prefix ? prefix : "agc";
    // the probe names must fit whole, with or without an AGC to attach now
    char probe[HX_TLM_NAME_MAX];
    if (decim < 1 || !hx::tlm_join(probe, p, "gain_db") || !hx::tlm_join(probe, p, "level_db")) return HX_EBLOB;
    if (rc->agc && agc_set_telemetry(rc->agc.get(), tlm, p, decim) != HX_OK) return HX_EBLOB;
    rc->tlm = tlm;
    std::snprintf(rc->tlm_prefix, sizeof rc->tlm_prefix, "%s", p);
    rc->tlm_decim = decim;
    return HX_OK;
}

HX_EXPORT size_t RateConverter_execute(RateConverter_t* rc, const float* in, size_t n_in, float* out, size_t cap)
{
    if (!rc || !in || !out || n_in == 0) return 0;
    // a matched converter runs its timing-control path with u = 0
    return rc->process(reinterpret_cast<const cf32*>(in), n_in, reinterpret_cast<cf32*>(out), cap, rc->matched(), 0.0);
}

HX_EXPORT size_t RateConverter_execute_ctrl(RateConverter_t* rc, const float* in, size_t n_in, float* out, size_t cap,
                                            double u)
{
    if (!rc || !in || !out || n_in == 0) return 0;
    return rc->process(reinterpret_cast<const cf32*>(in), n_in, reinterpret_cast<cf32*>(out), cap, true, u);
}

HX_EXPORT size_t RateConverter_execute_ctrl_push_tap(RateConverter_t* rc, float* out, size_t cap, float* tap,
                                                     int32_t* tap_flag, const float* x, double u)
{
    if (tap_flag) *tap_flag = 0;
    if (!rc || !x) return 0;
    if (!out) cap = 0;
    return rc->push(reinterpret_cast<cf32*>(out), cap, reinterpret_cast<cf32*>(tap), tap_flag, cf32(x[0], x[1]), u);
}

HX_EXPORT size_t RateConverter_execute_ctrl_push(RateConverter_t* rc, float* out, size_t cap, const float* x, double u)
{
    return RateConverter_execute_ctrl_push_tap(rc, out, cap, nullptr, nullptr, x, u);
}

HX_EXPORT size_t RateConverter_convert(int32_t comp, const float* in, size_t n_in, float* out, size_t cap, double rate)
{
    std::unique_ptr<RateConverter_s> rc(RateConverter_create(comp, rate));
    return rc ? RateConverter_execute(rc.get(), in, n_in, out, cap) : 0;
}

HX_EXPORT size_t RateConverter_execute_max_out(const RateConverter_t* rc, size_t n_in)
{
    if (!rc || rc->b.n == 0 || n_in == 0) return 0;
    if (rc->matched()) return RateConverter_execute_ctrl_max_out(rc, n_in, 0.0);
    return stage_count(rc->b.st[rc->b.n - 1], rc->reaching_final(n_in));
}

HX_EXPORT size_t RateConverter_execute_ctrl_max_out(const RateConverter_t* rc, size_t n_in, double u)
{
    if (!rc || rc->b.n == 0 || n_in == 0) return 0;
    const resamp_s* r = rc->final_resampler();
    const size_t m = rc->reaching_final(n_in);
    if (!r) return stage_count(rc->b.st[rc->b.n - 1], m);
    if (m == 0) return 0;
    // m pushes take at most D = m + owed time steps. After `skip` of them
    // (skip0 at the start) an output leaves, and output j + 1 follows output j
    // after e time steps plus one for each wrap of the 32-bit phase stepping
    // by c. So output k needs skip0 + (k - 1) e + floor((acc0 + (k - 1) c) /
    // 2^32) <= D time steps, which bounds k by
    // ceil(((D - skip0 + 1) 2^32 - acc0) / (e 2^32 + c)).
    const resamp_s::Step s = r->ctrl_step(u);
    const u128 D = u128(m) + u128(uint32_t(r->st.owed)), skip0 = u128(uint32_t(r->st.skip));
    if (skip0 > D) return 0;
    const u128 den = (u128(uint32_t(s.e)) << 32) + s.c;
    if (den == 0) return SIZE_MAX;  // outputs without end
    const u128 num = ((D - skip0 + 1) << 32) - r->st.ctrl_acc;
    return sat_size((num + den - 1) / den);
}

HX_EXPORT size_t RateConverter_execute_ctrl_push_max_out(const RateConverter_t* rc, double u)
{
    if (!rc || rc->b.n == 0) return 0;
    if (const resamp_s* r = rc->final_resampler()) return resamp_execute_ctrl_push_max_out(r, u);
    return 1;
}

HX_EXPORT double RateConverter_get_rate(const RateConverter_t* rc) { return rc ? rc->rate : 0.0; }
HX_EXPORT int32_t RateConverter_num_stages(const RateConverter_t* rc) { return rc ? rc->b.n : 0; }

HX_EXPORT int32_t RateConverter_stage_label(const RateConverter_t* rc, int32_t i, char* buf, size_t size)
{
    if (!rc || i < 0 || i >= rc->b.n) return 0;
    if (buf && size) label(*rc, i, buf, size);
    return 1;
}

HX_EXPORT const char* RateConverter_stages_value(const RateConverter_t* rc, int32_t i)
{
    thread_local char buf[64];
    return RateConverter_stage_label(rc, i, buf, sizeof buf) ? buf : nullptr;
}

HX_EXPORT int32_t RateConverter_num_bank_shape(const RateConverter_t* rc)
{
    return rc && rc->final_resampler() ? 2 : 0;
}

HX_EXPORT uint64_t RateConverter_bank_shape_value(const RateConverter_t* rc, int32_t i)
{
    const resamp_s* r = rc ? rc->final_resampler() : nullptr;
    if (!r) return 0;
    return i == 0 ? r->P : r->T;
}

HX_EXPORT double RateConverter_get_bank_sps(const RateConverter_t* rc) { return rc ? rc->b.bank_sps : 0.0; }
HX_EXPORT int32_t RateConverter_get_narrow_pulse(const RateConverter_t* rc) { return rc ? rc->narrow_pulse : 0; }
HX_EXPORT double RateConverter_agc_ref_db(const RateConverter_t* rc) { return rc ? rc->b.agc_ref_db : 0.0; }

HX_EXPORT double RateConverter_agc_gain_db(const RateConverter_t* rc)
{
    return rc && rc->agc ? agc_get_applied_gain_db(rc->agc.get()) : 0.0;
}

HX_EXPORT double RateConverter_gain(const RateConverter_t* rc)
{
    if (!rc) return 0.0;
    double g = 1.0;
    for (int i = 0; i < rc->b.n; ++i) {
        const Stage& s = rc->b.st[i];
        switch (s.kind) {
        case RateConverter_s::kHalfband: g *= hbdecim_dc_gain(s.hb.get()); break;
        case RateConverter_s::kCic:
            g *= cic_dc_gain(s.cic.get());
            if (s.fir) g *= s.fir->dc_gain();
            break;
        default: g *= resamp_dc_gain(s.rs.get());
        }
    }
    return g;
}

HX_EXPORT int32_t RateConverter_get_clipped(const RateConverter_t* rc)
{
    if (!rc) return 0;
    for (int i = 0; i < rc->b.n; ++i)
        if (rc->b.st[i].cic && rc->b.st[i].cic->st.clipped) return 1;
    return 0;
}

HX_EXPORT size_t RateConverter_state_bytes(const RateConverter_t* rc) { return rc ? rc->state_bytes() : 0; }

HX_EXPORT void RateConverter_get_state(const RateConverter_t* rc, void* dst)
{
    if (rc && dst) rc->save(dst);
}

HX_EXPORT int RateConverter_set_state(RateConverter_t* rc, const void* blob)
{
    return rc && blob ? rc->restore(blob) : HX_EBLOB;
}
